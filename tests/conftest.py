import pytest


@pytest.fixture(autouse=True)
def _fresh_service():
    """Every test starts with the offline data service in its default state."""
    try:
        from valtrix import zlink
    except ImportError:  # platform layer not installed
        yield
        return
    zlink.reset()
    yield
    zlink.reset()
