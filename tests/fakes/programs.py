"""Running the built programs from pytest: a program with its output collected as it comes,
waiting for a condition, and a program suite run inside scripts/sandbox from the host."""

import os
import shlex
import subprocess
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# A board's build runs under its emulator (qemu-user), named here with its options.
EMULATOR = shlex.split(os.environ.get("KELPOS_EMULATOR", ""))
# Emulated programs start and answer several times slower, so the waits for them stretch.
PATIENCE = 4.0 if EMULATOR else 1.0


def command(program, *args):
    """The argv that runs a built program with args, behind $KELPOS_EMULATOR when set."""
    return [*EMULATOR, str(program), *(str(a) for a in args)]


def wait_for(predicate, timeout=15.0, what="condition", pause=0.02):
    """The first true value of predicate(), asked every pause seconds."""
    deadline = time.monotonic() + timeout * PATIENCE
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(pause)


class Program:
    """A program running in the background, its standard output and error collected."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(s, b), daemon=True)
                        for s, b in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, into):
        for line in iter(stream.readline, b""):
            into.append(line.decode(errors="replace"))

    @property
    def stdout(self):
        return "".join(self.out)

    @property
    def stderr(self):
        return "".join(self.err)

    def wait_printed(self, text, count=1, timeout=15.0, stream="stdout"):
        wait_for(lambda: getattr(self, stream).count(text) >= count, timeout,
                 f"{text!r} in\n{self.stdout}{self.stderr}")

    def stop(self, sig=15, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=15.0):
        code = self.proc.wait(timeout * PATIENCE)
        for reader in self.readers:
            reader.join(5)
        return code


def built_program(variable, name):
    """$variable, or the program of build/."""
    return Path(os.environ.get(variable, REPO / "build" / "src" / "cmd" / name)).resolve()


def sandbox_suites_test(here, suites, variable, name):
    """A test, parametrised by suite, that runs each program suite in `here` inside
    scripts/sandbox with the program `name` (built_program) in $variable."""
    import pytest

    program = built_program(variable, name)

    @pytest.mark.parametrize("suite", suites)
    def test_program_suite_inside_the_sandbox(suite):
        if os.geteuid() != 0:
            pytest.skip("the sandbox needs root")
        assert program.exists(), f"{program} is not built"
        assert suite_in_sandbox(Path(here) / suite, program, variable) == 0

    return test_program_suite_inside_the_sandbox


def suite_in_sandbox(test_file, program, variable):
    """Runs a program suite inside scripts/sandbox with the program's path in $variable; its
    exit status."""
    done = subprocess.run([str(REPO / "scripts" / "sandbox"), "/usr/bin/python3", "-m", "pytest",
                           "-q", "-rfEsxXp", "-p", "no:cacheprovider", str(test_file)],
                          env=dict(os.environ, **{variable: str(program)}), check=False)
    return done.returncode
