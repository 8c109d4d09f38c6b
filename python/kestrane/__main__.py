"""The ``kestrane`` command: the whole command line, run in this process."""

import signal
import sys

from kestrane._native import run_cli


def main() -> int:
    # This process is the command's own, as the compiled command's is: an ignored SIGCHLD handed down
    # by the parent (`trap '' CHLD`) would let the kernel reap the browsers, so take the default back.
    # Python sets no SA_NOCLDWAIT, which this clears too.
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    return run_cli(sys.argv)


if __name__ == "__main__":
    sys.exit(main())
