"""Rendering a reactive circuit: the DOT text of hand-built and compiled circuits, SVG files
made by Graphviz's dot and gvpack, and the errors of files and tools that cannot be used.
"""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import fenlo
from conftest import close, leaf_values

RC = fenlo.ReactiveCircuit
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

HEADER = (
    "digraph ReactiveCircuit {\n"
    '    node [color="chartreuse3" margin=0 penwidth=2];\n'
    '    edge [color="gray25" penwidth=2];\n'
)


def node(index, label):
    return f'    {index} [shape="box" style="rounded" label="{label}"];\n'


def edge(parent, child, memory, value):
    return f'    {parent} -> {child} [label="M{memory}={value}" decorate="true"];\n'


def dot_text(circuit, tmp_path):
    path = tmp_path / "circuit.dot"
    circuit.to_dot(str(path))
    return path.read_bytes().decode("utf-8")


def assert_svg(path):
    root = ET.parse(path).getroot()
    assert root.tag in ("svg", "{http://www.w3.org/2000/svg}svg")
    return root


@pytest.fixture
def circuit():
    """t = a·L1 + b, leaf 1 having no name, and a target e without products."""
    circuit = RC(1)
    circuit.add_leaf([0.5], 0.0, "a")
    circuit.add_leaf([0.666], 0.0, "")
    circuit.add_leaf([0.333], 0.0, "b")
    circuit.add_sum_product([[0, 1], [2]], "t")
    circuit.add_sum_product([], "e")
    return circuit


# --- DOT text -----------------------------------------------------------------------------


def test_empty_circuit(tmp_path):
    assert dot_text(RC(3), tmp_path) == HEADER + "}\n"


def test_nodes_and_memory_edges_through_restructuring(circuit, tmp_path):
    assert dot_text(circuit, tmp_path) == HEADER + node(0, r"t\na·L1 + b") + node(1, r"e\n") + "}\n"

    # Lifting a out of t puts a new root above it: t = M1 + a·M0 with M0 = L1 and M1 = b.
    circuit.lift_leaf(0, dag=False)
    lifted = [node(1, r"e\n"), node(2, r"t\nM1 + a·M0"), node(3, "b"), node(4, "L1")]
    # The new edges hold the placeholder until their children are evaluated.
    assert dot_text(circuit, tmp_path) == HEADER + "".join(lifted) + edge(2, 4, 0, "0.00") + edge(2, 3, 1, "0.00") + "}\n"
    circuit.full_update()
    edges = edge(2, 4, 0, "0.67") + edge(2, 3, 1, "0.33")
    assert dot_text(circuit, tmp_path) == HEADER + "".join(lifted) + edges + "}\n"

    # Dropping b below its node gives it a leaf node of its own (the freed index 0).
    circuit.drop_leaf(2, dag=False)
    circuit.full_update()
    dropped = [node(0, "b"), *lifted[:2], node(3, "M2"), lifted[3]]
    assert dot_text(circuit, tmp_path) == HEADER + "".join(dropped) + edges + edge(3, 0, 2, "0.33") + "}\n"
    assert circuit.full_update()["t"].tolist() == pytest.approx([0.5 * 0.666 + 0.333])


def test_targets_of_one_node_are_sorted_bytewise(tmp_path):
    circuit = RC(1)
    for name in ("a", "b", "c"):
        circuit.add_leaf([0.5], 0.0, name)
    for token in ("t2", "t10", "T"):
        circuit.add_sum_product([[0, 1]], token)
    circuit.add_sum_product([[2]], "u")
    circuit.lift_leaf(2)  # merges the three equal nodes
    labels = re.findall(r'^    \d+ \[shape="box" style="rounded" label="(.*)"\];$', dot_text(circuit, tmp_path), re.M)
    assert sorted(labels) == sorted([r"T, t10, t2\na·b", r"u\nc"])


def lifted_ab(shown):
    """t = a·b after lifting a: the root reads b through one memory edge."""
    return HEADER + node(1, r"/t\na·M0") + node(2, "b") + edge(1, 2, 0, shown) + "}\n"


