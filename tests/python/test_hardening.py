"""Hardening of the binding layer: conversion hooks that change the dict being read, daemon
threads inside calls while the interpreter exits, and a random-argument fuzz of the whole
public API. Every case runs in a subprocess, where a fault is a crash or a sanitizer report
(tools/test.sh also runs these tests against the AddressSanitizer build), not an exception.
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


def assert_clean_exit(result, context=""):
    report = [line for line in result.stderr.splitlines() if any(mark in line for mark in SANITIZER_REPORTS)]
    assert result.returncode == 0 and not report, f"{context}exit status {result.returncode}:\n{result.stderr[-3000:]}"


def run_script(code, *args, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True, text=True, timeout=timeout
    )


# --- float dicts whose values change the dict while they are converted -------------------
#
# Every method taking {name: float} converts each value through __float__, which may delete
# entries (freeing their key and value) or grow the dict. Keys and values below are held by
# the dict alone, so a conversion that kept borrowed pointers would read freed memory.

FLOAT_DICT_HOOKS = {
    "deletes its own entry": ("gradients.pop(self.leaf)", "ok"),
    "clears the dict": ("gradients.clear()", "ok"),
    "grows the dict": ("gradients.update({f'new{i}': 0.0 for i in range(64)})", "ok"),
    "raises": ("1 / 0", "TypeError"),
    "deletes its entry, then raises": ("gradients.pop(self.leaf); 1 / 0", "TypeError"),
}

FLOAT_DICT_SCRIPT = """
    import fenlo
    model = fenlo.Fenlo.compile('''
    rain <- source("/rain", Probability).
    wet <- P(0.4) if rain.
    dry if not wet.
    dry -> target("/dry").
    ''', semiring="ProbGradient")
    circuit = model.get_reactive_circuit()
    leaves = circuit.full_gradient_update()["/dry"]["gradients"]
    assert len(leaves) >= 2, leaves
    calls = {
        "ReactiveCircuit.fit": lambda g: circuit.fit(g, 0.1, 1.0, None, 1.0),
        "Fenlo.fit_parameters": lambda g: model.fit_parameters(g, 0.1, 1.0, None, 1.0),
        "Fenlo.source_gradients": lambda g: model.source_gradients(g, "/rain"),
        "Fenlo.source_gradients_for": lambda g: model.source_gradients_for(g, "rain"),
    }

    class Hook:
        def __init__(self, leaf):
            self.leaf = leaf

        def __float__(self):
            {hook}
            return 0.25

    for name, call in calls.items():
        for _ in range(3):  # each round refits the model the last one changed
            gradients = dict()
            for leaf in leaves:
                gradients[(leaf + "!")[:-1]] = Hook((leaf + "!")[:-1])  # held by the dict alone
            try:
                call(gradients)
                outcome = "ok"
            except TypeError:
                outcome = "TypeError"
        print(name, outcome)
"""


@pytest.mark.parametrize("case", FLOAT_DICT_HOOKS)
def test_float_dict_changed_while_converted(case):
    hook, expected = FLOAT_DICT_HOOKS[case]
    result = run_script(FLOAT_DICT_SCRIPT.replace("{hook}", hook))
    assert_clean_exit(result)
    lines = result.stdout.splitlines()
    assert [line.split()[1] for line in lines] == [expected] * 4, result.stdout


# --- interpreter exit while daemon threads are inside calls ------------------------------
#
# At exit, a daemon thread that tries to take the interpreter lock back (after a call that
# released it, or when CPython hands the lock around inside a call: a garbage collection
# while a result is built) is ended with pthread_exit, which unwinds through the module's
# frames without the lock.

EXIT_SCRIPT = """
    import gc, random, sys, threading, time
    import fenlo
    MODEL = '''
    rain <- source("/weather/rain", Probability).
    temp <- source("/weather/temp", Number).
    wet <- P(0.9) if rain.
    cold if temp < 10.
    umbrella if wet and not cold.
    umbrella -> target("/advice/umbrella").
    '''
    gc.set_threshold(50, 5, 5)  # collections inside calls, while results are built
    model = fenlo.Fenlo.compile(MODEL, value_size=2)
    view = model.get_reactive_circuit()
    learner = fenlo.Fenlo.compile(MODEL, semiring="ProbGradient")
    learning = learner.get_reactive_circuit()
    rain = model.make_writer("/weather/rain")
    temp = model.make_writer("/weather/temp")
    hand = fenlo.ReactiveCircuit(2)
    hand.add_leaf([0.5, 0.5], 0.0, "a")
    hand.add_sum_product([[0]], "/t")

    # A compile in flight when the process ends is cancelled and waited for before the
    # process destroys clingo's static data.
    def compile_once():
        fenlo.Fenlo.compile(MODEL).get_reactive_circuit().update()

    steps = [
        view.update,
        view.full_update,
        model.get_values,
        model.get_names,
        lambda: rain.write([random.random(), random.random()], None),
        lambda: temp.write([random.uniform(0, 20)] * 2, None),
        compile_once,
        lambda: learning.fit({"rain": 0.1, "-rain": -0.1}, 0.01, 1.0, None, time.time()),
        learning.full_gradient_update,
        lambda: hand.update_leaf(0, [random.random()] * 2, time.time()),
        hand.full_update,
    ]

    def hammer():
        while True:
            step = random.choice(steps)
            try:
                step()
            except (RuntimeError, ValueError, TypeError):
                pass

    for _ in range(6):
        threading.Thread(target=hammer, daemon=True).start()
    time.sleep(float(sys.argv[1]))
