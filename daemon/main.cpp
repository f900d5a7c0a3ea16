// orvel-daemon: flags, then the daemon.
#include "daemon/daemon.h"

int main(int argc, char** argv) {
  if (orvel::daemon::handle_command_line_flags(argc, argv)) return 0;
  orvel::daemon::run_daemon(argc, argv);
}
