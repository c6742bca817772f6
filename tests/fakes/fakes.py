"""Python side of the fake system programs, for pytest tests run inside
scripts/sandbox. Same rules and call log as tests/unit/support/fakes.hpp;
the formats are described in tests/fakes/fake."""

import itertools
import json
import os
import shutil
from pathlib import Path

MARKER = Path("/run/kelpos-sandbox")
SANDBOX_HOSTNAME = "kelpos-test"
TMPFS_MAGIC = 0x01021994
AGENT_DIRS = (
    "/data",
    "/boot",
    "/run/kelpos-manager",
    "/etc/systemd/system",
    "/etc/kelpos",
    "/etc/wpa_supplicant",
    "/sys/class/leds",
)
KINDS = ("exact", "prefix", "glob", "default")
_staging = itertools.count()


def _is_tmpfs(path):
    # os.statvfs hides the file system type; /proc/self/mountinfo has it.
    best = ("", "")
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as info:
        for line in info:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            fstype = fields[fields.index("-") + 1]
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best[0]):
                best = (point, fstype)
    return best[1] == "tmpfs"


def sandbox_problem():
    """Empty when running inside scripts/sandbox, otherwise why not."""
    fakes = os.environ.get("KELPOS_FAKES", "")
    if not fakes or not os.path.isdir(fakes):
        return "KELPOS_FAKES is not set to a directory"
    try:
        host_mnt, host_uts = MARKER.read_text().split("\n")[:2]
    except (OSError, ValueError):
        return f"no sandbox marker {MARKER}"
    for kind, host in (("mnt", host_mnt), ("uts", host_uts)):
        if not host or os.readlink(f"/proc/self/ns/{kind}") == host:
            return f"not in a {kind} namespace of its own"
    for path in AGENT_DIRS:
        if not _is_tmpfs(path):
            return f"{path} is not a tmpfs"
    return ""


def in_sandbox():
    return sandbox_problem() == ""


def fakes_dir():
    fakes = os.environ.get("KELPOS_FAKES", "")
    if not fakes or not os.path.isdir(fakes):
        raise RuntimeError("KELPOS_FAKES is not set: run under scripts/sandbox")
    return Path(fakes)


def _to_bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def encode_args(args):
    """The fakes' encoding of an argument list (see tests/fakes/fake)."""
    out = bytearray(b"[")
    for i, arg in enumerate(args):
        if i:
            out += b","
        out += b'"'
        for byte in _to_bytes(arg):
            if byte in (0x22, 0x5C):
                out += b"\\" + bytes([byte])
            elif byte == 0x0A:
                out += b"\\n"
            elif byte == 0x09:
                out += b"\\t"
            elif byte < 0x20 or byte == 0x7F:
                out += b"\\u%04x" % byte
            else:
                out.append(byte)
        out += b'"'
    return bytes(out + b"]")


def script(program, args=(), out="", status=0, err="", match="exact", times=0, delay=0):
    """Adds a rule; exact beats prefix and glob, which beat default; the newest
    rule of a rank wins; `times` > 0 retires the rule after that many calls;
    `delay` > 0 makes the fake wait that many seconds before it answers."""
    if match not in KINDS:
        raise ValueError(f"unknown match {match!r}")
    if not 0 <= status <= 255 or times < 0 or delay < 0 or not program or "/" in program:
        raise ValueError("bad rule")
    directory = fakes_dir() / "rules" / program
    directory.mkdir(parents=True, exist_ok=True)
    staging = directory / f".new-{os.getpid()}-{next(_staging)}"
    staging.mkdir()
    if match in ("exact", "prefix"):
        (staging / "args").write_bytes(encode_args(args) + b"\n")
    elif match == "glob":
        patterns = [_to_bytes(p) for p in args]
        if any(b"\n" in p for p in patterns):
            raise ValueError("glob pattern with a line break")
        (staging / "args").write_bytes(b"".join(p + b"\n" for p in patterns))
    if out:
        (staging / "stdout").write_bytes(_to_bytes(out))
    if err:
        (staging / "stderr").write_bytes(_to_bytes(err))
    (staging / "status").write_text(f"{status}\n")
    if times:
        (staging / "times").write_text(f"{times}\n")
    if delay:
        (staging / "delay").write_text(f"{delay}\n")
    taken = [int(p.name[:10]) for p in directory.iterdir() if p.name[:10].isdigit()]
    seq = max(taken, default=0) + 1
    while True:
        try:
            staging.rename(directory / f"{seq:010d}.{match}")
            return
        except OSError:
            seq += 1


def script_default(program, out="", status=0, err=""):
    script(program, out=out, status=status, err=err, match="default")


def reset_fakes():
    """Removes every rule and empties the call log."""
    fakes = fakes_dir()
    shutil.rmtree(fakes / "rules", ignore_errors=True)
    (fakes / "calls.log").write_bytes(b"")


def all_calls():
    """Every logged call, oldest first, as [program, arg, ...]."""
    log = fakes_dir() / "calls.log"
    if not log.exists():
        return []
    text = log.read_bytes().decode("utf-8", "surrogateescape")
    return [json.loads(line) for line in text.splitlines()]


def calls(program):
    """The argument lists of each call of `program`, oldest first."""
    return [call[1:] for call in all_calls() if call[0] == program]
