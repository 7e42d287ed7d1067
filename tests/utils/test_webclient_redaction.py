"""The redaction of failure texts: the secrets of the client's URL are masked where they stand whole,
every other character is kept, and the work grows linearly with the text and the URL."""

import asyncio
import dataclasses
import types
import urllib.parse

import logbook
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.child import run_python_short_of_memory
from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient

MASK = "****"


def texts(handler):
    return [str(r.message) for r in handler.records]


# ---- failure texts built of known pieces ----------------------------------------------------------


class Secret(str):
    """A piece of a failure text that must be masked."""


def shown_and_expected(parts):
    """The text made of `parts`, and the same text with each Secret piece replaced by the mask."""
    shown = "".join(parts)
    expected = "".join(MASK if isinstance(p, Secret) else p for p in parts)
    return shown, expected


@dataclasses.dataclass
class Case:
    """A base URL `prefix` + [[user ":"] secret "@"] host + `base_path`, and an endpoint path [+ "?"
    query]. The secret is the password where a user name is given, the whole user information
    otherwise, and none where it is None. A query begins at the first "?" after the host, in the base
    URL or the endpoint, and runs to the end. `cuts` are the pieces a parser may quote alone; `near`
    holds words that contain a secret or the user name within a longer run of letters and digits, or
    the user name alone, or a short secret alone: all of it is kept."""

    prefix: str
    user: str | None
    secret: str | None
    host: str = "127.0.0.1:9"
    path: str = "/x"
    query: str | None = None
    cuts: tuple = ()
    near: str = "Failed to establish a new connection"
    base_path: str = ""

    @property
    def user_info(self):
        if self.secret is None:
            return ""
        user = "" if self.user is None else self.user + ":"
        return f"{user}{self.secret}@"

    @property
    def base(self):
        return f"{self.prefix}{self.user_info}{self.host}{self.base_path}"

    @property
    def endpoint(self):
        return self.path + ("" if self.query is None else "?" + self.query)

    @property
    def url(self):
        return self.base + self.endpoint

    def quoted(self, encode=lambda s: s, lower=False):
        """The URL's parts, each written by `encode` (and lowered where `lower`)."""
        low = str.lower if lower else (lambda s: s)
        parts = [low(self.prefix)]
        if self.secret is not None:
            user = "" if self.user is None else encode(low(self.user)) + ":"
            parts += [user, Secret(encode(low(self.secret))), "@"]
        parts.append(low(self.host))
        path, mark, query = (self.base_path + self.endpoint).partition("?")
        parts.append(path)
        if mark:
            parts += ["?", Secret(encode(query))]
        return parts


