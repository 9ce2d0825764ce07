"""The shipped examples run to completion and do what they print."""
import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, cwd=None):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, timeout=120, cwd=cwd
    )


def test_main_job_prints_changing_targets():
    result = run_example("main.py")
    assert result.returncode == 0, result.stderr
    assert "/decision/brake=" in result.stdout and "/decision/hazard=" in result.stdout


def test_mqtt_service_publishes_the_targets_of_the_main_job():
    served = run_example("mqtt_service.py")
    assert served.returncode == 0, served.stdout + served.stderr
    lines = served.stdout.splitlines()
    assert lines[-2].startswith("service: stopped by SIGTERM; 50 messages in, ")
    assert lines[-2].endswith(", 0 dropped payloads, 0 reconnects")
    # The signals of the main job, sent through the broker, give its targets.
    assert lines[-1] == run_example("main.py").stdout.splitlines()[-1]


def test_learning_recovers_the_rule_probabilities():
    result = run_example("learn_parameters.py")
    assert result.returncode == 0, result.stdout + result.stderr
    losses = [float(line.split("log-loss ")[1].split(",")[0]) for line in result.stdout.splitlines() if "log-loss" in line]
    assert losses[-1] < losses[0]


def test_rendering_before_and_after_adapt(tmp_path):
    result = run_example("render_adapt.py", str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    for name in ("circuit_before.svg", "circuit_after.svg"):
        assert ElementTree.parse(tmp_path / name).getroot().tag == "{http://www.w3.org/2000/svg}svg"


def test_readme_snippet_prints_the_right_value_the_first_time():
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    snippet = readme.split("```python\n", 1)[1].split("```", 1)[0]
    assert "model.flush()" in snippet
    for _ in range(5):  # every run, not just eventually
        result = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "0.45\n"

