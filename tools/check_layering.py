#!/usr/bin/env python3
"""Checks that every project include runs down the layers of the core.

Layers, lowest first: common, tracking, frequency (channels/estimator and
channels/clustering), circuit, channels, language, mqtt; python_api may use them all.
The decision diagrams (diagrams) stand beside that chain: above common, below language.
A source file in src/<folder>/ or a test in tests/cpp/<folder>/ may include headers of
its own layer and of the layers below it. Prints every include that runs the wrong way
and exits with status 1 if there is one.
"""
import pathlib
import re
import sys

# The layers each layer builds on directly; what it may include is their closure.
USES = {
    "common": [],
    "tracking": ["common"],
    "frequency": ["tracking"],
    "circuit": ["frequency"],
    "channels": ["circuit"],
    "diagrams": ["common"],
    "language": ["channels", "diagrams"],
    "mqtt": ["language"],
    "python_api": ["mqtt"],
}
FREQUENCY = {"estimator", "clustering"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path: pathlib.PurePosixPath) -> str | None:
    """The layer a file belongs to, from its path relative to src/ or tests/cpp/."""
    folder = path.parts[0] if len(path.parts) > 1 else None
    if folder == "channels" and path.stem.removesuffix("_test") in FREQUENCY:
        return "frequency"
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


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    wrong = []
    for base in (root / "src", root / "tests" / "cpp"):
        for file in sorted(base.rglob("*")):
            if file.suffix not in {".hpp", ".cpp"}:
                continue
            relative = pathlib.PurePosixPath(file.relative_to(base).as_posix())
            own = layer_of(relative)
            if own is None:
                continue
            for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
                target = layer_of(pathlib.PurePosixPath(included))
                if target is not None and target not in below(own):
                    wrong.append(f"{file.relative_to(root)}: {own} includes {included} ({target})")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
