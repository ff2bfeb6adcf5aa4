import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pytest  # noqa: E402

from harness import Display, remove_tree  # noqa: E402


@pytest.fixture(scope="module")
def display():
    """A private Xvfb display for one test file."""
    with Display() as d:
        yield d


@pytest.fixture
def home():
    """A HOME that outlives one program start, for tests that restart the program on the same files."""
    h = Path(tempfile.mkdtemp(prefix="stemcard-e2e-home-"))
    yield h
    remove_tree(h)
