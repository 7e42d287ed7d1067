"""A small HTTP server on 127.0.0.1 that records every request, for the web client's tests.

Run as a script: `python webclient_server.py [CERT KEY]` prints the port it listens on, then serves
until it is stopped. Paths decide the answer:
  .../text      200, plain text "plain"
  .../fail500   500, plain text "boom"
  .../slow      JSON after sleeping `delay` seconds (query parameter)
  anything else 200, JSON {"ok": true, "path": ..., "seq": ...}
GET /__requests answers the recorded requests (method, path, query, body, json, authorization);
POST /__reset forgets them. The control paths are not recorded.
"""

import asyncio
import json
import ssl
import sys

from aiohttp import web

records = []


async def control_requests(request):
    return web.json_response(records)


async def control_reset(request):
    records.clear()
    return web.json_response({"ok": True})


async def anything(request):
    body = await request.text()
    try:
        # NaN and infinity stay texts, so that the record itself is strict JSON.
        parsed = json.loads(body, parse_constant=str) if body else None
    except ValueError:
        parsed = None
    records.append(
        {
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "body": body,
            "json": parsed,
            "authorization": request.headers.get("Authorization"),
        }
    )
    path = request.path
    if path.endswith("/text"):
        return web.Response(text="plain")
    if path.endswith("/fail500"):
        return web.Response(status=500, text="boom")
    if path.endswith("/slow"):
        await asyncio.sleep(float(request.query.get("delay", "1")))
    return web.json_response({"ok": True, "path": path, "seq": len(records)})


async def main(argv):
    app = web.Application()
    app.router.add_get("/__requests", control_requests)
    app.router.add_post("/__reset", control_reset)
    app.router.add_route("*", "/{tail:.*}", anything)
    context = None
    if len(argv) == 2:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(argv[0], argv[1])
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
