"""Fixtures shared by the web client's test files."""

import logbook
import pytest


@pytest.fixture
def logs():
    """Every log record of the test, from the debug level up."""
    handler = logbook.TestHandler(level=logbook.DEBUG)
    handler.push_application()
    yield handler
    handler.pop_application()
