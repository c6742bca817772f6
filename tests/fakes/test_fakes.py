"""Behaviour of the fake programs and of fakes.py. Runs inside scripts/sandbox
(test_sandbox.py starts it there); collected outside, it skips."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fakes  # noqa: E402

if not fakes.in_sandbox():
    pytest.skip("needs scripts/sandbox", allow_module_level=True)

BIN = Path(__file__).resolve().parent / "bin"
PROGRAMS = sorted(p.name for p in BIN.iterdir())
TRICKY_ARGS = [
    "a b",
    "q\"uo'te",
    "$HOME;echo injected",
    "back\\slash",
    "line\nbreak\ttab\rreturn",
    "\x01\x1f\x7f",
    "",
    "ünï€ode",
    "*",
    "[a]?",
    "-p",
    "`id`",
]


@pytest.fixture(autouse=True)
def clean_fakes():
    fakes.reset_fakes()


def run(program, *args):
    done = subprocess.run([program, *args], capture_output=True, check=False)
    return done.stdout, done.stderr, done.returncode


def rule(program, args=(), out="", status=0, err="", match="exact", times=0):
    return dict(program=program, args=args, out=out, status=status, err=err, match=match, times=times)


# name: (rules in the order written, program and arguments called,
#        expected stdout, stderr, exit status)
CASES = {
    "no rule": ([], ["systemctl", "show"], b"", b"", 0),
    "exact": ([rule("systemctl", ["is-active", "a"], "active\n")], ["systemctl", "is-active", "a"],
              b"active\n", b"", 0),
    "exact needs every argument": (
        [rule("systemctl", ["is-active", "a"], "active\n")], ["systemctl", "is-active", "a", "b"], b"", b"", 0),
    "exact beats newer prefix": (
        [rule("systemctl", ["show", "x"], "exact"), rule("systemctl", ["show"], "prefix", match="prefix")],
        ["systemctl", "show", "x"], b"exact", b"", 0),
    "prefix beats newer default": (
        [rule("systemctl", ["show"], "prefix", match="prefix"), rule("systemctl", out="default", match="default")],
        ["systemctl", "show", "-p", "ActiveState", "web.service"], b"prefix", b"", 0),
    "prefix compares whole arguments": (
        [rule("systemctl", ["show", "-p", "Active"], "prefix", match="prefix")],
        ["systemctl", "show", "-p", "ActiveState"], b"", b"", 0),
    "empty prefix matches all": ([rule("ip", [], "any", match="prefix")], ["ip", "route", "show"], b"any", b"", 0),
    "glob": (
        [rule("systemctl", ["show", "-p", "*State", "*.service"], "glob", match="glob")],
        ["systemctl", "show", "-p", "ActiveState", "web.service"], b"glob", b"", 0),
    "glob needs as many arguments": (
        [rule("systemctl", ["show", "*"], "glob", match="glob")], ["systemctl", "show", "a", "b"], b"", b"", 0),
    "glob bracket": ([rule("iw", ["wlan[0-9]", "link"], "Connected", match="glob")], ["iw", "wlan1", "link"],
                     b"Connected", b"", 0),
    "newest of a rank wins": (
        [rule("uname", out="old", match="default"), rule("uname", out="new", match="default")], ["uname", "-m"],
        b"new", b"", 0),
    "other program's rule ignored": ([rule("ip", ["-m"], "ip")], ["uname", "-m"], b"", b"", 0),
    "status and stderr": (
        [rule("wpa_cli", ["-i", "wlan0", "reconfigure"], "", 3, "no such interface\n")],
        ["wpa_cli", "-i", "wlan0", "reconfigure"], b"", b"no such interface\n", 3),
    "bytes kept": ([rule("systemd-escape", ["x"], b"a\0b\n\xff")], ["systemd-escape", "x"], b"a\0b\n\xff", b"", 0),
    "tricky arguments match": ([rule("hostname", TRICKY_ARGS, "matched")], ["hostname", *TRICKY_ARGS], b"matched",
                               b"", 0),
    "no arguments": ([rule("reboot", [], "", 1)], ["reboot"], b"", b"", 1),
}


@pytest.mark.parametrize("rules,call,out,err,status", CASES.values(), ids=CASES.keys())
def test_rules_answer(rules, call, out, err, status):
    for r in rules:
        fakes.script(**r)
    assert run(*call) == (out, err, status)
    assert fakes.all_calls() == [call]


def test_times_retire_a_rule():
    fakes.script_default("systemctl", "inactive\n")
    fakes.script("systemctl", ["is-active", "a"], "activating\n", times=2)
    answers = [run("systemctl", "is-active", "a")[0] for _ in range(3)]
    assert answers == [b"activating\n", b"activating\n", b"inactive\n"]


def test_a_delay_holds_the_answer_like_a_hung_program():
    fakes.script("iw", ["wlan0", "link"], "Not connected.\n", delay=0.5)
    started = time.monotonic()
    assert run("iw", "wlan0", "link") == (b"Not connected.\n", b"", 0)
    assert time.monotonic() - started >= 0.5
    with pytest.raises(ValueError):
        fakes.script("iw", delay=-1)


@pytest.mark.parametrize("program", PROGRAMS)
def test_every_fake_is_first_on_path_and_logs_its_name(program):
    assert shutil.which(program) == str(BIN / program)
    run(program, "--probe", "x y")
    assert fakes.all_calls() == [[program, "--probe", "x y"]]


def test_call_log_keeps_arguments_and_order():
    run("systemctl", *TRICKY_ARGS)
    run("ip", "route", "show")
    run("systemctl")
    assert fakes.all_calls() == [["systemctl", *TRICKY_ARGS], ["ip", "route", "show"], ["systemctl"]]
    assert fakes.calls("systemctl") == [TRICKY_ARGS, []]
    assert fakes.calls("iw") == []


def test_concurrent_calls_log_whole_lines():
    long_arg = "x" * 3000
    procs = [subprocess.Popen(["systemctl", "show", str(i), long_arg]) for i in range(24)]
    assert all(p.wait() == 0 for p in procs)
    logged = sorted(fakes.calls("systemctl"), key=lambda c: int(c[1]))
    assert logged == [["show", str(i), long_arg] for i in range(24)]


def test_reset_forgets_rules_and_calls():
    fakes.script_default("uname", "Linux\n")
    run("uname")
    fakes.reset_fakes()
    assert run("uname") == (b"", b"", 0)
    assert fakes.all_calls() == [["uname"]]


def test_fake_refuses_to_run_outside_the_sandbox():
    env = {k: v for k, v in os.environ.items() if k != "KELPOS_FAKES"}
    done = subprocess.run(["systemctl", "reboot"], env=env, capture_output=True, check=False)
    assert done.returncode == 127
    assert b"outside the test sandbox" in done.stderr
    assert fakes.all_calls() == []
