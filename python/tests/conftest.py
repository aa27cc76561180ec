"""Fixtures of the Python package's tests: the library (ZAVAPI_LIBRARY),
zavsim (ZAVSIM) serving a generated disk inside the private network, and
that disk's bytes. Run through ctest, which sets the variables, inside
scripts/private_network.sh.

They test the package in the source tree, or with ZAVAPI_TEST_INSTALLED=1
the one installed in the running Python (tests/sdk/python_sdk.sh installs
it into a fresh virtual environment)."""
import os
import socket
import subprocess
import sys
import tempfile
import time

import pytest

INSTALLED = os.environ.get("ZAVAPI_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

SEED = 20261223
DISK_MIB = 64


def _only_loopback():
    # The interfaces of this process's network namespace.
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def pytest_sessionstart(session):
    # Opening the link broadcasts: never outside a network of loopback alone.
    if not _only_loopback():
        pytest.exit("refusing to run: the network has interfaces other than loopback; "
                    "run inside scripts/private_network.sh", returncode=1)


@pytest.fixture(scope="session")
def work_dir():
    with tempfile.TemporaryDirectory(prefix="zavapi-py.") as d:
        yield d


@pytest.fixture(scope="session")
def disk(work_dir):
    """The bytes of the disk that the simulated unit serves."""
    image = os.path.join(work_dir, "disk.img")
    subprocess.run([os.environ["ZAVSIM"], "--size", f"{DISK_MIB}M", "--pattern-seed", str(SEED),
                    "--write-image", image], check=True, timeout=60)
    with open(image, "rb") as f:
        data = f.read()
    os.unlink(image)
    return data


@pytest.fixture(scope="session")
def unit(work_dir, disk):
    """zavsim with one unit at 127.0.0.5 serving DISK, paced so that a read
    of the whole disk takes about 2 s (time to cancel it)."""
    ready = os.path.join(work_dir, "ready")
    log = open(os.path.join(work_dir, "sim.log"), "wb")
    sim = subprocess.Popen([os.environ["ZAVSIM"], "--size", f"{DISK_MIB}M", "--pattern-seed", str(SEED),
                            "--text1", "PY-UNIT", "--rate", "30000", "--log", "--ready-file", ready],
                           stderr=log)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            assert sim.poll() is None, "zavsim ended before it was ready"
            assert time.monotonic() < deadline, "zavsim not ready within 10 s"
            time.sleep(0.05)
        yield sim
    finally:
        sim.terminate()
        try:
            sim.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        log.close()
