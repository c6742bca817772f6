"""The simulator's signed APT repository under /repo/, read as apt reads it: InRelease verified
with gpgv against the served key, the indexes it names, the pool files they name."""

import gzip
import hashlib
import itertools
import json
import pathlib
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "cloudsim"
sys.path.insert(0, str(TOOLS))
import cloudsim  # noqa: E402
import repo  # noqa: E402

from test_cloudsim import api, https  # noqa: E402


def make_deb(directory, version, arch, name="kelpos-manager"):
    tree = directory / f"{name}-{version}-{arch}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: {version}\nArchitecture: {arch}\n"
        "Maintainer: test <test@example.invalid>\nDescription: test package\n")
    deb = directory / f"{name}_{version}_{arch}.deb"
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(tree), str(deb)], check=True,
                   capture_output=True)
    return deb


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    d = tmp_path_factory.mktemp("debs")
    return {(v, a): make_deb(d, v, a) for v in ("1.0", "1.1~beta") for a in repo.ARCHITECTURES}


@pytest.fixture
def sim(tmp_path):
    with cloudsim.CloudSim(str(tmp_path / "state"), control_port=0) as s:
        yield s


def get(sim, rel):
    status, _, body = api(sim, "GET", cloudsim.REPO_PATH + rel)
    assert status == 200, rel
    return body


def verified_release(sim, suite, tmp_path):
    """The suite's Release text from InRelease, once gpgv accepted it with the served key."""
    key = tmp_path / "served-key.gpg"
    key.write_bytes(get(sim, "key.gpg"))
    signed = tmp_path / "InRelease"
    signed.write_bytes(get(sim, f"dists/{suite}/InRelease"))
    out = tmp_path / "Release"
    subprocess.run(["gpgv", "--keyring", str(key), "--output", str(out), str(signed)], check=True,
                   capture_output=True)
    return out.read_text()


def stanzas(text):
    return [dict(line.split(": ", 1) for line in block.splitlines() if ": " in line and
                 not line.startswith(" ")) for block in text.strip().split("\n\n") if block]


def release_hashes(release):
    lines = release.split("SHA256:\n", 1)[1].splitlines()
    entries = [line.split() for line in itertools.takewhile(lambda x: x.startswith(" "), lines)]
    return {name: (digest, int(size)) for digest, size, name in entries}


def packages(sim, suite, arch, release, component="main"):
    """The suite's Packages for one architecture, fetched by hash as apt does, checked against
    the Release's SHA256."""
    digest, size = release_hashes(release)[f"{component}/binary-{arch}/Packages.gz"]
    body = get(sim, f"dists/{suite}/{component}/binary-{arch}/by-hash/SHA256/{digest}")
    assert (hashlib.sha256(body).hexdigest(), len(body)) == (digest, size)
    return stanzas(gzip.decompress(body).decode())


def test_published_packages_are_signed_indexed_and_served(sim, debs, tmp_path):
    for arch in repo.ARCHITECTURES:
        sim.publish_package("stable", str(debs["1.0", arch]))
    sim.publish_package("beta", str(debs["1.1~beta", "arm64"]))
    assert get(sim, "key.gpg") == pathlib.Path(sim.repo_key_file).read_bytes()
    assert sim.info()["repository"] == sim.repository_url == f"{sim.api_base}/repo/"

    release = verified_release(sim, "stable", tmp_path)
    fields = stanzas(release)[0]
    assert {k: fields[k] for k in ("Suite", "Codename", "Components", "Architectures",
                                   "Acquire-By-Hash")} == {
        "Suite": "stable", "Codename": "stable", "Components": "main rpi-armv6",
        "Architectures": "amd64 arm64 armhf", "Acquire-By-Hash": "yes"}
    for arch in repo.ARCHITECTURES:
        [entry] = packages(sim, "stable", arch, release)
        assert (entry["Package"], entry["Version"], entry["Architecture"]) == (
            "kelpos-manager", "1.0", arch)
        assert entry["Filename"] == f"pool/main/k/kelpos-manager/kelpos-manager_1.0_{arch}.deb"
        assert entry["SHA256"] == hashlib.sha256(get(sim, entry["Filename"])).hexdigest()
    # the detached signature verifies the same Release
    (tmp_path / "Release.gpg").write_bytes(get(sim, "dists/stable/Release.gpg"))
    (tmp_path / "Release.plain").write_bytes(get(sim, "dists/stable/Release"))
    subprocess.run(["gpgv", "--keyring", str(tmp_path / "served-key.gpg"),
                    str(tmp_path / "Release.gpg"), str(tmp_path / "Release.plain")], check=True,
                   capture_output=True)

    beta = verified_release(sim, "beta", tmp_path)
    assert [e["Version"] for e in packages(sim, "beta", "arm64", beta)] == ["1.1~beta"]
    assert packages(sim, "beta", "amd64", beta) == []
    # a later version joins the suite beside the earlier one, which stays installable
    sim.publish_package("stable", str(debs["1.1~beta", "amd64"]))
    release = verified_release(sim, "stable", tmp_path)
    assert sorted(e["Version"] for e in packages(sim, "stable", "amd64", release)) == [
        "1.0", "1.1~beta"]
    # what was served is counted
    served = [r for r in sim.requests("repo") if r["path"].endswith("kelpos-manager_1.0_armhf.deb")]
    assert served and served[0]["sent"] == debs["1.0", "armhf"].stat().st_size
    assert sim.repo_bytes() >= sum(r["sent"] for r in served)


