#!/usr/bin/python3
"""The agent's signed APT repository: packages kept under pool/, indexes made by apt-ftparchive,
dists/<suite>/InRelease, Release and Release.gpg signed with gpg, the public key at key.gpg.
Used by `scripts/build repo` and by the cloud simulator.

    repo.py publish --dir DIR --suite stable|beta [--component main|rpi-armv6] --key KEY FILE.deb...

KEY is a GNUPGHOME holding one secret key, or a file of one exported secret key."""

import argparse
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile

SUITES = ("stable", "beta")
# rpi-armv6: the static build for Raspberry Pi OS 32-bit, whose armhf is ARMv6; an ARMv6 board's
# source names it instead of main, where armhf is Debian's ARMv7 build
COMPONENTS = ("main", "rpi-armv6")
ARCHITECTURES = ("amd64", "arm64", "armhf")
ORIGIN = "Tavrik"
LABEL = "kelpos-manager"
KEY_FILE = "key.gpg"
# what a package's fields may hold before they name a file in the pool
NAME = re.compile(r"[a-z0-9][a-z0-9+.-]*")
VERSION = re.compile(r"(?:[0-9]+:)?[A-Za-z0-9.+~-]+")


class RepoError(ValueError):
    pass


def _run(args, **kw):
    done = subprocess.run(args, capture_output=True, **kw)
    if done.returncode != 0:
        err = done.stderr.decode(errors="replace") if isinstance(done.stderr, bytes) else done.stderr
        raise RepoError(f"{args[0]} {args[1] if len(args) > 1 else ''} failed: {err.strip()}")
    return done.stdout


def save(path, data, mode=0o644):
    """Whole file or nothing, also after a power cut: a temporary file beside it, renamed."""
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise
    directory = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


# --- keys --------------------------------------------------------------------

def gpg(home, *args, data=None):
    return _run(["gpg", "--homedir", home, "--batch", "--quiet", "--no-tty", *args], input=data)


def generate_key(home, name):
    """A new Ed25519 signing key without passphrase in the GNUPGHOME `home`; its fingerprint."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    gpg(home, "--passphrase", "", "--quick-generate-key", name, "ed25519", "sign", "never")
    return fingerprint(home)


def fingerprint(home):
    lines = gpg(home, "--with-colons", "--list-secret-keys").decode().splitlines()
    found = [line.split(":")[9] for i, line in enumerate(lines)
             if line.startswith("fpr:") and i > 0 and lines[i - 1].startswith("sec:")]
    if len(found) != 1:
        raise RepoError(f"{home} holds {len(found)} secret keys, not one")
    return found[0]


@contextlib.contextmanager
def signing_home(key):
    """The GNUPGHOME to sign with: `key` itself when a directory, else a temporary one with the
    key file imported (removed afterwards)."""
    if os.path.isdir(key):
        yield key
        return
    if not os.path.isfile(key):
        raise RepoError(f"{key} is neither a GNUPGHOME nor a key file")
    home = tempfile.mkdtemp(prefix="kelpos-repo-gpg-")
    try:
        gpg(home, "--import", key)
        yield home
    finally:
        remove_gpg_home(home)


def remove_gpg_home(home):
    """Stops the agent gpg started for the home, then removes it."""
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    shutil.rmtree(home, ignore_errors=True)


# --- the repository -------------------------------------------------------------

def package_fields(deb):
    out = _run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"], text=True)
    fields = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    name, version, arch = (fields.get(k, "") for k in ("Package", "Version", "Architecture"))
    if not NAME.fullmatch(name) or not VERSION.fullmatch(version) or arch not in ARCHITECTURES:
        raise RepoError(f"{deb}: not a package of {', '.join(ARCHITECTURES)} "
                        f"(Package {name!r}, Version {version!r}, Architecture {arch!r})")
    return name, version, arch


def pool_path(name, version, arch, component="main"):
    """Where Debian's archives keep a package: pool/<component>/<first letter>/<name>/<file>."""
    return f"pool/{component}/{name[0]}/{name}/{name}_{version.split(':', 1)[-1]}_{arch}.deb"


