"""Runs the program suites (test_actions_program.py, test_settings_program.py,
test_apps_program.py) inside
scripts/sandbox, from the host:

    /usr/bin/python3 -m pytest -q tests/actions

with the program of build/, or KELPOS_ACTIONS_BIN=<path> for another build."""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "fakes"))
import fakes  # noqa: E402
import programs  # noqa: E402

if fakes.in_sandbox():
    pytest.skip("starts the sandbox, so runs outside it", allow_module_level=True)

PROGRAM = Path(os.environ.get("KELPOS_ACTIONS_BIN",
                              REPO / "build" / "src" / "cmd" / "kelpos-manager-actions")).resolve()


@pytest.mark.parametrize("suite", ["test_actions_program.py", "test_settings_program.py",
                                   "test_apps_program.py"])
def test_program_suite_inside_the_sandbox(suite):
    if os.geteuid() != 0:
        pytest.skip("the sandbox needs root")
    assert PROGRAM.exists(), f"{PROGRAM} is not built"
    assert programs.suite_in_sandbox(HERE / suite, PROGRAM, "KELPOS_ACTIONS_BIN") == 0
