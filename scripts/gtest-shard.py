#!/usr/bin/env python3
"""Runs one shard of a test program's tests in as few processes as it can.

  gtest-shard.py PROGRAM SHARD_INDEX SHARD_COUNT RESULTS_FILE

Every test program start costs more under the sanitizers than most tests do, so the test
command runs a program's tests in shards rather than one process per test. The shard is every
SHARD_COUNT-th test of the program's list, starting at SHARD_INDEX, less the disabled ones and
those that KELVANE_TEST_EXCLUDE names (a gtest filter: names or patterns separated by ':'). The
list is made once per program, beside RESULTS_FILE. When a test ends its process (a crash, a sanitizer's report), that test
counts as failed and the rest of the shard runs on in a new process, so one fault never hides
another.

RESULTS_FILE gets one line per test, "PASSED name", "SKIPPED name" or "FAILED name"; the exit
status is 0 when no test failed. A test that runs longer than KELVANE_TEST_TIMEOUT seconds
(default 120, the limit a test had as a ctest test of its own) fails, and its process is killed.
"""
import fnmatch
import os
import re
import subprocess
import sys
import threading

# Another thread's log lines ("[ W | ... ] ") may stand before a tag on the same line.
LOG_PREFIX = r"(?:\[ [A-Z] \|[^\]]*\] )*"
RESULT = re.compile(r"^" + LOG_PREFIX +
                    r"\[ +(OK|FAILED|SKIPPED) +\] ([A-Za-z0-9_/]+\.[A-Za-z0-9_/.]+)(?: \(| |$|(?=\[))")
RUN = re.compile(r"^" + LOG_PREFIX + r"\[ RUN +\] ([A-Za-z0-9_/.]+)")
# Another thread's log line may come between a result's tag and its name: the name then starts
# the next line.
TAG_ONLY = re.compile(r"^" + LOG_PREFIX + r"\[ +(OK|FAILED|SKIPPED) +\] (?=\[)")
NAME_FIRST = re.compile(r"^([A-Za-z0-9_/]+\.[A-Za-z0-9_/.]+)(?: \(|$)")
# A sanitizer that goes on after a report (ThreadSanitizer here) only fails the process at its
# exit; the report's first line names the test it belongs to, its summary line what it found.
REPORT = re.compile(r"^(?:WARNING|ERROR): (?:Thread|Address|UndefinedBehavior|Leak)Sanitizer")
SUMMARY = re.compile(r"^SUMMARY: \w+Sanitizer")


def program_tests(program, cache_dir):
    """The program's runnable tests in gtest's order, listed once for all its shards."""
    cache = os.path.join(cache_dir, os.path.basename(program) + ".list")
    try:
        # A list older than the program is of an earlier build.
        if os.path.getmtime(cache) >= os.path.getmtime(program):
            with open(cache) as listed:
                return listed.read().split()
    except FileNotFoundError:
        pass
    out = subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True,
                         text=True).stdout
    tests, suite = [], None
    for line in out.splitlines():
        if not line.strip():
            continue
        name = line.split("#")[0].strip()
        if not line.startswith(" "):
            suite = name
        elif suite is not None and not suite.startswith("DISABLED_") \
                and not name.startswith("DISABLED_"):
            tests.append(suite + name)
    os.makedirs(cache_dir, exist_ok=True)
    temporary = f"{cache}.{os.getpid()}"
    with open(temporary, "w") as listed:
        listed.write("\n".join(tests) + "\n")
    os.replace(temporary, cache)
    return tests


def shard_tests(program, index, count, cache_dir):
    """Every count-th test from `index`, less those KELVANE_TEST_EXCLUDE names (a gtest
    filter: names or patterns separated by ':')."""
    patterns = [p for p in os.environ.get("KELVANE_TEST_EXCLUDE", "").split(":") if p]
    return [name for name in program_tests(program, cache_dir)[index::count]
            if not any(fnmatch.fnmatchcase(name, p) for p in patterns)]