@pytest.mark.parametrize(
    "semiring, shown",
    [(None, "0.25"), ("MaxProduct", "0.25"), ("Fuzzy", "0.25"), ("Boolean", "1.00"), ("ProbGradient", "0.25")],
)
def test_edge_values_of_a_compiled_model_in_plain_form(semiring, shown, eventually, tmp_path):
    model = fenlo.Fenlo.compile(
        'a <- source("/a", Probability).\nb <- source("/b", Probability).\nt if a and b.\nt -> target("/t").',
        semiring=semiring,
    )
    model.make_writer("/b").write([0.25], None)
    encoded = 1.0 if semiring == "Boolean" else 0.25
    assert eventually(lambda: close(leaf_values(model)["b"][:1], [encoded], 1e-9))
    view = model.get_reactive_circuit()
    view.lift_leaf(0, dag=False)
    view.full_update()
    assert dot_text(view, tmp_path) == lifted_ab(shown)


# --- SVG ----------------------------------------------------------------------------------


@pytest.mark.parametrize("keep_dot, files", [(True, ["a.svg", "a.svg.dot"]), (False, ["a.svg"])])
def test_svg_files(circuit, tmp_path, keep_dot, files):
    circuit.to_svg(str(tmp_path / "a.svg"), keep_dot)
    assert sorted(os.listdir(tmp_path)) == files
    assert_svg(tmp_path / "a.svg")
    if keep_dot:
        assert (tmp_path / "a.svg.dot").read_text(encoding="utf-8") == dot_text(circuit, tmp_path)


def test_combined_svg(circuit, tmp_path):
    circuit.lift_leaf(0)
    circuit.full_update()
    circuit.to_combined_svg(str(tmp_path / "c.svg"))
    assert os.listdir(tmp_path) == ["c.svg"]
    assert_svg(tmp_path / "c.svg")


def test_compiled_model_renders(tmp_path):
    model = fenlo.Fenlo.compile(
        """
        rain <- source("/rain", Probability).
        temp <- source("/temp", Number).
        {sunny, cloudy} <- source("/sky", Categorical).
        wet <- P(0.9) if rain.
        wet <- P(0.3) if cloudy and temp < 10.
        umbrella if wet and not sunny.
        umbrella -> target("/umbrella").
        cold if temp < 10.
        cold -> target("/cold").
        """
    )
    view = model.get_reactive_circuit()
    view.full_update()
    text = dot_text(view, tmp_path)
    assert text.startswith(HEADER) and text.endswith("}\n")
    assert r"/umbrella\n" in text and r"/cold\n" in text
    view.to_svg(str(tmp_path / "m.svg"), False)
    view.to_combined_svg(str(tmp_path / "all.svg"))
    assert_svg(tmp_path / "m.svg")
    assert_svg(tmp_path / "all.svg")


def test_path_that_looks_like_an_option(circuit, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    circuit.to_svg("-x.svg", True)
    circuit.to_combined_svg("-c.svg")
    assert sorted(os.listdir(tmp_path)) == ["-c.svg", "-x.svg", "-x.svg.dot"]
    for name in ("-x.svg", "-c.svg"):
        assert_svg(tmp_path / name)


def long_label_model(pairs=4):
    """t if x and y, x and y each holding for any of `pairs` sources: the products of t
    make a label of about 30 KB, past what Graphviz accepts (about 16 KB)."""
    lines = []
    for i in range(pairs):
        lines += [
            f'front_sensor_a{i} <- source("/a{i}", Probability).',
            f'rear_sensor_b{i} <- source("/b{i}", Probability).',
            f"x if front_sensor_a{i}.",
            f"y if rear_sensor_b{i}.",
        ]
    lines += ["t if x and y.", 't -> target("/t").']
    return "\n".join(lines)


def test_long_labels_are_shortened_and_render(tmp_path):
    view = fenlo.Fenlo.compile(long_label_model()).get_reactive_circuit()
    text = dot_text(view, tmp_path)
    labels = re.findall(r'label="(.*?)"', text)
    assert max(len(label.encode("utf-8")) for label in labels) <= 16000
    shortened = [label for label in labels if re.search(r" … \(\+\d+ more products\)$", label)]
    assert shortened, "the model no longer makes a label past Graphviz's limit"

    view.to_svg(str(tmp_path / "m.svg"), True)
    view.to_combined_svg(str(tmp_path / "all.svg"))
    for name in ("m.svg", "all.svg"):
        texts = "".join(assert_svg(tmp_path / name).itertext())
        assert "more products)" in texts, name


# --- failures -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "render, written",
    [
        (lambda c, path: c.to_dot(path), ""),
        (lambda c, path: c.to_svg(path, True), ".dot"),  # the DOT file is written first
        (lambda c, path: c.to_svg(path, False), ""),
        (lambda c, path: c.to_combined_svg(path), ""),
    ],
    ids=["to_dot", "to_svg keep_dot", "to_svg", "to_combined_svg"],
)
def test_path_in_a_missing_directory(circuit, tmp_path, render, written):
    path = str(tmp_path / "missing" / "x.svg")
    with pytest.raises(OSError) as info:
        render(circuit, path)
    # The message is the system's; a note names the file, which a traceback shows below it.
    assert str(info.value) == "No such file or directory (os error 2)"
    assert info.value.__notes__ == [f"while writing the file '{path}{written}'"]
    assert circuit.full_update()["t"].tolist() == pytest.approx([0.666])
    circuit.update_leaf(2, [0.1], 1.0)
    assert circuit.update()["t"].tolist() == pytest.approx([0.5 * 0.666 + 0.1])


