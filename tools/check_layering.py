#!/usr/bin/env python3
"""Checks that every project include runs down the layers of the core.

Layers, lowest first: common, tracking, frequency (channels/estimator and
channels/clustering), circuit, channels, language, mqtt; python_api may use them all. A source
file in src/<folder>/ or a test in tests/cpp/<folder>/ may include headers of its own
layer and of the layers below it. Prints every include that runs the wrong way and exits
with status 1 if there is one.
"""
import pathlib
import re
import sys

ORDER = ["common", "tracking", "frequency", "circuit", "channels", "language", "mqtt", "python_api"]
FREQUENCY = {"estimator", "clustering"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path: pathlib.PurePosixPath) -> str | None:
    """The layer a file belongs to, from its path relative to src/ or tests/cpp/."""
    folder = path.parts[0] if len(path.parts) > 1 else None
    if folder == "channels" and path.stem.removesuffix("_test") in FREQUENCY:
        return "frequency"
    return folder if folder in ORDER else None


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
                if target is not None and ORDER.index(target) > ORDER.index(own):
                    wrong.append(f"{file.relative_to(root)}: {own} includes {included} ({target})")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
