"""Runs test_manager_program.py inside scripts/sandbox, from the host:

    /usr/bin/python3 -m pytest -q tests/manager

with the program of build/, or KELPOS_MANAGER_BIN=<path> for another build."""

import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "fakes"))
import fakes  # noqa: E402
import programs  # noqa: E402

if fakes.in_sandbox():
    pytest.skip("starts the sandbox, so runs outside it", allow_module_level=True)

test_program_suite_inside_the_sandbox = programs.sandbox_suites_test(
    HERE, ["test_manager_program.py", "test_manager_network.py"], "KELPOS_MANAGER_BIN",
    "kelpos-manager")