CASES = {
    "short-user": Case("http://", "a", "s3cretPw", path="/api/dt", near="Max retries a Failed a"),
    "word-user": Case("http://", "data", "Pw9x", path="/api/data", near="data datastore /api/data"),
    "token": Case("http://", None, "tok3nVal", near="tok3nValue xtok3nVal"),
    "word-token": Case("http://", None, "data", path="/api/v1", near="datastore metadata"),
    "one-slash": Case("http:/", "alice", "S3cretPw", host="example.com", near="alice S3cretPwd"),
    "no-slash": Case("http:", "alice", "S3cretPw", host="example.com"),
    "backslashes": Case("http:\\\\", "alice", "S3cretPw", host="example.com"),
    "percent-encoded": Case("http://", "u%40sr", "p%40ss%23w0rd", near="u@sr w0rd0"),
    "hash": Case("http://", "usr", "QX7#ZJ9", cuts=("QX7", "ZJ9"), near="QX77 usr"),
    "colons": Case("http://", "usr", "k1:k2:k3", cuts=("k1", "k2", "k3"), near="k12 k3x"),
    "ats": Case("http://", "usr", "pq@ss@w0rd", cuts=("pq", "ss", "w0rd"), near="pqr ssh"),
    # A password whose first piece reads as a port no parser accepts: the "/" cuts it short.
    "slash-port": Case("http://", "usr", "99999/ZJ9", cuts=("99999", "ZJ9"), near="port 999990"),
    "query": Case(
        "http://",
        "usr",
        "PW9",
        query="token=TK5 SEC&x=1#FRG8",
        cuts=("token=TK5 SEC&x=1", "FRG8"),
        near="TK5 is a word here, SEC too",
    ),
    "non-ascii": Case("http://", "usr", "pässwört9", near="pässwört99"),
    # User information ends where the authority ends: an "@" after a host that a request can reach
    # is the query's or the path's, and the query is masked as a query.
    "query-at": Case(
        "http://",
        None,
        None,
        base_path="/api?email=bob@example.com&token=TK5",
        cuts=("email=bob@example.com&token=TK5/x",),
        near="api 9 email=bob example.com",
    ),
    "path-at": Case("http://", None, None, base_path="/@scope/pkg", near="9 scope 127.0.0.1:9/"),
    "port-path-at": Case(
        "http://", None, None, host="usr:7531", base_path="/ZJ9@127.0.0.1:9", near="7531 ZJ9"
    ),
    # A password cut short by a "#", in a base URL whose query holds an address too.
    "hash-query-at": Case(
        "http://",
        "usr",
        "QX7#ZJ9",
        base_path="/api?email=bob@example.com&token=TK5",
        cuts=("QX7", "ZJ9"),
        near="api QX77 email=bob",
    ),
    # Secrets of one or two characters are masked only where they stand in the URL itself.
    "dot": Case("http://", "usr", ".", near="127.0.0.1 a.b . end."),
    "zero": Case("http://", "usr", "0", near="10.0.0.1 0 port 0"),
    "article": Case("http://", "usr", "a", near="a cat and a dog"),
    "plus": Case("http://", "usr", "+", near="every space stays + here"),
    "encoded-dot": Case("http://", "usr", "%2E", near="a.b 127.0.0.1"),
    "short-token": Case("http://", None, "ab", near="ab abc"),
    "short-pieces": Case("http://", "usr", "x:yz", cuts=("x", "yz"), near="x yz xyz"),
    "short-query": Case("http://", "usr", "PW9", query="a", near="a b"),
}

# Passwords and queries that repr writes in escapes (requests' "Invalid URL %r" texts), in base URLs
# that no request can use (one slash or none after the scheme, backslashes, an empty host) and in
# one that only aiohttp can (another scheme).
REPR_CASES = {
    "repr-one-slash": Case("http:/", "usr", "QX\tZJ9\x7f", host="example.com"),
    "repr-no-slash": Case("http:", "usr", "QX'ZJ9\"Z\\K", near="QX ZJ9"),
    "repr-backslashes": Case("http:\\\\", "usr", "QX\u200bZJ9", host="example.com"),
    "repr-empty-host": Case("http://", "usr", "QX\xa0ZJ9'K7", host=":9", near="QX ZJ9"),
    "repr-other-scheme": Case("ws://", "usr", "QX\ud800ZJ9 K7", near="QX ZJ9"),
    "repr-query": Case("http:/", "usr", "PW9", query="token=TK\x01 SEC"),
    "repr-short": Case("http:/", "usr", "\t", near="tabs\tstay"),
}


def _raw(case):
    return ["Invalid URL '", *case.quoted(), "': No host supplied"]


def _encoded(case):
    return ["url=", *case.quoted(lambda s: urllib.parse.quote(s, safe="=&"))]


def _encoded_lower_hex(case):
    def encode(s):
        return urllib.parse.quote(s, safe="").lower()

    return ["<", *case.quoted(encode), ">"]


def _lowered(case):
    return ["Cannot connect to host ", *case.quoted(lower=True)]


def _decoded(case):
    return ["as given: ", *case.quoted(urllib.parse.unquote)]


def _cut(case):
    cuts = case.cuts or (() if case.secret is None else (case.secret,))
    parts = ["Port could not be cast to integer value as "]
    for cut in cuts:
        # A piece of one or two characters (decoded) alone is no quotation of the URL: it stays.
        short = len(urllib.parse.unquote(cut)) <= 2
        parts += ["'", cut if short else Secret(cut), "' "]
    return parts


def _not_at_all(case):
    return ["Connection refused"]


