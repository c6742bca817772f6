"""Runs test_manager_program.py inside scripts/sandbox, from the host:

    /usr/bin/python3 -m pytest -q tests/manager

with the program of build/, or KELPOS_MANAGER_BIN=<path> for another build."""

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

PROGRAM = Path(os.environ.get("KELPOS_MANAGER_BIN",
                              REPO / "build" / "src" / "cmd" / "kelpos-manager")).resolve()


def test_program_suite_inside_the_sandbox():
    if os.geteuid() != 0:
        pytest.skip("the sandbox needs root")
    assert PROGRAM.exists(), f"{PROGRAM} is not built"
    assert programs.suite_in_sandbox(HERE / "test_manager_program.py", PROGRAM,
                                     "KELPOS_MANAGER_BIN") == 0
