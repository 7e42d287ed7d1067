# Stand-in for the outside engine's API package (strategy-facing helpers).
"""Strategy API helpers of the engine."""

_SUFFIXES = {
    "XSHE": "SZ",
    "XSHG": "SH",
    "XHKG": "HK",
    "SZ": "SZ",
    "SH": "SH",
    "BJ": "BJ",
    "HK": "HK",
}


def assure_market_code(code):
    """The data-service code ("000001.SZ") of a code with an exchange suffix ("000001.XSHE")."""
    if not isinstance(code, str) or "." not in code:
        raise ValueError(f"expect a code with an exchange suffix, got {code!r}")
    number, suffix = code.rsplit(".", 1)
    try:
        return f"{number}.{_SUFFIXES[suffix.upper()]}"
    except KeyError:
        raise ValueError(f"unknown exchange suffix in {code!r}") from None
