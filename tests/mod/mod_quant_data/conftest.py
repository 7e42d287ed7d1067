"""A real Redis server for the quote-store tests: started on a free loopback port, no persistence."""

import shutil
import socket
import subprocess
import time

import pytest
import redis


class RedisServer:
    """One redis-server process of our own, stopped by its pid."""

    def __init__(self, workdir):
        exe = shutil.which("redis-server")
        if exe is None:
            pytest.fail("redis-server is not installed (apt-get install redis-server)")
        self.workdir = workdir
        self.proc = None
        for _ in range(5):
            self.port = _free_port()
            self.proc = subprocess.Popen(
                [
                    exe,
                    "--bind", "127.0.0.1",
                    "--port", str(self.port),
                    "--save", "",
                    "--appendonly", "no",
                    "--dir", str(workdir),
                    "--daemonize", "no",
                    "--protected-mode", "yes",
                    "--loglevel", "warning",
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )  # fmt: skip
            if self._wait_for_ping():
                return
            self.stop()
        pytest.fail("redis-server did not answer PING")

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def client(self):
        return redis.Redis(host="127.0.0.1", port=self.port, db=0)

    def _wait_for_ping(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:  # exited: port taken, bad option, ...
                return False
            try:
                with self.client() as probe:
                    if probe.ping():
                        return True
            except redis.exceptions.ConnectionError:
                time.sleep(0.02)
        return False

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """The shared server of the session."""
    server = RedisServer(tmp_path_factory.mktemp("redis"))
    yield server
    server.stop()


@pytest.fixture
def own_redis_server(tmp_path):
    """A server of this test alone, for tests that stop it."""
    server = RedisServer(tmp_path)
    yield server
    server.stop()


@pytest.fixture
def writer(redis_server):
    """A plain client on an emptied database: the test's stand-in for the outside writers."""
    client = redis_server.client()
    client.flushall()
    yield client
    client.close()
