#!/usr/bin/env python3
"""Checks that every project include runs down the layers of the core.

The layers form one chain, lowest first: common, tracking, diagrams, circuit, language
(the compiler), channels, model (the running model), mqtt, python_api. The MQTT client
and topics (mqtt/client, mqtt/topic) are a layer of their own on common alone, as their
library is. A source file in src/<folder>/ or a test in tests/cpp/<folder>/ may include
headers of its own layer and of the layers below it, and only python_api may include
Python's headers (Python.h, NumPy's). Every spelling counts: "model/model.hpp",
<model/model.hpp> and "../model/model.hpp" name the same header.

Usage: check_layering.py [ROOT] (the repository by default). Prints every include that
runs the wrong way and exits with status 1 if there is one.
"""
import os
import pathlib
import re
import sys

# The chain, lowest first; each layer may include itself and every layer before it.
CHAIN = ["common", "tracking", "diagrams", "circuit", "language", "channels", "model", "mqtt", "python_api"]
# The layers each layer builds on directly; what it may include is their closure.
USES = {layer: CHAIN[i - 1:i] for i, layer in enumerate(CHAIN)}
USES["mqtt_client"] = ["common"]
USES["mqtt"] = ["model", "mqtt_client"]
MQTT_CLIENT = {"client", "topic", "mqtt_support"}  # the client tests' helpers too
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
PYTHON_HEADERS = re.compile(r"^(Python\.h|numpy/|py[a-z]*\.h$)")


def layer_of(path: pathlib.PurePosixPath) -> str | None:
    """The layer a file belongs to, from its path relative to src/ or tests/cpp/."""
    folder = path.parts[0] if len(path.parts) > 1 else None
    if folder == "mqtt" and path.stem.removesuffix("_test") in MQTT_CLIENT:
        return "mqtt_client"
    return folder if folder in USES else None


def below(layer: str) -> set[str]:
    """The layers `layer` may include: itself and every layer it builds on, transitively."""
    seen = {layer}
    todo = [layer]
    while todo:
        for used in USES[todo.pop()]:
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def included_layer(root: pathlib.Path, file: pathlib.Path, quote: str, name: str) -> str | None:
    """The layer of the header an include names, whatever its spelling: a quoted name is
    looked up beside the including file first; then every name is read relative to src/
    or tests/cpp/."""
    if quote == '"':
        beside = pathlib.Path(os.path.normpath(file.parent / name))
        for base in (root / "src", root / "tests" / "cpp"):
            if beside.is_relative_to(base) and beside.exists():
                return layer_of(pathlib.PurePosixPath(beside.relative_to(base).as_posix()))
    return layer_of(pathlib.PurePosixPath(os.path.normpath(name)))


def wrong_includes(root: pathlib.Path) -> list[str]:
    wrong = []
    for base in (root / "src", root / "tests" / "cpp"):
        for file in sorted(base.rglob("*")):
            if file.suffix not in {".hpp", ".cpp", ".h"}:
                continue
            own = layer_of(pathlib.PurePosixPath(file.relative_to(base).as_posix()))
            if own is None:
                continue
            for quote, name in INCLUDE.findall(file.read_text(encoding="utf-8")):
                where = f"{file.relative_to(root)}: {own} includes {name}"
                if PYTHON_HEADERS.match(name) and own != "python_api":
                    wrong.append(f"{where} (Python's headers belong to python_api only)")
                    continue
                target = included_layer(root, file, quote, name)
                if target is not None and target not in below(own):
                    wrong.append(f"{where} ({target})")
    return wrong


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    wrong = wrong_includes(root)
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