def test_the_armv6_build_has_a_component_of_its_own(sim, debs, tmp_path):
    """Raspberry Pi OS's armhf (ARMv6) and Debian's (ARMv7) share the architecture's name: a
    board's source picks one by naming its component, and each component lists only its own."""
    static = make_deb(tmp_path, "1.0+armv6", "armhf")
    sim.publish_package("stable", str(debs["1.0", "armhf"]))
    repo.publish(sim.repo_dir, "stable", [str(static)], sim.repo_keys[1], "rpi-armv6")
    release = verified_release(sim, "stable", tmp_path)
    for component, version in (("main", "1.0"), ("rpi-armv6", "1.0+armv6")):
        [entry] = packages(sim, "stable", "armhf", release, component)
        assert entry["Version"] == version
        assert entry["Filename"] == (
            f"pool/{component}/k/kelpos-manager/kelpos-manager_{version}_armhf.deb")
        assert entry["SHA256"] == hashlib.sha256(get(sim, entry["Filename"])).hexdigest()
        assert packages(sim, "stable", "arm64", release, component) == []
    # a later publication to main keeps the other component's packages
    sim.publish_package("stable", str(debs["1.1~beta", "armhf"]))
    release = verified_release(sim, "stable", tmp_path)
    assert [e["Version"] for e in packages(sim, "stable", "armhf", release, "rpi-armv6")] == [
        "1.0+armv6"]
    with pytest.raises(repo.RepoError):
        repo.publish(sim.repo_dir, "stable", [str(static)], sim.repo_keys[1], "contrib")


def test_a_corrupted_signature_fails_verification(sim, debs, tmp_path):
    sim.publish_package("stable", str(debs["1.0", "amd64"]))
    sim.publish_package("beta", str(debs["1.0", "amd64"]))
    sim.corrupt_repository("stable")
    with pytest.raises(subprocess.CalledProcessError) as failed:
        verified_release(sim, "stable", tmp_path)
    assert b"No public key" in failed.value.stderr or b"BAD" in failed.value.stderr
    (tmp_path / "Release.gpg").write_bytes(get(sim, "dists/stable/Release.gpg"))
    (tmp_path / "Release.plain").write_bytes(get(sim, "dists/stable/Release"))
    assert subprocess.run(["gpgv", "--keyring", str(tmp_path / "served-key.gpg"),
                           str(tmp_path / "Release.gpg"), str(tmp_path / "Release.plain")],
                          capture_output=True).returncode != 0
    # the other suite and the served key are untouched
    assert "Suite: beta" in verified_release(sim, "beta", tmp_path)


def test_only_the_repository_files_are_served_and_bad_packages_are_refused(sim, debs, tmp_path):
    sim.publish_package("stable", str(debs["1.0", "amd64"]))
    for rel in (".lock", "../repo-key.secret.gpg", "%2e%2e/ca.key", "dists/stable", "dists//stable/",
                "pool/main/k/kelpos-manager/missing.deb"):
        assert api(sim, "GET", cloudsim.REPO_PATH + rel)[0] == 404, rel
    (tmp_path / "bad").mkdir()
    cases = [(str(debs["1.0", "amd64"]), "unstable", "suite 'unstable' is not one of stable, beta"),
             (str(make_deb(tmp_path / "bad", "1.0", "i386")), "stable", "Architecture 'i386'"),
             (str(tmp_path / "none.deb"), "stable", "dpkg-deb")]
    for deb, suite, message in cases:
        status, reply = control(sim, "/repo/publish", {"suite": suite, "deb": deb})
        assert status == 400 and message in reply["error"], (deb, reply)
    assert control(sim, "/repo/corrupt", {"suite": "beta"})[0] == 400  # nothing to sign there


def control(sim, path, data):
    request = urllib.request.Request(sim.control_url + path, method="POST",
                                     data=json.dumps(data).encode())
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_command_line_serves_and_publishes_packages(tmp_path, debs):
    serve = subprocess.Popen([sys.executable, str(TOOLS / "cloudsim.py"), "serve", "--port", "0",
                              "--pubnub-port", "0", "--control-port", "0", "--state",
                              str(tmp_path), "--repository", str(tmp_path / "repo"),
                              "--stable", str(debs["1.0", "amd64"])],
                             stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        while not (line := serve.stdout.readline()).startswith("repository ="):
            lines.append(line)
        info = dict(line.strip().split(": ", 1) for line in lines if ": " in line)
        assert line.strip() == f"repository = {info['repository']}"
        subprocess.run([sys.executable, str(TOOLS / "cloudsim.py"), "publish-package", "--suite",
                        "beta", str(debs["1.1~beta", "amd64"]), "--control", info["control"]],
                       check=True, capture_output=True)
        port = int(info["repository"].split(":")[2].split("/")[0])
        for suite, version in (("stable", "1.0"), ("beta", "1.1~beta")):
            status, _, body = https(info["ca"], port, "GET", f"/repo/dists/{suite}/InRelease")
            assert status == 200 and f"Suite: {suite}" in body.decode()
            assert (tmp_path / "repo" / repo.pool_path("kelpos-manager", version, "amd64")).is_file()
    finally:
        serve.terminate()
    assert serve.wait(timeout=5) == 0
