"""Prints each skipped test of a CTest run with the reason it gave.

CTest shows a skipped test by its name only, and counts a test script in
which only some cases skipped as passed; the reasons are in the output it
logs. Usage: skipped.py BUILD_DIR (after ctest has run there)."""

import os
import re
import sys

# The cases of one logged test: a GoogleTest skip ("file:line: Skipped"
# then the message up to the "[  SKIPPED ]" line) and a unittest one
# ("name (class) ... skipped 'reason'").
GTEST_SKIP = re.compile(r"^[^\n]*: Skipped\n(.*?)\n\[  SKIPPED \] (\S+)", re.M | re.S)
UNITTEST_SKIP = re.compile(r"^(\S+) \(([^)]*)\) \.\.\. skipped '(.*)'$", re.M)
TEST = re.compile(r"^\d+/\d+ Test: ([^\n]*)\n.*?^Output:\n-+\n(.*?)^<end of output>", re.M | re.S)


def reasons(log):
    for name, output in TEST.findall(log):
        for message, case in GTEST_SKIP.findall(output):
            yield name, case, message.strip()
        for case, where, message in UNITTEST_SKIP.findall(output):
            where = where.removeprefix("__main__.")
            yield name, where if where.endswith("." + case) else "%s (%s)" % (case, where), message


def main():
    path = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, errors="replace") as f:
            log = f.read()
    except OSError:
        return
    for name, case, message in reasons(log):
        line = name if name == case else "%s: %s" % (name, case)
        print("skipped: %s: %s" % (line, message.replace("\\n", " ").strip()))


if __name__ == "__main__":
    main()
