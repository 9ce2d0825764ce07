"""The package `fenlo` around the extension fenlo._fenlo: what it exports, its version, and
the typing files it ships (py.typed and the stub, checked against the module)."""

import ast
import importlib.metadata
import inspect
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
    rain = model.make_writer("/weather/rain")
    assert isinstance(rain, fenlo.ProbabilityWriter)  # narrowed: its write calls are checked
    rain.write([0.5], None)
    rain.write(np.array([0.5]), 1)
    gap = model.make_writer_for("gap")
    assert isinstance(gap, fenlo.DensityWriter)
    gap.write("normal", [[30.0], (4,)], None)
    writer = model.make_writer("/any")
    if isinstance(writer, fenlo.BooleanWriter):
        writer.write(True, None)
    elif isinstance(writer, fenlo.DensityWriter):
        writer.write("uniform", [[0.0], [1.0]], None)
    else:
        writer.write([1.0], None)  # a ProbabilityWriter or a NumberWriter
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

    def on_change(channel: str, value: npt.NDArray[np.float64], timestamp: float) -> None:
        print(channel, value.sum(), timestamp)

    with model.subscribe("/lawn/wet", on_change, min_change=0.01) as subscription:
        active: bool = subscription.active
    subscription.unsubscribe()

    async def watch() -> None:
        async for channel, value in model.changes(channels=["/lawn/wet"]):
            print(channel, value.sum())

    with fenlo.Fenlo.compile("m") as closing:
        closing.close()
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
    # A writer of unknown kind takes no write call that fits every kind; narrow it first.
    'fenlo.Fenlo.compile("m").make_writer("/x").write([0.5], None)',
    'fenlo.Fenlo.compile("m").make_writer_for("x").write("normal", [[0.0], [1.0]])',
    'speed: fenlo.NumberWriter = fenlo.Fenlo.compile("m").make_writer("/x")',
    'fenlo.Fenlo.compile("m").subscribe("/t", print, 0.5)',
    'fenlo.Fenlo.compile("m").subscribe("/t", 5)',
    'fenlo.Fenlo.compile("m").changes(channels=[1])',
    'fenlo.Fenlo.compile("m").connect_mqtt("localhost", 1883, "site")',
    'fenlo.Fenlo.compile("m").connect_mqtt("localhost", 1883).stats()["messages"]',
]


def stub_methods():
    """{(class, method): the stub's function definition} for every method a user calls:
    public names, `__new__` and the notebook hook `_repr_svg_`, of the public classes (the
    stub's private protocols describe objects made in Python)."""
    tree = ast.parse((ROOT / "fenlo" / "__init__.pyi").read_text(encoding="utf-8"))
    methods = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and (not item.name.startswith("_") or item.name in ("__new__", "_repr_svg_")):
                methods[(node.name, item.name)] = item
    return methods


def stub_parameters(function):
    """[(name, kind, default)] of a stub function: kind "positional" (positional or keyword)
    or "keyword" (keyword-only); default the value, or `inspect.Parameter.empty`."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults
    ]
    parameters = [(a.arg, "positional", d) for a, d in zip(positional, defaults)]
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        parameters.append((a.arg, "keyword", inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    return parameters


def runtime_parameters(cls, name):
    """The same for the module's method, read from its __text_signature__."""
    target = cls if name == "__new__" else getattr(cls, name)
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional", inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds.get(p.kind, str(p.kind)), p.default) for p in inspect.signature(target).parameters.values()]


def test_every_method_has_the_stubs_signature():
    methods = stub_methods()
    runtime = {
        (cls.__name__, name)
        for cls in (getattr(fenlo, n) for n in fenlo.__all__)
        for name in dir(cls)
        if (not name.startswith("_") or name == "_repr_svg_") and callable(getattr(cls, name))
    }
    assert runtime == {key for key in methods if key[1] != "__new__"}
    for (class_name, name), function in methods.items():
        stub = stub_parameters(function)
        if stub and stub[0][0] in ("self", "cls"):
            stub = stub[1:]  # the runtime signature of a method (or of the class) starts after it
        found = runtime_parameters(getattr(fenlo, class_name), name)
        if found and found[0][0] == "self":
            found = found[1:]
        assert [(n, k) for n, k, _ in found] == [(n, k) for n, k, _ in stub], (class_name, name)
        for (n, _, want), (_, _, got) in zip(stub, found):
            assert type(got) is type(want) and got == want, (class_name, name, n, got, want)


# Methods beyond the ones whose docstrings the module's specification fixes (most of those
# carry the signature block alone): their text at run time is the stub's.
DOCUMENTED_AS_IN_THE_STUB = [("Fenlo", "check"), ("Fenlo", "flush"), ("ReactiveCircuit", "values"),
                             ("ReactiveCircuit", "_repr_svg_")]


@pytest.mark.parametrize("class_name, name", DOCUMENTED_AS_IN_THE_STUB)
def test_added_methods_carry_the_stubs_text(class_name, name):
    stub = ast.get_docstring(stub_methods()[(class_name, name)], clean=True)
    text = getattr(getattr(fenlo, class_name), name).__doc__
    assert text == stub


def test_type_checker_uses_the_stub(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (pip install mypy)")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text("import fenlo\n" + "\n".join(BAD) + "\n")
    result = run_module(["mypy", "--strict", "--no-error-summary", "good.py", "bad.py"], tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if line.startswith("good.py")], result.stdout
    refused = {int(line.split(":")[1]) for line in errors if line.startswith("bad.py")}
    assert refused == set(range(2, len(BAD) + 2)), result.stdout
