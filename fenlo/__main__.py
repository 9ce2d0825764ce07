# `python -m fenlo` runs the command line `fenlo` (fenlo/cli.py).
import sys

from fenlo.cli import main

sys.exit(main())
