#include "orvel-cli/cli.h"

int main(int argc, char** argv) { return orvel::cli::cli_main(argc, argv); }
