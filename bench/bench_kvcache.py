"""Redis quote store: history of 100 and 1,000 bars and one snapshot, read from a local redis-server.

Both sides talk to the same server on the loopback interface through redis-py clients with the same
reply parser: hiredis where it is installed (what redis-py picks by itself), and redis-py's own
Python parser for the lines marked so. The references are the natural readers over a plain client:
one `simplejson.loads` per element (the documented steps), and readers that parse the joined reply
once, with simplejson (whose results ours must equal) and with the stdlib `json` (whose decoder is
faster than simplejson's on these bars, and whose results can differ: it takes NaN, for one). The
reply itself is the floor: the history lines print the plain client's LRANGE of the same bars with
no decoding, and for scale one `simplejson.loads` of the joined reply already in memory; the snapshot
line prints the PING round trip.
"""

import json
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import redis
import simplejson
from common import amount, median_interleaved_us, report
from redis.connection import _RESP2Parser
from redis.utils import HIREDIS_AVAILABLE

from valtrix.nimbra.mod.mod_quant_data.kvcache import KvCache, Redis

CODE = "000001.SZ"
SIZES = (100, 1_000)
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
    writer.rpush(CODE, *[simplejson.dumps(bar(i)) for i in range(max(SIZES))])
    writer.set("snapshot:" + CODE, simplejson.dumps(SNAPSHOT))
    url = f"redis://127.0.0.1:{port}/0"
    parsers = [("plain parser", _RESP2Parser)]
    if HIREDIS_AVAILABLE:
        parsers.insert(0, ("hiredis", None))
    else:
        print("hiredis is not installed: only redis-py's plain reply parser is timed")
    for label, parser_class in parsers:
        # No read limit on either side: redis-py's default of a few seconds runs out under callgrind
        # on a busy machine, and a benchmark ends with its figures however slow the machine is.
        extra = {"socket_timeout": None}
        if parser_class is not None:
            extra["parser_class"] = parser_class
        cache = KvCache(url)
        cache._redis = Redis.from_url(url, **extra)
        plain = redis.Redis.from_url(url, **extra)
        for n in SIZES:
            run_history(cache, plain, n, label)
        run_snapshot(cache, plain, label)


def run_history(cache, plain, n, label):
    loads = simplejson.loads

    def per_element():
        return [loads(v) for v in plain.lrange(CODE, -n, -1)]

    def parse_once():
        return loads(b"[" + b",".join(plain.lrange(CODE, -n, -1)) + b"]")

    def parse_once_stdlib():
        return json.loads(b"[" + b",".join(plain.lrange(CODE, -n, -1)) + b"]")

    def ours():
        return cache.history(CODE, n)

    expected = [bar(i) for i in range(max(SIZES) - n, max(SIZES))]
    assert ours() == per_element() == parse_once() == parse_once_stdlib() == expected
    joined = b"[" + b",".join(plain.lrange(CODE, -n, -1)) + b"]"
    t_ours, t_each, t_once, t_stdlib, t_fetch, t_loads = median_interleaved_us(
        [
            ours,
            per_element,
            parse_once,
            parse_once_stdlib,
            lambda: plain.lrange(CODE, -n, -1),
            lambda: loads(joined),
        ],
        rounds=15,
        number=max(1, 20_000 // n),
    )
    floor = (
        f"floor: the LRANGE alone {amount(t_fetch, 0)} (one simplejson loads {amount(t_loads, 0)})"
    )
    work = f"{n:,} bars of 8 fields, LRANGE on loopback, {label}"
    report(f"kvcache history ({work}) vs simplejson per element", t_ours, t_each, floor)
    report(f"kvcache history ({work}) vs simplejson parse-once", t_ours, t_once, floor)
    report(f"kvcache history ({work}) vs stdlib json parse-once", t_ours, t_stdlib, floor)


def run_snapshot(cache, plain, label):
    loads = simplejson.loads

    def reference():
        raw = plain.get("snapshot:" + CODE)
        if raw is None:
            return None
        snapshot = loads(raw)
        for plural, singular in LADDERS:
            if plural not in snapshot:
                snapshot[plural] = snapshot.get(singular, [])
        return snapshot

    def ours():
        return cache.get_snapshot(CODE)

    assert ours() == reference()
    t_ours, t_ref, t_ping = median_interleaved_us([ours, reference, plain.ping], number=500)
    report(
        f"kvcache get_snapshot (one 20-key tick with 10-level ladders, GET on loopback, {label})",
        t_ours,
        t_ref,
        f"floor: the PING round trip {amount(t_ping, 0)}",
    )


if __name__ == "__main__":
    main()
