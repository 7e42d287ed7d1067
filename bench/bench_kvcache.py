"""Redis quote store: history of 1,000 bars and one snapshot, read from a local redis-server.

The reference is a plain redis-py client and the natural Python reader over it; both sides talk to
the same server on the loopback interface, so the round trip and the JSON decoding set the floor.
"""

import shutil
import socket
import subprocess
import sys
import tempfile
import time

import redis
import simplejson
from common import best_us, report

from valtrix.nimbra.mod.mod_quant_data.kvcache import KvCache

CODE = "000001.SZ"
BARS = 1_000
LADDERS = [("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"), ("bid_vols", "bid_vol")]


def start_server(workdir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(
        ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "",
         "--appendonly", "no", "--dir", workdir, "--loglevel", "warning"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )  # fmt: skip
    client = redis.Redis(host="127.0.0.1", port=port)
    deadline = time.monotonic() + 10
    while True:
        try:
            client.ping()
            return proc, port, client
        except redis.exceptions.ConnectionError:
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                sys.exit("redis-server did not start")
            time.sleep(0.02)


def bar(i):
    return {
        "datetime": 20240102093100 + i,
        "open": 10.0 + i * 0.01,
        "high": 10.1 + i * 0.01,
        "low": 9.9 + i * 0.01,
        "close": 10.05 + i * 0.01,
        "volume": 12_300 + i,
        "total_turnover": 123_456.5 + i,
        "num_trades": 57,
    }


SNAPSHOT = {
    "market_code": CODE,
    "datetime": "2024-01-02 10:00:03",
    "open_price": 10.0,
    "close_price": 0.0,
    "high_price": 10.2,
    "low_price": 9.95,
    "total_turnover": 12_345_678.5,
    "volume": 1_234_500,
    "prev_close": 9.98,
    "ask": [10.01, 10.02, 10.03, 10.04, 10.05, 10.06, 10.07, 10.08, 10.09, 10.1],
    "ask_vol": [100, 200, 300, 400, 500, 600, 700, 800, 900, 1000],
    "bid": [10.0, 9.99, 9.98, 9.97, 9.96, 9.95, 9.94, 9.93, 9.92, 9.91],
    "bid_vol": [150, 250, 350, 450, 550, 650, 750, 850, 950, 1050],
    "high_limited": 10.98,
    "last_price": 10.0,
    "low_limited": 8.98,
    "open_interest": 0,
    "prev_settlement": 0.0,
    "iopv": 0.0,
    "trading_phase_code": "T0",
}


def main():
    if shutil.which("redis-server") is None:
        sys.exit("redis-server is not installed")
    with tempfile.TemporaryDirectory() as workdir:
        proc, port, writer = start_server(workdir)
        try:
            run(port, writer)
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def run(port, writer):
    writer.rpush(CODE, *[simplejson.dumps(bar(i)) for i in range(BARS)])
    writer.set("snapshot:" + CODE, simplejson.dumps(SNAPSHOT))
    url = f"redis://127.0.0.1:{port}/0"
    cache = KvCache(url)
    plain = redis.Redis.from_url(url)
    # simplejson takes the reply bytes directly and is a little faster here than the stdlib json
    loads = simplejson.loads

    def py_history(code, count):
        return [loads(v) for v in plain.lrange(code, -count, -1)]

    def py_snapshot(code):
        raw = plain.get("snapshot:" + code)
        if raw is None:
            return None
        snapshot = loads(raw)
        for plural, singular in LADDERS:
            if plural not in snapshot:
                snapshot[plural] = snapshot.get(singular, [])
        return snapshot

    assert cache.history(CODE, BARS) == py_history(CODE, BARS) == [bar(i) for i in range(BARS)]
    assert cache.get_snapshot(CODE) == py_snapshot(CODE)

    ours, ref = alternating(lambda: cache.history(CODE, BARS), lambda: py_history(CODE, BARS), 20)
    report(f"kvcache history ({BARS:,} bars of 8 fields, LRANGE on loopback)", ours, ref)

    ours, ref = alternating(lambda: cache.get_snapshot(CODE), lambda: py_snapshot(CODE), 500)
    report(
        "kvcache get_snapshot (one 20-key tick with 10-level ladders, GET on loopback)", ours, ref
    )


def alternating(ours, reference, number, rounds=15):
    """Best times of both sides, measured in alternating rounds so that both see the same load."""
    best_ours = best_ref = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, best_us(ours, repeat=1, number=number))
        best_ref = min(best_ref, best_us(reference, repeat=1, number=number))
    return best_ours, best_ref


if __name__ == "__main__":
    main()
