"""Web client: queued posts to a local HTTP server, and key conversion / NaN cleaning of a payload.

The reference is a plain-Python client doing the same work (worker thread with its
own loop, one aiohttp session, the same connector and time-out settings, the same batch-end rule).
Queued posts are bounded by aiohttp and the server: a new connection per post (force_close).
One-off posts (async_post) run against a stand-in aiohttp that answers at once, so that the line
measures the coroutine itself: a JSON answer, an answer that is not JSON, a refused connection.
"""

import asyncio
import functools
import gc
import json
import math
import queue
import subprocess
import sys
import threading
import types
from urllib.parse import urlsplit

import aiohttp
import logbook
import numpy as np
import requests
from common import median_interleaved_us, report

from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient

POSTS = 1000
ROUNDS = 5
RECORDS = 10_000
# The local server answers a stats read at once; the limit only ends a run whose server has hung.
STATS_WAIT = 300

SERVER = r"""
import asyncio
from aiohttp import web

seen = {}

async def post(request):
    body = await request.json()
    seen.setdefault(request.match_info["tag"], []).append(body["i"])
    return web.json_response({"ok": True})

async def stats(request):
    return web.json_response(seen.pop(request.match_info["tag"], []))

async def main():
    app = web.Application()
    app.router.add_post("/p/{tag}", post)
    app.router.add_get("/stats/{tag}", stats)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
"""


class PyWebClient:
    """The queue worker, batch end, shutdown and the static helpers, in plain Python."""

    def __init__(self, base_url):
        self.base_url = base_url
        self._loop = None
        self._request_queue = queue.Queue()
        self._shutdown_event = threading.Event()
        self._task_completed_event = threading.Event()
        self._session = None
        self._work_thread = threading.Thread(target=self._run_event_loop, daemon=True)
        self._work_thread.start()

    def _run_event_loop(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)

        async def _process_queue():
            self._session = aiohttp.ClientSession(
                connector=aiohttp.TCPConnector(
                    limit=0, force_close=True, enable_cleanup_closed=True, use_dns_cache=True
                ),
                loop=self._loop,
                timeout=aiohttp.ClientTimeout(total=30),
            )
            while True:
                if self._shutdown_event.is_set() and self._request_queue.empty():
                    break
                try:
                    endpoint, _data, json, last_send = self._request_queue.get(timeout=1.0)
                except Exception:  # noqa: BLE001 - above all an empty wait
                    if self._shutdown_event.is_set():
                        break
                    await asyncio.sleep(1)
                    continue
                if json is None:
                    continue
                url = f"{self.base_url}{endpoint}"
                is_final = last_send and self._request_queue.empty()
                try:
                    async with self._session.post(
                        url, json=json, timeout=aiohttp.ClientTimeout(total=30)
                    ) as response:
                        if is_final:
                            await response.json()
                        else:
                            await response.release()
                except Exception as e:  # noqa: BLE001 - every failed post is logged
                    print(f"_process_queue post exception: {e}", file=sys.stderr)
                finally:
                    self._request_queue.task_done()
                    if is_final:
                        with self._request_queue.mutex:
                            if not self._request_queue._qsize():
                                self._task_completed_event.set()
                        await asyncio.sleep(0.1)
            if self._session and not self._session.closed:
                await self._session.close()

        self._loop.run_until_complete(_process_queue())

    def submit_request(self, endpoint, data=None, json=None, need_convert=False):
        self._request_queue.put((endpoint, data, json, need_convert))
        if json is not None:
            self._task_completed_event.clear()

    def no_run_quit(self):
        self._task_completed_event.set()

    def shutdown(self):
        if self._loop is None or not self._loop.is_running():
            return

        async def _async_shutdown():
            while not (self._request_queue.empty() and self._task_completed_event.is_set()):
                await asyncio.sleep(0.1)
            self._shutdown_event.set()
            if self._session and not self._session.closed:
                await self._session.close()

        asyncio.run_coroutine_threadsafe(_async_shutdown(), self._loop).result(timeout=60.0)
        self._work_thread.join(timeout=3)

    @staticmethod
    def convert_dict_keys(data, conversion_func):
        if isinstance(data, dict):
            return {
                conversion_func(k): PyWebClient.convert_dict_keys(v, conversion_func)
                for k, v in data.items()
            }
        if isinstance(data, list):
            return [PyWebClient.convert_dict_keys(item, conversion_func) for item in data]
        return data

    @staticmethod
    def snake_to_camel(name):
        first, *rest = name.split("_")
        return first + "".join(part.title() for part in rest)

    @staticmethod
    def clean_nan(obj):
        if isinstance(obj, float) and math.isnan(obj):
            return None
        if isinstance(obj, dict):
            return {k: PyWebClient.clean_nan(v) for k, v in obj.items()}
        if isinstance(obj, list):
            return [PyWebClient.clean_nan(item) for item in obj]
        return obj

    @staticmethod
    def clean_nan_np(obj):
        """The same with np.isnan, the test the client itself uses."""
        if isinstance(obj, float) and np.isnan(obj):
            return None
        if isinstance(obj, dict):
            return {k: PyWebClient.clean_nan_np(v) for k, v in obj.items()}
        if isinstance(obj, list):
            return [PyWebClient.clean_nan_np(item) for item in obj]
        return obj


