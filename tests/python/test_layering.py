"""The layering check (tools/check_layering.py) on a small tree of its own: every spelling of
a wrong-way include is found, and the right-way ones pass."""
import itertools
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layering.py"


def check(tmp_path, files):
    for name, text in {"src/model/model.hpp": "", "src/common/error.hpp": "", **files}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    result = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


@pytest.mark.parametrize("include", [
    '#include "model/model.hpp"',
    "#include <model/model.hpp>",
    '#include "../model/model.hpp"',
    '#  include   "../../src/model/model.hpp"',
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
        "src/python_api/m.cpp": "#include <Python.h>\n#include <model/model.hpp>\n",
        "tests/cpp/model/t.cpp": '#include "model/model.hpp"\n#include "support/helpers.hpp"\n',
        "tests/cpp/support/helpers.hpp": "",
    })
    assert (code, out) == (0, "")


CHAIN = ["common", "tracking", "diagrams", "circuit", "language", "channels", "model", "mqtt", "python_api"]


@pytest.mark.parametrize("lower,upper", list(itertools.combinations(CHAIN, 2)))
def test_every_pair_of_layers_includes_one_way_only(tmp_path, lower, upper):
    files = {f"src/{lower}/low.hpp": "", f"src/{upper}/high.hpp": ""}
    code, out = check(tmp_path, {**files, f"src/{upper}/x.cpp": f'#include "{lower}/low.hpp"\n'})
    assert (code, out) == (0, "")
    code, out = check(tmp_path, {**files, f"src/{upper}/x.cpp": "", f"src/{lower}/y.cpp": f'#include "{upper}/high.hpp"\n'})
    assert code == 1 and out.startswith(f"src/{lower}/y.cpp: {lower} includes {upper}/high.hpp"), out


def test_the_mqtt_client_stands_on_common_alone(tmp_path):
    code, out = check(tmp_path, {"src/mqtt/client.hpp": '#include "model/model.hpp"\n#include "common/error.hpp"\n',
                                 "src/mqtt/bridge.hpp": '#include "model/model.hpp"\n#include "mqtt/client.hpp"\n'})
    assert code == 1 and out == "src/mqtt/client.hpp: mqtt_client includes model/model.hpp (model)\n", out
