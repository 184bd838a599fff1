"""Writes a command line and the folder it runs in to a JSON file, then runs
it: the kit's CMake build puts this before the compiler and the linker of
the programs that include the header under check, so that the check builds
each header's programs with the very commands that CMake made for them.

  record_command.py RECORD.json COMMAND [ARGUMENT...]
"""
import json
import os
import sys

record, argv = sys.argv[1], sys.argv[2:]
with open(record, "w", encoding="utf-8") as f:
    json.dump({"directory": os.getcwd(), "arguments": argv}, f)
os.execvp(argv[0], argv)
