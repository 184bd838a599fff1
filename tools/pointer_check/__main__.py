"""Entry point: python3 tools/pointer_check ARGS (tools/check_pointer.sh)."""
import os
import sys

# Run as a script, the package's own folder is first on the path; its parent
# is where the package itself is found.
tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[0] = tools

# The check's modules are compiled once, into the project's build folder
# (never beside the sources), where it can write there: each check then
# starts without compiling them again.
cache = os.path.join(os.path.dirname(tools), "build", "pycache")
try:
    os.makedirs(cache, exist_ok=True)
    cached = os.access(cache, os.W_OK)
except OSError:
    cached = False
if cached:
    writes, sys.pycache_prefix, sys.dont_write_bytecode = sys.dont_write_bytecode, cache, False

from pointer_check.cli import main  # noqa: E402

if cached:
    sys.pycache_prefix, sys.dont_write_bytecode = None, writes

sys.exit(main(sys.argv[1:]))