def run(program, tests):
    """Runs `tests` in one process; returns {name: result} for the tests that reported one,
    the name of the test that was running when the process ended without its report, the
    exit status, and the sanitizer reports' summary lines, each with the test it came in."""
    # The names go on the command line, not in gtest's sharding variables: programs that tests
    # start (their own program again, say) would inherit those.
    args = [program, "--gtest_filter=" + ":".join(tests)]
    wanted = set(tests)
    timer = None
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", bufsize=1, start_new_session=True)
    limit = float(os.environ.get("KELVANE_TEST_TIMEOUT", "120"))

    def time_out(name):
        print(f"gtest-shard: {name or 'the process'} ran longer than {limit:g} s", flush=True)
        # The whole group: a child the test started may hold the output pipe open.
        try:
            os.killpg(proc.pid, 9)
        except ProcessLookupError:
            pass

    def restart_timer(name):
        nonlocal timer
        if timer is not None:
            timer.cancel()
        timer = threading.Timer(limit, time_out, [name])
        timer.daemon = True
        timer.start()

    results, running, reported, summaries = {}, None, set(), []
    pending_tag = None  # a result tag whose name is still to come
    for line in proc.stdout:
        sys.stdout.write(line)
        if REPORT.match(line) and running is not None:
            reported.add(running)
        if SUMMARY.match(line):
            summaries.append(f"{line.strip()} (in {running or 'no test'})")
        match = RUN.match(line)
        # A child process a test starts (its own program again) writes to the same output:
        # only the shard's own tests count as running.
        if match and match.group(1) in wanted:
            running = match.group(1)
            restart_timer(running)
            continue
        tag, name = None, None
        match = RESULT.match(line)
        if match:
            tag, name = match.group(1), match.group(2)
        elif TAG_ONLY.match(line):
            pending_tag = TAG_ONLY.match(line).group(1)
            continue
        elif pending_tag is not None and NAME_FIRST.match(line):
            tag, name = pending_tag, NAME_FIRST.match(line).group(1)
        if name is not None and name in wanted:
            pending_tag = None
            word = {"OK": "PASSED", "FAILED": "FAILED", "SKIPPED": "SKIPPED"}[tag]
            if name in reported:
                word = "FAILED"
            # A test reported skipped and then failed (a fatal failure in TearDown) failed.
            if results.get(name) != "FAILED":
                results[name] = word
            if name == running:
                running = None
                # Between tests and at exit the same limit holds.
                restart_timer(None)
    status = proc.wait()
    if timer is not None:
        timer.cancel()
    # After the last test a process may still fail (a leak report, a crash at exit): blame
    # the tests of that process, which passed only in appearance, unless a report named the
    # test it came in.
    if status != 0 and running is None and all(r != "FAILED" for r in results.values()):
        for name in results:
            results[name] = "FAILED"
        print(f"gtest-shard: the process ended with status {status} after its tests",
              flush=True)
    return results, running, status, summaries


def main():
    program, index, count, results_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        sys.argv[4]
    pending = shard_tests(program, index, count, os.path.dirname(os.path.abspath(results_file)))
    results, summaries = {}, []
    while pending:
        got, crashed, status, found = run(program, pending)
        results.update(got)
        summaries += found
        if crashed is not None:
            results[crashed] = "FAILED"
            print(f"gtest-shard: {crashed} ended its process (status {status}); the rest of "
                  "the shard runs on in a new one", flush=True)
        pending = [name for name in pending if name not in results]
        if pending and crashed is None:
            # No test was running, yet some never ran: the program failed before them.
            for name in pending:
                results[name] = "FAILED"
            print(f"gtest-shard: the process ended (status {status}) before {len(pending)} "
                  "tests ran", flush=True)
            pending = []
    os.makedirs(os.path.dirname(os.path.abspath(results_file)), exist_ok=True)
    with open(results_file, "w") as out:
        for name, word in sorted(results.items()):
            out.write(f"{word} {name}\n")
    failed = sorted(name for name, word in results.items() if word == "FAILED")
    # Repeated last, where a shortened log still shows them.
    for line in summaries:
        print("gtest-shard: " + line, flush=True)
    if failed:
        print("gtest-shard: failed: " + " ".join(failed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
