"""Runs the program suites (test_actions_program.py, test_settings_program.py,
test_apps_program.py) inside
scripts/sandbox, from the host:

    /usr/bin/python3 -m pytest -q tests/actions

with the program of build/, or KELPOS_ACTIONS_BIN=<path> for another build."""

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
    HERE, ["test_actions_program.py", "test_settings_program.py", "test_apps_program.py"],
    "KELPOS_ACTIONS_BIN", "kelpos-manager-actions")