def _repr(case):
    """The URL as repr writes it, each part escaped as repr escapes it within the whole."""
    quote = repr(case.url)[0]

    def escape(part):
        shown = repr(str(part))
        body = shown[1:-1]
        if quote == "'" and shown[0] == '"':
            body = body.replace("'", "\\'")
        return type(part)(body)

    parts = [escape(p) for p in case.quoted()]
    assert "".join(parts) == repr(case.url)[1:-1]
    return ["Invalid URL ", quote, *parts, quote, ": No host supplied"]


WORDINGS = {
    "raw": _raw,
    "encoded": _encoded,
    "encoded-lower-hex": _encoded_lower_hex,
    "lowered": _lowered,
    "decoded": _decoded,
    "cut": _cut,
    "not-at-all": _not_at_all,
    "repr": _repr,
}


def _failure(case, wording):
    return shown_and_expected([*WORDINGS[wording](case), " (", case.near, ")"])


def _raiser(case, shown):
    def fail(url, **kwargs):
        assert url == case.url
        raise OSError(shown)

    return fail


# ---- every channel, every wording -----------------------------------------------------------------


# Every case in every wording; the escaped cases in the wording that escapes them.
TABLE = [
    pytest.param(name, wording, id=f"{name}-{wording}")
    for name in CASES
    for wording in WORDINGS
    if wording != "repr"
] + [pytest.param(name, "repr", id=f"{name}-repr") for name in REPR_CASES]


@pytest.mark.parametrize("name, wording", TABLE)
def test_direct_failures_mask_the_secrets_and_keep_every_other_character(
    logs, monkeypatch, name, wording
):
    case = {**CASES, **REPR_CASES}[name]
    shown, expected = _failure(case, wording)
    fail = _raiser(case, shown)
    monkeypatch.setattr(webclient, "requests", types.SimpleNamespace(get=fail, post=fail))
    client = WebClient.__new__(WebClient)
    client.base_url = case.base
    assert client.get(case.endpoint[1:]) is None
    assert client.post(case.endpoint) is None
    assert texts(logs) == [
        "webclient get excepion: " + expected,
        "webclient post excepion: " + expected,
    ]


class _Refusing:
    def __init__(self, case, shown):
        self.post = _raiser(case, shown)
        self.closed = False

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False

    def close(self):
        self.closed = True
        return asyncio.sleep(0)


@pytest.mark.parametrize("name", CASES)
def test_async_post_failures_mask_the_secrets(logs, monkeypatch, name):
    case = CASES[name]
    shown, expected = _failure(case, "raw")
    session = _Refusing(case, shown)
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=lambda: session))
    client = WebClient.__new__(WebClient)
    client.base_url = case.base
    assert asyncio.run(client.async_post(case.endpoint[1:], json={"a": 1})) is None
    assert texts(logs) == [expected]


@pytest.mark.parametrize(
    "name", ["short-user", "token", "one-slash", "hash", "query", "query-at", "dot"]
)
def test_queued_failures_mask_the_secrets(logs, monkeypatch, name):
    case = CASES[name]
    shown, expected = _failure(case, "raw")
    session = _Refusing(case, shown)
    monkeypatch.setattr(
        webclient,
        "aiohttp",
        types.SimpleNamespace(
            TCPConnector=lambda **kwargs: object(),
            ClientTimeout=lambda **kwargs: object(),
            ClientSession=lambda **kwargs: session,
        ),
    )
    client = WebClient("http://127.0.0.1:9")
    try:
        client.base_url = case.base  # read by the worker for each item
        client.submit_request(case.endpoint, json={"a": 1}, need_convert=True)
        assert client._task_completed_event.wait(15)
    finally:
        client.no_run_quit()
        client.shutdown()
    assert texts(logs)[0] == "_process_queue post exception: " + expected


