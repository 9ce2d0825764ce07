"""The layering check (tools/check_layering.py) on a small tree of its own: every spelling of
a wrong-way include is found, and the right-way ones pass."""
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layering.py"


def check(tmp_path, files):
    for name, text in {"src/language/compiled.hpp": "", "src/common/error.hpp": "", **files}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    result = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


@pytest.mark.parametrize("include", [
    '#include "language/compiled.hpp"',
    "#include <language/compiled.hpp>",
    '#include "../language/compiled.hpp"',
    '#  include   "../../src/language/compiled.hpp"',
    "#include <Python.h>",
    '#include "numpy/arrayobject.h"',
])
def test_a_wrong_way_include_is_found_in_every_spelling(tmp_path, include):
    code, out = check(tmp_path, {"src/circuit/x.cpp": f"{include}\n"})
    assert code == 1 and out.startswith("src/circuit/x.cpp: circuit includes "), out


def test_includes_down_the_layers_pass(tmp_path):
    code, out = check(tmp_path, {
        "src/circuit/x.cpp": '#include "common/error.hpp"\n#include "../common/error.hpp"\n#include <vector>\n'
                             '#include "x.hpp"\n',
        "src/circuit/x.hpp": "",
        "src/python_api/m.cpp": "#include <Python.h>\n#include <language/compiled.hpp>\n",
        "tests/cpp/language/t.cpp": '#include "language/compiled.hpp"\n#include "support/helpers.hpp"\n',
        "tests/cpp/support/helpers.hpp": "",
    })
    assert (code, out) == (0, "")
