import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pytest  # noqa: E402

from harness import Display  # noqa: E402


@pytest.fixture(scope="module")
def display():
    """A private Xvfb display for one test file."""
    with Display() as d:
        yield d
