"""``python -m quaymark``: the ``quaymark`` command line."""

import sys

# Guarded: a worker process started by spawn imports this module again.
if __name__ == "__main__":
    try:
        from quaymark.cli import main
    except KeyboardInterrupt:
        # Ctrl-C while the modules load, before the command answers it itself.
        sys.exit(130)
    sys.exit(main())