def suite_files(root, suite, component):
    """The pool files a suite's indexes of the component list now."""
    found = set()
    for arch in ARCHITECTURES:
        packages = os.path.join(root, "dists", suite, component, f"binary-{arch}", "Packages")
        with contextlib.suppress(FileNotFoundError), open(packages) as f:
            found.update(line.split(":", 1)[1].strip() for line in f if line.startswith("Filename:"))
    return found


@contextlib.contextmanager
def locked(root):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def publish(root, suite, debs, key, component="main"):
    """Adds the packages to the pool and to the suite's component (which keeps its earlier
    versions, so that any of them can be installed again), then remakes and signs the suite's
    indexes."""
    if suite not in SUITES:
        raise RepoError(f"suite {suite!r} is not one of {', '.join(SUITES)}")
    if component not in COMPONENTS:
        raise RepoError(f"component {component!r} is not one of {', '.join(COMPONENTS)}")
    with locked(root):
        files = {c: suite_files(root, suite, c) for c in COMPONENTS}
        for deb in debs:
            rel = pool_path(*package_fields(deb), component)
            target = os.path.join(root, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(deb, "rb") as f:
                save(target, f.read())
            files[component].add(rel)
        _index(root, suite, files)
        with signing_home(key) as home:
            _sign(root, suite, home)


def resign(root, suite, key):
    """Signs the suite's Release again with another key (a signature clients must refuse)."""
    with locked(root), signing_home(key) as home:
        _sign(root, suite, home, export=False)


def _index(root, suite, files):
    """files: the pool files of each component."""
    dist = os.path.join(root, "dists", suite)
    for component in COMPONENTS:
        for arch in ARCHITECTURES:
            os.makedirs(os.path.join(dist, component, f"binary-{arch}"), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kelpos-repo-") as tmp:
        for component in COMPONENTS:
            with open(os.path.join(tmp, f"files-{component}"), "w") as f:
                f.write("".join(p + "\n" for p in sorted(files[component])))
        listing = os.path.join(tmp, "files-$(SECTION)")
        config = os.path.join(tmp, "generate.conf")
        with open(config, "w") as f:
            f.write(f'Dir {{ ArchiveDir "."; CacheDir "{tmp}"; }};\n'
                    'Default { Packages::Compress ". gzip xz"; };\n'
                    f'Tree "dists/{suite}" {{ Sections "{" ".join(COMPONENTS)}"; '
                    f'Architectures "{" ".join(ARCHITECTURES)}"; FileList "{listing}"; }};\n')
        _run(["apt-ftparchive", "-q", "-o", "APT::FTPArchive::Contents=false", "generate", config],
             cwd=root)
    # By hash: a client holding the previous Release still finds the indexes it names.
    release = _run(["apt-ftparchive", "-o", "APT::FTPArchive::DoByHash=1",
                    *(f"-o=APT::FTPArchive::Release::{k}={v}" for k, v in (
                        ("Origin", ORIGIN), ("Label", LABEL), ("Suite", suite),
                        ("Codename", suite), ("Components", " ".join(COMPONENTS)),
                        ("Architectures", " ".join(ARCHITECTURES)), ("Acquire-By-Hash", "yes"))),
                    "release", f"dists/{suite}"], cwd=root)
    save(os.path.join(dist, "Release"), release)


def _sign(root, suite, home, export=True):
    dist = os.path.join(root, "dists", suite)
    release = os.path.join(dist, "Release")
    fpr = fingerprint(home)
    detached = gpg(home, "--local-user", fpr, "--armor", "--detach-sign", "-o", "-", release)
    inline = gpg(home, "--local-user", fpr, "--clearsign", "-o", "-", release)
    save(os.path.join(dist, "Release.gpg"), detached)
    if export:
        save(os.path.join(root, KEY_FILE), gpg(home, "--export", fpr))
    # last: what a client reads first
    save(os.path.join(dist, "InRelease"), inline)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="repo.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    pub = commands.add_parser("publish", help="add packages to a suite and sign it")
    pub.add_argument("--dir", required=True)
    pub.add_argument("--suite", required=True, choices=SUITES)
    pub.add_argument("--component", default="main", choices=COMPONENTS)
    pub.add_argument("--key", required=True, help="GNUPGHOME or secret key file")
    pub.add_argument("debs", nargs="+")
    args = parser.parse_args(argv)
    try:
        publish(args.dir, args.suite, args.debs, args.key, args.component)
    except (RepoError, OSError) as e:
        print(f"repo.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
