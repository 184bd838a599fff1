"""Entry point: python3 tools/pointer_check ARGS (tools/check_pointer.sh)."""
import os
import sys

# Run as a script, the package's own folder is first on the path; its parent
# is where the package itself is found.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from pointer_check.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