@pytest.mark.parametrize(
    "name", ["one-slash", "no-slash", "backslashes", "hash", "query", "query-at", "hash-query-at"]
)
def test_errors_raised_about_the_url_mask_the_secrets(logs, monkeypatch, name):
    """Where the host check reads the URL through urlsplit and it fails, the error raised masks the
    secrets it quotes; where the check needs no urlsplit, the request's failure is logged masked."""
    case = CASES[name]
    shown, expected = _failure(case, "raw")

    def failing_split(url, *args, **kwargs):
        raise ValueError(shown)

    fail = _raiser(case, shown)
    monkeypatch.setattr(webclient, "requests", types.SimpleNamespace(get=fail, post=fail))
    monkeypatch.setattr(urllib.parse, "urlsplit", failing_split)
    client = WebClient.__new__(WebClient)
    client.base_url = case.base
    try:
        client.get(case.endpoint[1:])
    except ValueError as raised:
        assert str(raised) == expected
        assert logs.records == []
    else:
        assert texts(logs) == ["webclient get excepion: " + expected]


def test_user_information_with_an_empty_password_or_user_name():
    """A user name with an empty password has nothing to mask; a password after an empty user name
    is masked; text that quotes neither is kept as it is."""
    for base, shown, expected in [
        ("http://usr:@127.0.0.1:9", "at http://usr:@127.0.0.1:9/x", "at http://usr:@127.0.0.1:9/x"),
        (
            "http://:PW77@127.0.0.1:9",
            "at http://:PW77@127.0.0.1:9/x",
            "at http://:****@127.0.0.1:9/x",
        ),
        ("http://127.0.0.1:9", "at http://127.0.0.1:9/x", "at http://127.0.0.1:9/x"),
    ]:
        case = types.SimpleNamespace(url=base + "/x")
        fail = _raiser(case, shown)
        client = WebClient.__new__(WebClient)
        client.base_url = base
        with pytest.MonkeyPatch.context() as m:
            m.setattr(webclient, "requests", types.SimpleNamespace(get=fail, post=fail))
            handler = logbook.TestHandler(level=logbook.DEBUG)
            with handler.applicationbound():
                client.get("x")
        assert texts(handler) == ["webclient get excepion: " + expected]


# ---- linear work ----------------------------------------------------------------------------------

_PIECE = st.text(alphabet="#:@/?%\\&=+ aZ9é\t'", min_size=0, max_size=6)


@settings(max_examples=150, deadline=None)
@given(
    user=st.text(alphabet="aZ9%", min_size=1, max_size=4),
    password=st.lists(_PIECE, min_size=1, max_size=8),
    query=st.lists(_PIECE, min_size=0, max_size=8),
    times=st.integers(min_value=1, max_value=40),
)
def test_the_work_handed_to_python_stays_linear(user, password, query, times):
    """However many delimiters the user information and the query hold (the old reading made a
    secret of every run of consecutive pieces, and decoded each), the redaction decodes a fixed few
    texts, together no longer than the URL."""
    base = f"http://{user}:{'#'.join(password * times)}@127.0.0.1:9"
    endpoint = "x?" + "#".join(query * times) if query else "x"
    decoded = []
    real_unquote = urllib.parse.unquote

    def counting_unquote(text, *args, **kwargs):
        decoded.append(text)
        return real_unquote(text, *args, **kwargs)

    def fail(url, **kwargs):
        raise OSError(f"failed at {url} | {url.lower()} | {urllib.parse.quote(url)}")

    client = WebClient.__new__(WebClient)
    client.base_url = base
    handler = logbook.TestHandler(level=logbook.DEBUG)
    with pytest.MonkeyPatch.context() as m, handler.applicationbound():
        m.setattr(webclient, "requests", types.SimpleNamespace(get=fail, post=fail))
        m.setattr(urllib.parse, "unquote", counting_unquote)
        assert client.get(endpoint) is None
    url = base + "/" + endpoint
    assert len(decoded) <= 2
    assert sum(len(t) for t in decoded) <= len(url)
    (logged,) = texts(handler)
    assert logged.startswith("webclient get excepion: ")


