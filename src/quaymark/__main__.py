"""``python -m quaymark``: the ``quaymark`` command line."""

import sys

from quaymark.cli import main

# Guarded: a worker process started by spawn imports this module again.
if __name__ == "__main__":
    sys.exit(main())
