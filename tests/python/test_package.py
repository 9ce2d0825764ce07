"""The package `fenlo` around the extension fenlo._fenlo: what it exports, its version, and
the typing files it ships (py.typed and the stub, checked against the module)."""

import importlib.metadata
import os
import pathlib
import subprocess
import sys
import textwrap
import tomllib

import pytest

import fenlo

ROOT = pathlib.Path(__file__).resolve().parents[2]


def installed_distribution():
    """The installed `fenlo` distribution the imported extension belongs to, or None when
    it comes from elsewhere (a build tree on PYTHONPATH)."""
    try:
        distribution = importlib.metadata.distribution("fenlo")
    except importlib.metadata.PackageNotFoundError:
        return None
    extension = pathlib.Path(fenlo._fenlo.__file__).resolve()
    files = distribution.files or []
    return distribution if any(pathlib.Path(file.locate()).resolve() == extension for file in files) else None


def run_module(args, cwd, timeout=300):
    """Runs `python -m ARGS` in `cwd`, outside the repository, so the package on sys.path
    (installed, or a build tree on PYTHONPATH) is checked and not the source folder."""
    env = dict(os.environ, MYPY_CACHE_DIR=str(cwd / ".mypy_cache"))
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout
    )


def test_version_is_the_project_version():
    with open(ROOT / "pyproject.toml", "rb") as file:
        assert fenlo.__version__ == tomllib.load(file)["project"]["version"]
    distribution = installed_distribution()
    if distribution is not None:
        assert fenlo.__version__ == distribution.version


def test_installed_distribution_ships_typing_files_and_licence():
    distribution = installed_distribution()
    if distribution is None:
        pytest.skip("fenlo is imported from a build tree, not an installed distribution")
    files = {file.as_posix(): file for file in distribution.files}
    for name in ("fenlo/__init__.py", "fenlo/__init__.pyi", "fenlo/py.typed"):
        assert name in files
        assert files[name].locate().is_file()
    assert any(name.startswith("fenlo/_fenlo.") and name.endswith(".so") for name in files)
    assert any(name.endswith(".dist-info/licenses/LICENSE") for name in files)
    assert distribution.metadata["License-Expression"] == "MIT"


def test_installed_distribution_has_the_command_line():
    distribution = installed_distribution()
    if distribution is None:
        pytest.skip("fenlo is imported from a build tree, not an installed distribution")
    scripts = {entry.name: entry.value for entry in distribution.entry_points if entry.group == "console_scripts"}
    assert scripts == {"fenlo": "fenlo.cli:main"}
    assert {"fenlo/cli.py", "fenlo/__main__.py"} <= {file.as_posix() for file in distribution.files}


@pytest.mark.parametrize("name", fenlo.__all__ + ["InternalFailure"])
def test_names_are_the_extensions_and_report_the_package(name):
    value = getattr(fenlo, name)
    assert value is getattr(fenlo._fenlo, name)
    assert (value.__module__, value.__qualname__) == ("fenlo", name)


def test_package_exports_the_extensions_all_and_private_names():
    assert fenlo.__all__ == fenlo._fenlo.__all__
    assert fenlo._clingo_version == fenlo._fenlo._clingo_version
    assert fenlo._fenlo.__name__ == "fenlo._fenlo"


def test_stub_matches_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed (pip install mypy)")
    # No allowlist: every name, signature, default and class flag of the stub matches the
    # runtime; private helper types of the stub are marked @type_check_only.
    result = run_module(["mypy.stubtest", "--strict-type-check-only", "fenlo"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Calls a type checker must accept; each line of BAD must be refused.
GOOD = """
    import numpy as np
    import numpy.typing as npt
    import fenlo

    model = fenlo.Fenlo.compile("m", value_size=1, semiring="ProbGradient", max_models=None)
    rain: fenlo.ProbabilityWriter = model.make_writer("/weather/rain")
    rain.write([0.5], None)
    rain.write(np.array([0.5]), 1)
    gap: fenlo.DensityWriter = model.make_writer_for("gap")
    gap.write("normal", [[30.0], (4,)], None)
    model.make_categorical_writer("/surface").write(np.zeros(3), 2.5)
    circuit = model.get_reactive_circuit()
    values: dict[str, npt.NDArray[np.float64]] = circuit.update()
    gradients = circuit.gradient_update()["/lawn/wet"]
    probability: float = gradients["probability"]
    model.fit_parameters(gradients["gradients"], 0.1, 1.0, None, 3.0)
    circuit.fit(gradients["gradients"], lr=0.1, loss=1.0, atoms=["rain"], timestamp=3.0)
    hand = fenlo.ReactiveCircuit(2, update_threshold=0)
    index: int = hand.add_leaf((0.5, 0.25), 0.0, "a")
    hand.add_sum_product([[index]], "t")
    hand.adapt(0.5, 4, dag=False)
    model.make_timed_writer("/clock", 10).set([1.0])
    model.flush()
    model.flush(timeout=0.5)
    current: dict[str, npt.NDArray[np.float64]] = circuit.values()
    svg: str | None = circuit._repr_svg_()
    found: list[fenlo.ModelWarning] = fenlo.Fenlo.check("m")
    lines = [(w.kind, w.line, w.column, w.statement) for w in found]
    diagram = fenlo.Fenlo.compile("m", method="diagram", strict=True)
    with model.connect_mqtt("localhost", 1883, prefix="site", qos=1, retain=True, timeout=None) as bridge:
        received: int = bridge.stats()["messages_in"]
        connected: bool = bridge.stats()["connected"]
        sent: bool = bridge.publish("/lawn/wet", values["/lawn/wet"], timestamp=None)
    try:
        fenlo.Fenlo.compile("m")
    except fenlo.ModelError as error:
        print(error.line, error.column, error.statement)
    try:
        fenlo.ReactiveCircuit.from_sum_product(1, [[0]], "t").full_update()
    except fenlo.InternalFailure as failure:
        print(failure)
"""
BAD = [
    'fenlo.ReactiveCircuit("1")',
    "fenlo.Fenlo.compile(model=1)",
    'fenlo.ReactiveCircuit(1).add_leaf("0.5", 0.0, "a")',
    "fenlo.ReactiveCircuit(1).update_leaf(0, [0.5])",
    "fenlo.ReactiveCircuit(1).lift_leaf(0, dag=1)",
    "fenlo.ReactiveCircuit(1).fit({}, 0.1, 1.0, None, None)",
    "text: str = fenlo.ReactiveCircuit(1).update()",
    'fenlo.Fenlo.compile("m").get_reactive_circuit().no_such_method()',
    'fenlo.Fenlo.compile("m").make_categorical_writer("/s").write([0.5])',
    'fenlo.Fenlo.compile("m", method="bdd")',
    'fenlo.Fenlo.compile("m", 1, False, None, 1e-3, None, "diagram")',
    'line: int = fenlo.Fenlo.check("m")[0].statement',
    'fenlo.Fenlo.compile("m").connect_mqtt("localhost", 1883, "site")',
    'fenlo.Fenlo.compile("m").connect_mqtt("localhost", 1883).stats()["messages"]',
]


def test_type_checker_uses_the_stub(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (pip install mypy)")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text("import fenlo\n" + "\n".join(BAD) + "\n")
    result = run_module(["mypy", "--strict", "--no-error-summary", "good.py", "bad.py"], tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if line.startswith("good.py")], result.stdout
    refused = {int(line.split(":")[1]) for line in errors if line.startswith("bad.py")}
    assert refused == set(range(2, len(BAD) + 2)), result.stdout