def make_payload():
    """10,000 quote records as a service would send them: snake_case keys, nested levels, NaNs."""
    records = []
    for i in range(RECORDS):
        records.append(
            {
                "order_book_id": f"{i:06d}.XSHE",
                "trading_date": 20240102 + i % 20,
                "last_price": float("nan") if i % 7 == 0 else 10.0 + i * 0.01,
                "bid_prices": [10.0, 9.99, float("nan"), 9.97, 9.96],
                "ask_volumes": [100, 200, 300, 400, 500],
                "market_info": {"exchange_code": "XSHE", "board_type": "main", "limit_up": 11.0},
                "trade_flags": ["is_suspended", "has_dividend"],
            }
        )
    return {"data_list": records, "total_count": RECORDS, "request_id": "bench"}


BATCHES = {}  # batches run per tag: the timed rounds, or the counted segments under callgrind


def queued_batch(client, base, tag):
    def run():
        BATCHES[tag] = BATCHES.get(tag, 0) + 1
        for i in range(POSTS):
            client.submit_request(f"/p/{tag}", json={"i": i, "order_book_id": "000001.XSHE"},
                                  need_convert=i == POSTS - 1)  # fmt: skip
        # No fixed limit: under callgrind a batch takes many times its usual time. The wait ends
        # only with the batch, or with the worker thread's end (a batch that can never end).
        while not client._task_completed_event.wait(5):
            if not client._work_thread.is_alive():
                raise RuntimeError("batch did not end: the worker thread has ended")

    return run


def main():
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        base = f"http://127.0.0.1:{int(server.stdout.readline())}"
        ours, ref = WebClient(base), PyWebClient(base)
        for client, tag in ((ours, "ours"), (ref, "ref")):
            queued_batch(client, base, tag + "-warm")()
            requests.get(f"{base}/stats/{tag}-warm", timeout=STATS_WAIT)
        # Interleaved rounds, so that drift of the shared machine weighs on both alike.
        ours_us, ref_us = median_interleaved_us(
            [queued_batch(ours, base, "ours"), queued_batch(ref, base, "ref")], rounds=ROUNDS
        )
        for tag in ("ours", "ref"):
            got = requests.get(f"{base}/stats/{tag}", timeout=STATS_WAIT).json()
            assert got == list(range(POSTS)) * BATCHES[tag], tag  # every post arrived, in order
        report(
            f"webclient queued posts ({POSTS} JSON posts per batch to a local server; "
            "floor: aiohttp and the server, one new connection per post)",
            ours_us,
            ref_us,
        )
        for client in (ours, ref):
            client.no_run_quit()
            client.shutdown()
    finally:
        server.terminate()
        server.wait()

    bench_walks()
    bench_async_post()


def bench_walks():
    """The two walks over a 10,000-record payload, the collector on, as a caller runs them.

    The key reference memoises its key function with functools.lru_cache, the cache a competent
    Python caller would add (ours converts each distinct key once per walk); the NaN reference is
    the same walk with math.isnan. Both sides build the same new dicts and lists.

    The collector's full passes are started by whichever allocation finds enough objects promoted
    since the last one, and only the Python walks promote any (ours builds its containers untracked
    and tracks them once the result is complete). Timed back to back, a full pass that a Python walk
    made due is often started, and paid, by our walk in the next round. So the first lines start each
    round with a full collection (a function of its own in the rounds, whose time is not reported):
    our side then never pays a pass that the reference made due, and the reference pays at most its
    own. The last line of each walk is timed back to back.
    """
    payload = make_payload()
    memo_camel = functools.lru_cache(maxsize=None)(PyWebClient.snake_to_camel)

    def memo_convert(data):
        if isinstance(data, dict):
            return {memo_camel(k): memo_convert(v) for k, v in data.items()}
        if isinstance(data, list):
            return [memo_convert(item) for item in data]
        return data

    ours = WebClient.convert_dict_keys(payload, WebClient.snake_to_camel)
    assert ours == PyWebClient.convert_dict_keys(payload, PyWebClient.snake_to_camel)
    assert ours == memo_convert(payload)
    assert list(ours["dataList"][0]) == list(memo_convert(payload)["dataList"][0])
    assert ours["dataList"][0]["marketInfo"]["exchangeCode"] == "XSHE"

    def convert():
        return WebClient.convert_dict_keys(payload, WebClient.snake_to_camel)

    _, ours_us, memo_us = median_interleaved_us(
        [gc.collect, convert, lambda: memo_convert(payload)]
    )
    _, plain_ours_us, plain_us = median_interleaved_us(
        [
            gc.collect,
            convert,
            lambda: PyWebClient.convert_dict_keys(payload, PyWebClient.snake_to_camel),
        ]
    )
    work = f"{RECORDS:,} nested records, snake_to_camel, collector on"
    report(
        f"webclient convert_dict_keys ({work}; reference memoised with lru_cache)", ours_us, memo_us
    )
    report(f"webclient convert_dict_keys ({work}; reference not memoised)", plain_ours_us, plain_us)
    ours_us, memo_us = median_interleaved_us([convert, lambda: memo_convert(payload)])
    report(
        f"webclient convert_dict_keys ({work}; back to back, reference memoised)", ours_us, memo_us
    )

    cleaned = WebClient.clean_nan(payload)
    assert (
        repr(cleaned)
        == repr(PyWebClient.clean_nan(payload))
        == repr(PyWebClient.clean_nan_np(payload))
    )
    assert cleaned["data_list"][0]["last_price"] is None

    def clean():
        return WebClient.clean_nan(payload)

    _, ours_us, ref_us = median_interleaved_us(
        [gc.collect, clean, lambda: PyWebClient.clean_nan(payload)]
    )
    _, np_ours_us, np_us = median_interleaved_us(
        [gc.collect, clean, lambda: PyWebClient.clean_nan_np(payload)]
    )
    work = f"{RECORDS:,} nested records, collector on"
    report(f"webclient clean_nan ({work}; reference with math.isnan)", ours_us, ref_us)
    report(
        f"webclient clean_nan ({work}; reference with np.isnan like the client)", np_ours_us, np_us
    )
    ours_us, ref_us = median_interleaved_us([clean, lambda: PyWebClient.clean_nan(payload)])
    report(
        f"webclient clean_nan ({work}; back to back, reference with math.isnan)", ours_us, ref_us
    )


