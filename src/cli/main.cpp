// The `kestrane` executable.
#include <signal.h>

#include <string>
#include <vector>

#include "cli/process/process.hpp"

int main(int argc, char** argv) {
  // A closed pipe on the standard output becomes a write error the command reports, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  return kestrane::cli::process::run_process(std::move(arguments));
}