def test_the_worst_cases_end_within_a_fixed_budget():
    """The texts that took the old reading 40 s and 5 GB (1,600 "#" in a 3.2 kB query) and 3 s (800
    ":" in the user information), ten times larger ones, and a URL of 300,000 "//" (each of which
    the old text scrub read to the end of its token), each end well within a CPU-time and memory
    budget that no superlinear reading would meet."""
    proc = run_python_short_of_memory(
        """
        import resource, types
        import logbook
        from valtrix.nimbra.utils import webclient
        from valtrix.nimbra.utils.webclient import WebClient

        resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
        short_of_memory()

        def fail(url, **kwargs):
            raise OSError(f"failed at {url} | {url.lower()}")

        webclient.requests = types.SimpleNamespace(get=fail, post=fail)
        handler = logbook.TestHandler(level=logbook.DEBUG)
        handler.push_application()
        for scale in (1, 10):
            for base, endpoint in [
                ("http://127.0.0.1:9", "x?" + "a#" * (1600 * scale)),
                ("http://u:" + ":" * (800 * scale) + "@127.0.0.1:9", "x"),
                ("http://u:" + "k:" * (800 * scale) + "@127.0.0.1:9", "x"),
                ("http://u:" + "%" * (800 * scale) + "@127.0.0.1:9", "x"),
                ("http://127.0.0.1:9", "x" + "//a" * (30000 * scale)),
            ]:
                client = WebClient.__new__(WebClient)
                client.base_url = base
                client.get(endpoint)
                logged = str(handler.records[-1].message)
                assert "a#a#" not in logged and ":::" not in logged, logged[:200]
                assert "k:k:" not in logged and "%%" not in logged, logged[:200]
        print("ended", len(handler.records))
        """,
        limit_mb=300,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["ended", "10"]


# The readings added for an "@" after the authority, for user information cut short, for secrets of
# one or two characters and for repr's escapes, each at its worst: many "@" that no plain host
# follows, a query of many addresses, many "//" whose authority no request can use beside a short
# password, and many short pieces that repr escapes. Base URL and endpoint are head + unit * n +
# tail; each must end within the budget and mask what it must, at n and at ten times n (a reading
# that went back over the text, as one without the scrub's memo of "//" does, takes minutes).
NEW_WORST_CASES = {
    "cut-short-many-at": (
        ("http://u:k#", "@a&", "Z7@127.0.0.1:9/api?e=b@c&token=TK5"),
        ("x", "", ""),
        "plain",
        ["TK5", "a&@a&"],
        ["127.0.0.1:9"],
    ),
    "query-of-addresses": (
        ("http://127.0.0.1:9/api?", "e=b@x&", "token=TK5"),
        ("x", "", ""),
        "plain",
        ["TK5", "e=b@x"],
        ["127.0.0.1:9/api?"],
    ),
    "short-password-many-slashes": (
        ("http://u:.@127.0.0.1:9", "", ""),
        ("x", "//a:b", ""),
        "plain",
        [":.@"],
        ["127.0.0.1:9/x//a:b//a:b"],
    ),
    "escaped-short-pieces": (
        ("http://u:k\t:", " k\t:", "@127.0.0.1:9"),
        ("x", "", ""),
        "repr",
        ["k\\t: k"],
        ["127.0.0.1:9/x"],
    ),
}


@pytest.mark.parametrize("name", NEW_WORST_CASES)
def test_the_new_readings_end_within_a_fixed_budget(name):
    base, endpoint, wording, absent, present = NEW_WORST_CASES[name]
    proc = run_python_short_of_memory(
        f"""
        import resource, types
        import logbook
        from valtrix.nimbra.utils import webclient
        from valtrix.nimbra.utils.webclient import WebClient

        resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
        short_of_memory()

        def fail(url, **kwargs):
            if {wording!r} == "repr":
                raise OSError(f"Invalid URL {{url!r}}: No host supplied")
            raise OSError(f"failed at {{url}} | {{url.lower()}}")

        webclient.requests = types.SimpleNamespace(get=fail, post=fail)
        handler = logbook.TestHandler(level=logbook.DEBUG)
        handler.push_application()
        (head, unit, tail), (e_head, e_unit, e_tail) = {base!r}, {endpoint!r}
        for n in (20000, 200000):
            client = WebClient.__new__(WebClient)
            client.base_url = head + unit * n + tail
            client.get(e_head + e_unit * n + e_tail)
            logged = str(handler.records[-1].message)
            for text in {absent!r}:
                assert text not in logged, (text, logged[:300])
            for text in {present!r}:
                assert text in logged, (text, logged[:300])
        print("ended", len(handler.records))
        """,
        limit_mb=300,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["ended", "2"]
