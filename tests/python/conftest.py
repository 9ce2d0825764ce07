import subprocess
import sys
import textwrap

import pytest

import fenlo


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, for cases that may bring the process down."""

    def run(code, timeout=120):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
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
