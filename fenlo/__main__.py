# `python -m fenlo` runs the command line `fenlo` (fenlo/cli.py).
import sys

from fenlo.cli import main

if __name__ == "__main__":
    sys.exit(main())
