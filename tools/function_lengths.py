#!/usr/bin/env python3
"""Lists the functions of src/ longer than a limit (100 lines by default).

A function is found by its body: an opening brace at the end of a line that starts at
namespace or class indentation and does not open a type or a namespace, matched to its
closing brace at the same indentation. Lambdas and nested blocks count toward the function
that holds them. Usage: function_lengths.py [--limit N] [ROOT]; exits with 1 when a function
is longer than the limit.
"""
import argparse
import pathlib
import re
import sys

OPENS_TYPE = re.compile(r"^\s*(template\s*<.*>\s*)?(namespace|class|struct|union|enum|extern)\b")
CONTROL = re.compile(r"^\s*(if|for|while|switch|else|do|try|catch)\b")


def long_functions(root: pathlib.Path, limit: int) -> list[tuple[str, int, int, str]]:
    found = []
    for file in sorted((root / "src").rglob("*")):
        if file.suffix not in {".cpp", ".hpp"}:
            continue
        lines = file.read_text(encoding="utf-8").splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            indent = len(line) - len(line.lstrip())
            if (line.rstrip().endswith("{") and indent <= 2 and not OPENS_TYPE.match(line)
                    and not CONTROL.match(line) and "=" not in line.split("(")[0] and "(" in "".join(lines[max(0, i - 3):i + 1])):
                closing = " " * indent + "}"
                for j in range(i + 1, len(lines)):
                    if lines[j].startswith(closing) and (len(lines[j]) == len(closing) or lines[j][len(closing)] in ";) "):
                        length = j - i + 1
                        if length > limit:
                            start = i
                            while start > 0 and lines[start - 1].strip() and not lines[start - 1].strip().startswith("//") \
                                    and not lines[start - 1].rstrip().endswith((";", "}", "{")):
                                start -= 1
                            found.append((str(file.relative_to(root)), start + 1, length, lines[start].strip()[:90]))
                        i = j
                        break
            i += 1
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=100)
    parser.add_argument("root", nargs="?", default=str(pathlib.Path(__file__).resolve().parent.parent))
    args = parser.parse_args()
    found = long_functions(pathlib.Path(args.root), args.limit)
    for path, line, length, head in found:
        print(f"{path}:{line}: {length} lines: {head}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
