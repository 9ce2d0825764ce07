import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

import fenlo

# Set by the test command for the runs against the sanitizer builds, which are several times
# slower: tests that scale a model shrink it there.
SANITIZED = bool(os.environ.get("FENLO_SANITIZED"))


def pytest_configure(config):
    # A model in a test that draws a diagnostic must say so (pytest.warns); any other is a
    # mistake in the test or a false diagnostic.
    config.addinivalue_line("filterwarnings", "error::fenlo.ModelWarning")


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, for cases that may bring the process down."""

    # Ctrl-C raises KeyboardInterrupt in the snippet as in a terminal, also when the test
    # command runs as a background job of a non-interactive shell, whose children start with
    # SIGINT ignored (Python then installs no handler for it).
    prologue = "import signal as _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"

    def run(code, timeout=120):
        return subprocess.run(
            [sys.executable, "-c", prologue + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def read_back():
    """The probabilities a one-leaf circuit of `value_size` reports for a leaf made from `value`."""

    def read(value, value_size):
        circuit = fenlo.ReactiveCircuit(value_size)
        circuit.add_leaf(value, 0.0, "x")
        circuit.add_sum_product([[0]], "t")
        return circuit.update()["t"]

    return read


@pytest.fixture
def eventually():
    """Polls `probe` until it returns a true value (at most `timeout` seconds) and returns its
    last result. Reader threads apply channel messages asynchronously."""

    def poll(probe, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            result = probe()
            if result or time.monotonic() > deadline:
                return result
            time.sleep(0.002)

    return poll


def close(a, b, tol=1e-12):
    """Two value lists of one length, equal within `tol` (relative or absolute) entry by entry."""
    return len(a) == len(b) and all(math.isclose(u, v, rel_tol=tol, abs_tol=tol) for u, v in zip(a, b))


def leaf_values(model):
    """{leaf name: list of floats} of a compiled model (a later leaf wins a repeated name)."""
    return {name: value.tolist() for name, value in zip(model.get_names(), model.get_values())}


@pytest.fixture
def leaves():
    return leaf_values