"""


def test_exit_while_daemon_threads_are_inside_calls():
    # Exits at spread-out moments; two interpreters at a time on the two cores.
    delays = [0.02 + 0.01 * (k % 10) for k in range(30)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda delay: run_script(EXIT_SCRIPT, delay, timeout=60), delays))
    for delay, result in zip(delays, results):
        assert_clean_exit(result, f"exit after {delay:.2f} s: ")


# --- fuzz of the public API --------------------------------------------------------------
#
# tests/python/fuzz_api.py calls every constructor and method with arguments from a pool of
# nasty values. The seed is fixed; FENLO_FUZZ_SEED and FENLO_FUZZ_SECONDS choose another
# seed and a longer run, e.g.
#   FENLO_FUZZ_SEED=7 FENLO_FUZZ_SECONDS=120 pytest tests/python/test_hardening.py -k fuzz


def test_fuzz_public_api(tmp_path):
    seed = int(os.environ.get("FENLO_FUZZ_SEED", "20250611"))
    seconds = float(os.environ.get("FENLO_FUZZ_SECONDS", "4"))
    report = tmp_path / "fuzz.json"
    command = [sys.executable, str(HERE / "fuzz_api.py"), str(seed), str(seconds), str(report)]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the fuzz (seed {seed}) hung in:\n{(tmp_path / 'fuzz.json.last').read_text()}")
    if not report.exists():
        last = (tmp_path / "fuzz.json.last").read_text() if (tmp_path / "fuzz.json.last").exists() else ""
        pytest.fail(f"the fuzz (seed {seed}) died, exit status {result.returncode}, in:\n{last}\n{result.stderr[-3000:]}")
    summary = json.loads(report.read_text())
    assert summary["findings"] == [], "\n".join(summary["findings"])
    assert_clean_exit(result, f"fuzz (seed {seed}): ")
    # It reached the whole surface, and past the argument checks.
    called = {key.split(":")[0] for key in summary["counts"]}
    assert called == set(summary["surface"])
    results = sum(n for key, n in summary["counts"].items() if key.endswith(": result"))
    assert results > summary["calls"] // 10, summary["counts"]


# A daemon thread that loops over one call, while the interpreter exits under it: the
# process-wide data the call uses (the statement patterns, the solver's) must outlive it.
EXIT_INSIDE_ONE_CALL = """
    import sys, threading, time, warnings
    import fenlo
    warnings.simplefilter("ignore")
    TEXT = 'a <- source("/a", Probability).\\n' + "x if a & a.\\n" * 3000 + 'x -> target("/x").\\n'
    call = {"check": lambda: fenlo.Fenlo.check(TEXT), "compile": lambda: fenlo.Fenlo.compile(TEXT)}[sys.argv[1]]

    def loop():
        while True:
            call()

    threading.Thread(target=loop, daemon=True).start()
    time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("call", ["check", "compile"])
def test_exit_while_a_daemon_thread_loops_over_one_call(call):
    delays = [0.1 + 0.04 * (k % 6) for k in range(24)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda delay: run_script(EXIT_INSIDE_ONE_CALL, call, delay, timeout=60), delays))
    for delay, result in zip(delays, results):
        assert_clean_exit(result, f"{call}, exit after {delay:.2f} s: ")
