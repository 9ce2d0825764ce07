"""Every ```python block of docs/language.md is a complete program that runs, in a fresh
interpreter, and prints exactly the lines listed under its trailing `# Output:` comment."""

import pathlib
import subprocess
import sys

import pytest

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "language.md"
OUTPUT_MARKER = "# Output:"


def python_blocks(text):
    """(first line number, code) of every ```python fenced block, in document order."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```python":
            i += 1
            continue
        start = i + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        if end == len(lines):
            raise ValueError(f"the ```python block at line {i + 1} is not closed")
        blocks.append((start + 1, "\n".join(lines[start:end]) + "\n"))
        i = end + 1
    return blocks


def expected_output(code):
    """The lines listed after a final `# Output:` comment line, or None when there is none."""
    lines = code.splitlines()
    if OUTPUT_MARKER not in (line.strip() for line in lines):
        return None
    marker = max(i for i, line in enumerate(lines) if line.strip() == OUTPUT_MARKER)
    expected = []
    for line in lines[marker + 1 :]:
        if not line.startswith("#"):
            raise ValueError(f"a line after {OUTPUT_MARKER!r} is not a comment: {line!r}")
        expected.append(line[2:] if line.startswith("# ") else line[1:])
    return expected


BLOCKS = python_blocks(DOC.read_text(encoding="utf-8"))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("```python\nprint(1)\n```\n", [(2, "print(1)\n")]),
        ("intro\n```sh\nls\n```\n```python\na = 1\n\nb = 2\n```\n", [(6, "a = 1\n\nb = 2\n")]),
        ("```python\nx = 1\n```\ntext\n```python\ny = 2\n```\n", [(2, "x = 1\n"), (6, "y = 2\n")]),
        ("```text\nprint(1)\n```\n", []),
    ],
    ids=["one", "other-languages-skipped", "two", "text-block-skipped"],
)
def test_blocks_are_extracted_with_their_line_numbers(text, expected):
    assert python_blocks(text) == expected


def test_an_unclosed_block_is_an_error():
    with pytest.raises(ValueError, match="line 2"):
        python_blocks("intro\n```python\nprint(1)\n")


@pytest.mark.parametrize(
    "code, expected",
    [
        ("print(1)\n", None),
        ("print(1)\n# Output:\n# 1\n", ["1"]),
        ("print('')\nprint(' a')\n# Output:\n#\n#  a\n", ["", " a"]),
        ("# Output: is only a marker alone on its line\nprint(2)\n# Output:\n# 2\n", ["2"]),
    ],
    ids=["none", "one-line", "blank-and-indented", "last-marker-counts"],
)
def test_expected_output_is_read_from_the_trailing_comment(code, expected):
    assert expected_output(code) == expected


def test_code_after_the_output_comment_is_rejected():
    with pytest.raises(ValueError, match="not a comment"):
        expected_output("# Output:\n# 1\nprint(1)\n")


def test_the_reference_has_its_examples():
    assert len(BLOCKS) >= 15
    assert all("import fenlo" in code for _, code in BLOCKS)


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"line{line}" for line, _ in BLOCKS])
def test_example_runs_and_prints_what_the_doc_says(line, code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    head = "\n".join(code.splitlines()[:6])
    where = f"docs/language.md, the example at line {line}:\n{head}\n..."
    assert result.returncode == 0, f"{where}\nfailed with:\n{result.stderr[-4000:]}"
    expected = expected_output(code)
    if expected is not None:
        printed = [text.rstrip() for text in result.stdout.splitlines()]
        assert printed == [text.rstrip() for text in expected], f"{where}\nprinted:\n{result.stdout}"
