"""The ``kestrane`` command: the whole command line, run in this process."""

import sys

from kestrane._native import run_cli


def main() -> int:
    return run_cli(sys.argv)


if __name__ == "__main__":
    sys.exit(main())
