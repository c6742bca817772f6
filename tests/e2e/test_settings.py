""""deploy-system-settings" under real systemd: the real hostname program renames the container,
/etc/hostname follows, and the next report carries the new device name."""

import json

import pytest

from conftest import CONFIG, job_report

ACTION = "deploy-system-settings"
NEW_NAME = "e2e-renamed-7"


def kernel_name(box):
    # read inside the container's UTS namespace, not through /proc from the host
    return box.run("hostname").stdout.strip()


def result_of(box, sim, action_id):
    """The published outcome, and the status report sent just before it (it carries no job)."""
    _, message = job_report(box, sim, ACTION, action_id)
    job = message["API_DEVICE_ACTION_JOBS"][f"{ACTION}/{action_id}"]
    report = sim.requests("newdevice")[-1]["json"]
    return report, (job["API_PROJECT_ACTION_STATUS"], job["API_PROJECT_ACTION_HTTP_CODE"],
                    job["API_PROJECT_ACTION_PROGRESS"], job["API_PROJECT_ACTION_MESSAGE"])


def reported_name(box, sim, action_id):
    box.post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "ping"})
    report, message = job_report(box, sim, "ping", action_id)
    assert report["API_DEVICE_NAME"] == message["API_DEVICE_NAME"]
    return report["API_DEVICE_NAME"]


@pytest.fixture
def named(actions):
    """The container's host name and /etc/hostname as they were, given back afterwards: the
    other tests expect the machine's name."""
    etc = actions.path("/etc/hostname")
    saved = (kernel_name(actions), etc.read_text() if etc.exists() else None)
    yield saved
    actions.run("hostname", saved[0])
    if saved[1] is None:
        actions.remove("/etc/hostname")
    else:
        actions.write("/etc/hostname", saved[1])


def test_deployment_renames_the_device(actions, sim, named):
    assert actions.post_job({"API_PROJECT_ACTION_ID": 31, "API_PROJECT_ACTION": ACTION,
                             "API_DEVICE_NAME": NEW_NAME})[0] == 200
    report, outcome = result_of(actions, sim, 31)
    assert outcome == ("DEPLOYING", 200, {"RESULT": "SUCCESS"}, "Deploy Settings: applied")
    assert kernel_name(actions) == NEW_NAME
    assert actions.path("/etc/hostname").read_text() == NEW_NAME + "\n"
    assert report["API_DEVICE_NAME"] == NEW_NAME
    assert json.loads(actions.path(CONFIG).read_text())["API_DEVICE_NAME"] == NEW_NAME
    assert reported_name(actions, sim, 32) == NEW_NAME


def test_refused_name_changes_nothing(actions, sim, named):
    name, etc = named
    actions.post_job({"API_PROJECT_ACTION_ID": 33, "API_PROJECT_ACTION": ACTION,
                      "API_DEVICE_NAME": "-b e2e"})
    _, outcome = result_of(actions, sim, 33)
    assert outcome == ("ERRORS", 500, {"RESULT": "FAILED"},
                       "Deploy Settings: failed: Hostname '-b e2e' is not a valid host name")
    assert kernel_name(actions) == name
    assert (actions.path("/etc/hostname").read_text() if etc is not None else None) == etc
    assert reported_name(actions, sim, 34) == name
