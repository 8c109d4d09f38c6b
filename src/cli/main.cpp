// The `kestrane` executable.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "cli/process/process.hpp"

int main(int argc, char** argv) {
  // A standard stream the parent closed is reopened on /dev/null, so no file the command opens later can
  // take its number and receive output meant for the terminal. A closed standard output is remembered:
  // an artifact meant for it would otherwise vanish while the command reports success.
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (::open("/dev/null", O_RDWR) != fd) return 1;
      if (fd == 1) stdout_closed = true;
    }
  }
  // A closed pipe on the standard output becomes a write error the command reports, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD (or SA_NOCLDWAIT) survives exec, so a parent may hand it down (`trap '' CHLD`); then
  // the kernel would reap the browser by itself and the engine could neither wait for it nor hold its
  // process group id. This process is ours: take the default disposition back before any thread starts.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  ::sigaction(SIGCHLD, &child_default, nullptr);
  std::vector<std::string> arguments(argv, argv + argc);
  return kestrane::cli::process::run_process(std::move(arguments), stdout_closed);
}
