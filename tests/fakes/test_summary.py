"""scripts/test's closing table (summary.py) on recorded output of ctest, pytest and the fuzz
targets."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import summary  # noqa: E402

CTEST = """\
Test project /work/build
      Start  1: unit_common.Json.ParsesNumbers
 1/6 Test  #1: unit_common.Json.ParsesNumbers ..................   Passed    0.02 sec
      Start  2: unit_common.Json.RejectsTrailingComma
 2/6 Test  #2: unit_common.Json.RejectsTrailingComma ...........***Failed    0.03 sec
 3/6 Test  #3: unit_system.Exec.NeedsRoot ......................***Skipped   0.01 sec
 4/6 Test  #4: unit_system.Exec/Spawn.Runs/0 ...................***Exception: SegFault  0.05 sec
 5/6 Test  #5: unit_actions.Queue.Drains .......................***Timeout 1500.04 sec
 6/6 Test  #6: unit_actions.Queue.Disabled .....................***Not Run (Disabled)   0.00 sec
 7/7 Test  #7: unit_fakes.Fakes/RuleTest.AnswersAsScripted/Exact  # GetParam() = Passed ...   Passed    0.01 sec
 8/8 Test  #8: unit_actions.DeviceControlTest.Blink ............Subprocess aborted***Exception:   0.35 sec

33% tests passed, 3 tests failed out of 6

Label Time Summary:
common     =   0.05 sec*proc (2 tests)

The following tests did not run:
\t  3 - unit_system.Exec.NeedsRoot (Skipped)
\t  6 - unit_actions.Queue.Disabled (Disabled)

The following tests FAILED:
\t  2 - unit_common.Json.RejectsTrailingComma (Failed)
"""

# -q -rA with xdist: the closing line has no frame
PYTEST_QUIET = """\
2 workers [5 items]
..s.s                                                                    [100%]
==================================== PASSES ====================================
=========================== short test summary info ============================
PASSED tests/actions/test_actions_program.py::test_version
PASSED tests/actions/test_actions_program.py::test_usage
PASSED tests/actions/test_actions_program.py::test_ping
SKIPPED [1] tests/actions/test_apps_program.py:40: needs a board
SKIPPED [1] tests/actions/test_apps_program.py:52: needs a board
3 passed, 2 skipped in 12.40s
"""

# a test that ran a suite inside the sandbox failed: the inner suite's closing line, in the
# captured output, is not counted again
PYTEST_INNER = """\
============================= test session starts ==============================
collected 3 items

tests/actions/test_in_sandbox.py F..                                     [100%]

=================================== FAILURES ===================================
___ test_program_suite_inside_the_sandbox[test_actions_program.py] ___
    assert suite_in_sandbox(Path(here) / suite, program, variable) == 0
E   AssertionError
----------------------------- Captured stdout call -----------------------------
..F.ss                                                                   [100%]
FAILED test_actions_program.py::test_ping - AssertionError
1 failed, 3 passed, 2 skipped in 4.02s
=========================== short test summary info ============================
FAILED tests/actions/test_in_sandbox.py::test_program_suite_inside_the_sandbox[test_actions_program.py]
========================= 1 failed, 2 passed in 9.87s ==========================
"""

FUZZ = """\
== fuzz targets (smoke run)
account: Done 52113 runs in 8 second(s)
archive: Done 1874 runs in 8 second(s)
"""


@pytest.mark.parametrize("text, counts", [
    (CTEST, (2, 4, 2)),
    (PYTEST_QUIET, (3, 0, 2)),
    (PYTEST_INNER, (2, 1, 0)),
    (FUZZ, (2, 0, 0)),
    ("no tests ran in 0.01s\n", (0, 0, 0)),
    ("== build plain\n[12/118] Building CXX object src/common/json.cpp.o\n", (0, 0, 0)),
    # several suites in one stage add up
    (PYTEST_QUIET + "== tests/manager\n4 passed, 1 failed, 2 errors, 1 xfailed in 1.0s\n",
     (7, 3, 3)),
])
def test_counts_of_a_stage_log(text, counts):
    found = summary.parse(text)
    assert (found.passed, found.failed, found.skipped) == counts


def test_table_ends_with_the_plain_total():
    lines, ok = summary.table([("unit tests (build)", 41, 0, CTEST.replace("***Failed", "Passed")
                                .replace("***Exception: SegFault", "Passed")
                                .replace("***Timeout", "Passed")
                                .replace("Subprocess aborted***Exception:", "Passed")),
                               ("tests/actions", 125, 0, PYTEST_QUIET)])
    assert ok
    assert lines[0].split() == ["stage", "time", "passed", "failed", "skipped"]
    assert lines[1].split() == ["unit", "tests", "(build)", "41s", "6", "0", "2"]
    assert lines[2].split() == ["tests/actions", "2m05s", "3", "0", "2"]
    assert lines[3].split() == ["total", "2m46s", "9", "0", "4"]
    assert lines[-1] == "9 passed, 0 failed"


def test_a_failed_stage_without_failed_tests_counts_once():
    lines, ok = summary.table([("build sanitize", 300, 1, "ninja: build stopped\n"),
                               ("tests/actions", 10, 1, PYTEST_INNER)])
    assert not ok
    assert lines[1].split() == ["build", "sanitize", "5m00s", "-", "-", "-", "FAILED"]
    assert lines[2].endswith("FAILED")
    assert lines[-1] == "2 passed, 2 failed"


def test_reads_the_stages_file(tmp_path):
    log = tmp_path / "fuzz.log"
    log.write_text(FUZZ)
    stages = tmp_path / "stages"
    stages.write_text(f"fuzz targets\t17\t0\t{log}\nmissing log\t1\t0\t{tmp_path / 'none'}\n")
    assert summary.read_stages(stages) == [("fuzz targets", 17, 0, FUZZ), ("missing log", 1, 0, "")]
    assert summary.main(["summary.py", str(stages)]) == 0
