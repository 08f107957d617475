"""`python -m tavrinel`: the `tavrinel` command (see `tavrinel.cli`)."""

import sys

from .cli import main

sys.exit(main())
