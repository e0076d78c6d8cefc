#!/usr/bin/env python3
"""Counts a test pass's tests, one per test however ctest grouped them.

  count-tests.py CTEST_LOG RESULTS_DIR

CTEST_LOG is the pass's ctest output, RESULTS_DIR where scripts/gtest-shard.py wrote each
shard's results (ctest tests named "<program>.shard<N>"). A shard counts as its tests; a shard
that left no results (ctest ended it) counts as one failed test. Prints "PASSED FAILED" on the
first line, then the name of every failed test, one per line. Prints nothing when the log has
no ctest closing line (the pass ran no tests).
"""
import os
import re
import sys

CLOSING = re.compile(r"^\d+% tests passed, (\d+) tests failed out of (\d+)")
FAILED = re.compile(r"^\s+\d+ - (\S+) \(")
SHARD = re.compile(r"\.shard\d+$")
# ctest's line for each finished test: "<i>/<n> Test #<k>: <name> ....   Passed  1.2 sec"
FINISHED = re.compile(r"^\s*\d+/\d+ Test +#\d+: (\S+) ")


def main():
    log, results_dir = sys.argv[1], sys.argv[2]
    passed = failed = 0
    names, closed, shards = [], False, set()
    in_failed_list = False
    with open(log, errors="replace") as text:
        for line in text:
            match = CLOSING.match(line)
            if match:
                closed = True
                failed += int(match.group(1))
                passed += int(match.group(2)) - int(match.group(1))
                continue
            match = FINISHED.match(line)
            if match and SHARD.search(match.group(1)):
                shards.add(match.group(1))
            if line.startswith("The following tests FAILED:"):
                in_failed_list = True
                continue
            if in_failed_list:
                match = FAILED.match(line)
                if match:
                    names.append(match.group(1))
                else:
                    in_failed_list = False
    if not closed:
        return 0
    # Each shard ctest counted once: count its tests instead.
    for shard in shards:
        path = os.path.join(results_dir, shard + ".txt")
        if shard in names:
            failed -= 1
        else:
            passed -= 1
        if not os.path.exists(path):
            failed += 1
            names.append(shard + " (left no results)")
            continue
        with open(path) as results:
            for line in results:
                word, _, name = line.strip().partition(" ")
                if word == "FAILED":
                    failed += 1
                    names.append(name)
                elif word in ("PASSED", "SKIPPED"):
                    passed += 1
    names = [name for name in names if name not in shards]
    print(passed, failed)
    for name in names:
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
