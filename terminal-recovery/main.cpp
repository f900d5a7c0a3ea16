#include "terminal-recovery/main_loop.h"

int main() { return orvel::recovery::recovery_service_main(); }
