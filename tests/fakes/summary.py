"""The closing table of scripts/test: each stage's wall time and the tests its log reports.

    python3 tests/fakes/summary.py STAGES

STAGES holds one line per stage, tab-separated: name, seconds, exit status, log file. A log is
read for ctest's per-test lines, pytest's closing counts and the fuzz targets' "Done" lines.
The last line printed is the plain total "N passed, N failed"; the exit status is 1 when a
stage failed or a log reports a failure."""

import re
import sys
from dataclasses import dataclass

# "  3/41 Test  #3: unit_common.Json.Parses ......   Passed    0.02 sec"; a parametrised case's
# name holds spaces ("Rule/0  # GetParam() = Exact"), and anything but a pass has "***"
# ("Subprocess aborted***Exception:" when the test program aborted, as a sanitizer makes it)
CTEST = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: .*[\s.](?P<result>Passed|(Subprocess aborted)?"
                   r"\*\*\*.*?)\s+[\d.]+ sec\s*$")
# pytest's closing line, with -q ("3 passed, 1 skipped in 2.31s") or without (framed in "=")
PYTEST = re.compile(r"^=*\s*(?P<counts>(\d+ \w+(, )?)+) in [\d.]+s( \([\d:]+\))?\s*=*$")
PYTEST_COUNT = re.compile(r"(\d+) (\w+)")
# what pytest prints of a test's output: a suite run inside it (the sandbox's) has a closing
# line of its own there, which its test's result already stands for
CAPTURED = re.compile(r"^-+ Captured (stdout|stderr|log) \w+ -+$")
SECTION = re.compile(r"^(_{3,}|={3,}) ")
# scripts/fuzz's line per target
FUZZ = re.compile(r"^[\w-]+: Done \d+ runs")

KINDS = {"passed": "passed", "xpassed": "passed", "failed": "failed", "error": "failed",
         "errors": "failed", "skipped": "skipped", "xfailed": "skipped"}


@dataclass
class Counts:
    passed: int = 0
    failed: int = 0
    skipped: int = 0

    def add(self, other):
        self.passed += other.passed
        self.failed += other.failed
        self.skipped += other.skipped

    def count(self, kind, n=1):
        setattr(self, kind, getattr(self, kind) + n)


def parse(text):
    """The tests a stage's output reports."""
    counts = Counts()
    captured = False
    for line in text.splitlines():
        if CAPTURED.match(line):
            captured = True
            continue
        if SECTION.match(line):
            captured = False
        if captured:
            continue
        if m := CTEST.match(line):
            result = m["result"].lstrip("*")
            if result == "Passed":
                counts.count("passed")
            elif result.startswith(("Skipped", "Not Run")):
                counts.count("skipped")
            else:
                counts.count("failed")
        elif m := PYTEST.match(line):
            for n, word in PYTEST_COUNT.findall(m["counts"]):
                if word in KINDS:
                    counts.count(KINDS[word], int(n))
        elif FUZZ.match(line):
            counts.count("passed")
    return counts


def duration(seconds):
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes}m{seconds:02d}s" if minutes else f"{seconds}s"


def table(stages):
    """stages: (name, seconds, status, log text). The table's lines and whether all passed."""
    width = max([len(s[0]) for s in stages] + [len("total")])
    lines = [f"{'stage':<{width}}  {'time':>7}  {'passed':>6}  {'failed':>6}  {'skipped':>7}"]
    total, seconds, ok = Counts(), 0, True
    for name, secs, status, text in stages:
        counts = parse(text)
        total.add(counts)
        seconds += secs
        failed = status != 0 or counts.failed > 0
        ok = ok and not failed
        mark = "  FAILED" if failed else ""
        # a stage without tests (a build) shows none
        shown = [str(n) if counts != Counts() else "-"
                 for n in (counts.passed, counts.failed, counts.skipped)]
        lines.append(f"{name:<{width}}  {duration(secs):>7}  {shown[0]:>6}  "
                     f"{shown[1]:>6}  {shown[2]:>7}{mark}")
    lines.append(f"{'total':<{width}}  {duration(seconds):>7}  {total.passed:>6}  "
                 f"{total.failed:>6}  {total.skipped:>7}")
    # a stage that failed without a failed test (a build) counts as one failure
    failures = total.failed + sum(1 for s in stages if s[2] != 0 and parse(s[3]).failed == 0)
    lines.append(f"{total.passed} passed, {failures} failed")
    return lines, ok


def read_stages(path):
    stages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, secs, status, log = line.rstrip("\n").split("\t")
            try:
                with open(log, encoding="utf-8", errors="replace") as out:
                    text = out.read()
            except OSError:
                text = ""
            stages.append((name, int(secs), int(status), text))
    return stages


def main(argv):
    if len(argv) != 2:
        print("usage: summary.py STAGES", file=sys.stderr)
        return 2
    lines, ok = table(read_stages(argv[1]))
    print("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