# Renders a one-leaf circuit three ways into the folder argv[1], printing each error, then
# shows that the circuit still updates.
RENDER_THREE_WAYS = """
import sys
import fenlo

circuit = fenlo.ReactiveCircuit(1)
circuit.add_leaf([0.5], 0.0, "a")
circuit.add_sum_product([[0]], "t")
for render in (
    lambda: circuit.to_svg(sys.argv[1] + "/a.svg", True),
    lambda: circuit.to_svg(sys.argv[1] + "/b.svg", False),
    lambda: circuit.to_combined_svg(sys.argv[1] + "/c.svg"),
):
    try:
        render()
        print("no error")
    except OSError as error:
        print(type(error).__name__, error)
circuit.update_leaf(0, [0.25], 1.0)
print(circuit.update()["t"].tolist())
"""


def render_three_ways(out, path):
    """The lines RENDER_THREE_WAYS prints, with `path` as the executable search path."""
    result = subprocess.run(
        [sys.executable, "-c", RENDER_THREE_WAYS, str(out)],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PATH": path},
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_graphviz_that_cannot_be_started(tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    lines = render_three_ways(tmp_path, str(empty))
    assert len(lines) == 4, lines
    for line in lines[:3]:
        assert line.startswith("OSError Failed to run graphviz!")
    assert lines[3] == "[0.25]"


@pytest.mark.parametrize(
    "dot, message",
    [
        ("echo '<svg' ; echo ' Error: fake failure ' >&2; exit 1", "dot failed (exit status 1): Error: fake failure"),
        ("exit 0", "dot failed (exit status 0, no output)"),
    ],
    ids=["exit status", "no output"],
)
def test_graphviz_that_fails(tmp_path, dot, message):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool, script in (("dot", dot), ("gvpack", 'cat "$2"')):
        (bin_dir / tool).write_text(f"#!/bin/sh\n{script}\n")
        (bin_dir / tool).chmod(0o755)
    out = tmp_path / "out"
    out.mkdir()
    lines = render_three_ways(out, f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    assert lines == [f"OSError {message}"] * 3 + ["[0.25]"]
    # No SVG was written: a.svg is absent, and b.svg and c.svg hold the DOT text of the
    # step before the failing tool (the reactive circuit, then the combined graphs).
    assert sorted(os.listdir(out)) == ["a.svg.dot", "b.svg", "c.svg"]
    dot_text = (out / "a.svg.dot").read_text(encoding="utf-8")
    assert dot_text.startswith("digraph ReactiveCircuit {")
    assert (out / "b.svg").read_text(encoding="utf-8") == dot_text
    combined = (out / "c.svg").read_text(encoding="utf-8")
    assert combined.startswith(dot_text) and "digraph AlgebraicCircuit {" in combined


def test_keep_dot_is_required(circuit, tmp_path):
    with pytest.raises(TypeError, match="keep_dot"):
        circuit.to_svg(str(tmp_path / "a.svg"))
    assert os.listdir(tmp_path) == []


def test_the_main_examples_model_renders(tmp_path):
    # Its target nodes hold hundreds of products: too wide for Graphviz on one line each.
    spec = importlib.util.spec_from_file_location("main_example", EXAMPLES / "main.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    view = fenlo.Fenlo.compile(example.MODEL).get_reactive_circuit()
    view.full_update()
    view.to_svg(str(tmp_path / "main.svg"), False)
    view.to_combined_svg(str(tmp_path / "combined.svg"))
    for name in ("main.svg", "combined.svg"):
        assert "/decision/brake" in "".join(assert_svg(tmp_path / name).itertext()), name
