"""python3 -m vartel: the traffic tools (see vartel.cli)."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
