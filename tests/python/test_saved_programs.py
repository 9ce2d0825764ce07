"""Saved programs: `Fenlo.save` and `Fenlo.load` in every semiring, learned parameters kept,
damaged files refused, and `fenlo compile` on the command line."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import fenlo

Fenlo = fenlo.Fenlo

MODEL = """
rain <- source("/rain", Probability). alarm <- source("/alarm", Boolean).
t <- source("/t", Number). {dry, wet} <- source("/sky", Categorical).
s(a) <- source("/s/a", Probability). s(b) <- source("/s/b", Probability).
q(X) <- P(0.7) if s(X). hot <- P(0.2) if t > 25.
umbrella <- P(0.9) if rain and wet. umbrella if q(a) and not dry. stay if not q(b) and alarm.
umbrella -> target("/umbrella"). hot -> target("/hot"). stay -> target("/stay").
"""

SEMIRINGS = [("LogProb", 1), ("MaxProduct", 1), ("Fuzzy", 1), ("Boolean", 1), ("ProbGradient", 1),
             ("CriticalExplanation", 4)]


def feed(model, value_size):
    """The same writes on every source, applied; then every target's value."""
    model.make_writer("/rain").write([0.6] * value_size, None)
    model.make_writer("/alarm").write(True, None)
    model.make_writer("/t").write([30.0] * value_size, None)
    model.make_writer("/s/a").write([0.3] * value_size, None)
    model.make_writer("/s/b").write([0.8] * value_size, None)
    model.make_categorical_writer("/sky").write([0.25] * value_size + [0.75] * value_size, None)
    model.flush()
    return {channel: value.tolist() for channel, value in model.get_reactive_circuit().full_update().items()}


def same(a, b):
    return a.keys() == b.keys() and all(
        len(a[k]) == len(b[k]) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a[k], b[k]))
        for k in a)


@pytest.mark.parametrize("method", ["models", "diagram"])
def test_a_saved_program_runs_in_every_semiring_as_a_fresh_compilation(tmp_path, method):
    path = tmp_path / "model.fenlo"
    with Fenlo.compile(MODEL, method=method, semiring="MaxProduct") as model:
        model.save(path)  # the other plan is compiled for it
    for semiring, value_size in SEMIRINGS:
        with Fenlo.compile(MODEL, value_size, semiring=semiring, method=method) as fresh, \
                Fenlo.load(path, semiring=semiring, value_size=value_size) as loaded:
            assert loaded.get_names() == fresh.get_names()
            assert repr(loaded) == repr(fresh)
            assert loaded.get_parameter_groups() == fresh.get_parameter_groups()
            want = feed(fresh, value_size)
            assert same(feed(loaded, value_size), want), semiring
            assert len(want) == 3


def test_learned_parameters_are_kept(tmp_path):
    path = tmp_path / "learned.fenlo"
    with Fenlo.compile(MODEL, semiring="ProbGradient") as learner:
        learner.fit_parameters({"q_cause_0(a)": 0.5, "hot_cause_0": -1.0}, 0.1, 1.0, None, 1.0)
        learned = dict(zip(learner.get_names(), (v[0] for v in learner.get_values())))
        learner.save(path)
    assert learned["hot_cause_0"] == pytest.approx(0.3)
    with Fenlo.load(str(path)) as served:  # LogProb by default
        values = dict(zip(served.get_names(), (v[0] for v in served.get_values())))
    for name in ("q_cause_0(a)", "-q_cause_0(a)", "hot_cause_0", "-hot_cause_0", "q_cause_0(b)"):
        assert values[name] == pytest.approx(learned[name], abs=1e-12), name


def test_load_arguments_are_checked_like_compile(tmp_path):
    path = tmp_path / "model.fenlo"
    with Fenlo.compile(MODEL) as model:
        model.save(path)
    with pytest.raises(ValueError, match="ProbGradient does not support batching"):
        Fenlo.load(path, semiring="ProbGradient", value_size=2)
    with pytest.raises(ValueError, match="update_threshold"):
        Fenlo.load(path, update_threshold=-1.0)
    with pytest.raises(TypeError):
        Fenlo.load(path, "LogProb")  # the options are keyword-only
    with pytest.raises(ValueError, match="Unknown semiring 'nope'"):
        Fenlo.load(path, semiring="nope")


def damaged(data):
    """The ways a saved program can be damaged, by name."""
    yield "empty", b""
    yield "magic only", data[:8]
    yield "header only", data[:32]
    yield "cut in the leaves", data[:40]
    yield "cut in the plans", data[:-3]
    yield "a byte flipped", data[:100] + bytes([data[100] ^ 0x01]) + data[101:]
    yield "bytes appended", data + b"\0"
    yield "another version", data[:8] + bytes([9]) + data[9:]
    yield "a model text", MODEL.encode()


def test_a_damaged_or_foreign_file_is_a_value_error_naming_it(tmp_path):
    good = tmp_path / "model.fenlo"
    with Fenlo.compile(MODEL) as model:
        model.save(good)
    data = good.read_bytes()
    for name, content in damaged(data):
        path = tmp_path / "damaged.fenlo"
        path.write_bytes(content)
        with pytest.raises(ValueError) as info:
            Fenlo.load(path)
        assert str(info.value).startswith(f"cannot load '{path}': "), (name, str(info.value))
    with pytest.raises(ValueError, match="format version 9; this Fenlo reads version 1"):
        (tmp_path / "v9.fenlo").write_bytes(data[:8] + bytes([9]) + data[9:])
        Fenlo.load(tmp_path / "v9.fenlo")
    with pytest.raises(OSError):
        Fenlo.load(tmp_path / "missing.fenlo")
    with pytest.raises(OSError):
        Fenlo.load(tmp_path)  # a directory
    with pytest.raises(OSError):
        Fenlo.compile(MODEL).save(tmp_path / "no" / "such" / "folder.fenlo")


def fenlo_command(*args):
    return subprocess.run([sys.executable, "-m", "fenlo", *args], capture_output=True, text=True, timeout=120)


def test_fenlo_compile_writes_a_program_that_loads(tmp_path):
    model = tmp_path / "model.fenlo"
    model.write_text(MODEL + "ghost if nothing.\n")
    out = tmp_path / "model.program"
    result = fenlo_command("compile", str(model), "-o", str(out), "--method", "diagram")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == f"{model}: compiled to {out} (1 warning)"
    assert "warning (undefined_atom)" in result.stdout
    with Fenlo.load(out, semiring="Fuzzy") as loaded, Fenlo.compile(MODEL, semiring="Fuzzy") as fresh:
        assert same(feed(loaded, 1), feed(fresh, 1))
    assert fenlo_command("compile", str(model), "-o", str(tmp_path / "strict"), "--strict").returncode == 1
    assert not (tmp_path / "strict").exists()
    broken = tmp_path / "broken.fenlo"
    broken.write_text('a <- source("/a", Probability).\nb if a and X.\nb -> target("/b").\n')
    result = fenlo_command("compile", str(broken), "-o", str(tmp_path / "broken.program"))
    assert result.returncode == 1 and f"{broken}: not saved" in result.stdout