# ---- one-off posts against a stand-in aiohttp: the coroutine's own work, no network ----------------


class _Context:
    """An async context manager that gives itself and lets every error through."""

    def __init__(self, failure):
        self.failure = failure

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False


class _Response(_Context):
    async def json(self):
        if self.failure == "not JSON":
            raise json.JSONDecodeError("Expecting value", "<html>busy</html>", 0)
        return {"code": 0, "data": [1, 2, 3]}


class _Refused:
    async def __aenter__(self):
        raise ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 9)")

    async def __aexit__(self, *exc):
        return False


class _Session(_Context):
    def post(self, url, data=None, json=None):
        return _Refused() if self.failure == "refused" else _Response(self.failure)


class PyAsyncPost:
    """async_post in plain Python: the same URL and host check, conversion, sessions, answer and log
    line. Ours also scans a failure's text for secrets of the URL before logging it; this does not."""

    def __init__(self, base_url):
        self.base_url = base_url

    async def async_post(self, endpoint, data=None, json=None, need_convert=False):
        url = f"{self.base_url}/{endpoint}"
        if urlsplit(self.base_url).netloc != urlsplit(url).netloc:
            raise ValueError("endpoint would send the request to another host than base_url")
        try:
            if json and need_convert:
                json = WebClient.convert_dict_keys(json, WebClient.snake_to_camel)
            async with aiohttp.ClientSession() as session:  # noqa: SIM117 - as the client nests them
                async with session.post(url, data=data, json=json) as response:
                    return await response.json()
        except Exception as e:  # noqa: BLE001 - every failure is logged
            webclient.system_log.getLogger("webclient").info(e)


def _run(co):
    """Drive a coroutine that never suspends (the stand-ins answer at once) to its result."""
    try:
        co.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def bench_async_post():
    """WebClient.async_post against a stand-in aiohttp (sessions and responses in Python that answer
    at once): a JSON answer, an answer that is not JSON, and a refused connection. What is measured is
    the coroutine's own work; the reference is the same coroutine written in Python, reading the same
    stand-in from its module's globals as ours does."""
    global aiohttp
    ours = WebClient.__new__(WebClient)
    ours.base_url = "http://127.0.0.1:9"
    ref = PyAsyncPost(ours.base_url)
    body = {"order_book_id": "000001.XSHE", "price": 10.5}
    saved = webclient.aiohttp, aiohttp

    def post_ours():
        return _run(ours.async_post("api/v1/quote", json=body))

    def post_ref():
        return _run(ref.async_post("api/v1/quote", json=body))

    try:
        for failure in (None, "not JSON", "refused"):
            stand_in = types.SimpleNamespace(ClientSession=functools.partial(_Session, failure))
            webclient.aiohttp = aiohttp = stand_in
            logs = []
            for post in (post_ours, post_ref):
                handler = logbook.TestHandler()
                with handler.applicationbound():
                    answer = post()
                logs.append(
                    (answer, [(r.channel, type(r.msg), str(r.msg)) for r in handler.records])
                )
            assert logs[0] == logs[1], logs
            assert (logs[0][0] is None) == (failure is not None)
            with logbook.NullHandler().applicationbound():
                ours_us, ref_us = median_interleaved_us([post_ours, post_ref], number=200)
            what = failure or "a JSON answer"
            report(
                f"webclient async_post ({what}; stand-in aiohttp session, one post per call)",
                ours_us,
                ref_us,
            )
    finally:
        webclient.aiohttp, aiohttp = saved


if __name__ == "__main__":
    main()
