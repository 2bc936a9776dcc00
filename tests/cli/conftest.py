"""The shared fixtures (tests/support/felk_testing.py) and the test servers (tests/servers/)."""

import pathlib
import sys

_TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(_TESTS / "support"), str(_TESTS / "servers")]

from felk_testing import *  # noqa: E402,F401,F403
from felk_testing import _runner  # noqa: E402,F401
