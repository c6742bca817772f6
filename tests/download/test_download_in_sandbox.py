"""Runs test_download_program.py inside scripts/sandbox, from the host:

    /usr/bin/python3 -m pytest -q tests/download

with the program of build/, or KELPOS_DOWNLOAD_BIN=<path> for another build."""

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
    HERE, ["test_download_program.py"], "KELPOS_DOWNLOAD_BIN", "kelpos-download")
