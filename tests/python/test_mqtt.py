"""A model served over MQTT, end to end against a real broker: Debian's mosquitto, started by
the tests on 127.0.0.1 with a free port, talked to with mosquitto_pub and mosquitto_sub."""
import logging
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

import fenlo

MODEL = """
rain <- source("/weather/rain", Probability).
sprinkler <- source("/garden/sprinkler", Boolean).
temp <- source("/weather/temp", Number).
gap <- source("/radar/gap", Density).
{dry, wet, icy} <- source("/road/surface", Categorical).
wet_lawn <- P(0.9) if rain.
wet_lawn <- P(0.8) if sprinkler.
hot <- P(0.7) if temp > 25.
close_by if gap < 10.
slippery if wet.
slippery <- P(0.5) if icy.
wet_lawn -> target("/lawn/wet").
hot -> target("/weather/hot").
close_by -> target("/radar/close").
slippery -> target("/road/slippery").
"""

# The tools of the broker's packages run without the sanitizer runtime the test command may
# preload into Python and its children.
TOOL_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1:`port`, with a configuration of its own in `directory`."""

    def __init__(self, directory):
        self.port = free_port()
        self.config = directory / "mosquitto.conf"
        self.config.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n")
        self.process = None
        self.start()

    def start(self):
        program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.process = subprocess.Popen([program, "-c", str(self.config)], env=TOOL_ENV)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("mosquitto did not start")
                time.sleep(0.005)

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def publish(self, topic, payload):
        subprocess.run(
            ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-m", payload],
            check=True, env=TOOL_ENV, timeout=10,
        )

    def retained(self, topic):
        """The message the broker keeps for `topic`, or None."""
        result = subprocess.run(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-C", "1", "-W", "1"],
            capture_output=True, text=True, env=TOOL_ENV, timeout=10,
        )
        return result.stdout.strip() or None


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path)
    yield broker
    broker.stop()


def threads():
    return len(os.listdir("/proc/self/task"))


def expected_targets(rain, sprinkler, temp, low, high, surface):
    """The targets in closed form: a noisy-or, a weighted threshold, a uniform CDF and a
    weighted disjunction over exclusive categories."""
    return {
        "/lawn/wet": 1 - (1 - 0.9 * rain) * (1 - 0.8 * sprinkler),
        "/weather/hot": 0.7 if temp > 25 else 0.0,
        "/radar/close": min(max((10 - low) / (high - low), 0.0), 1.0),
        "/road/slippery": surface.get("wet", 0.0) + 0.5 * surface.get("icy", 0.0),
    }


ROUNDS = [
    (0.25, True, 30.0, 0.0, 20.0, {"dry": 0.5, "wet": 0.25, "icy": 0.25}),
    (1.0, False, 12.0, 5.0, 25.0, {"wet": 1.0}),
    (0.0, True, 25.5, 12.0, 20.0, {"dry": 0.25, "icy": 0.75}),
]


def send_round(broker, prefix, rain, sprinkler, temp, low, high, surface):
    import json

    under = f"{prefix}/" if prefix else ""
    broker.publish(f"{under}weather/rain", json.dumps(rain))
    broker.publish(f"{under}garden/sprinkler", json.dumps(sprinkler))
    broker.publish(f"{under}weather/temp", json.dumps([temp]))
    broker.publish(f"{under}radar/gap", json.dumps({"dist": "uniform", "params": [low, high]}))
    broker.publish(f"{under}road/surface", json.dumps(surface))


def wait_for_messages(bridge, count):
    deadline = time.monotonic() + 10
    while bridge.stats()["messages_in"] < count and time.monotonic() < deadline:
        time.sleep(0.002)
    assert bridge.stats()["messages_in"] == count


def retained_message(broker, topic):
    import json

    message = broker.retained(topic)
    return None if message is None else json.loads(message)


def test_sensor_values_give_the_targets_and_the_bridge_publishes_them(broker, eventually):
    model = fenlo.Fenlo.compile(MODEL)
    with model.connect_mqtt("127.0.0.1", broker.port, prefix="farm", retain=True) as bridge:
        # Every target at once, with its current value.
        for channel in expected_targets(*ROUNDS[0]):
            assert eventually(lambda: retained_message(broker, "farm" + channel) is not None, timeout=20), channel
        for n, values in enumerate(ROUNDS, start=1):
            sent_at = time.time()
            send_round(broker, "farm", *values)
            for channel, value in expected_targets(*values).items():
                # Published by the model's background updates: nobody calls update().
                assert eventually(lambda: (message := retained_message(broker, "farm" + channel)) is not None
                                  and message["value"] == [pytest.approx(value, abs=1e-12)], timeout=20), (n, channel)
                assert retained_message(broker, "farm" + channel)["timestamp"] >= sent_at - 1.0
        stats = bridge.stats()
        assert stats["messages_in"] == 15 and stats["payloads_dropped"] == 0 and stats["targets_published"] >= 12
    with model.connect_mqtt("127.0.0.1", broker.port, prefix="calm", min_change=0.5) as bridge:
        assert eventually(lambda: bridge.stats()["targets_published"] == 4), bridge.stats()  # the current values
        published = bridge.stats()["targets_published"]
        broker.publish("calm/weather/rain", "0.75")  # /lawn/wet moves from 0.8 to 0.935: not enough
        wait_for_messages(bridge, 1)
        model.flush()
        time.sleep(0.2)
        assert bridge.stats()["targets_published"] == published


BAD_PAYLOADS = [
    ("weather/rain", "high", "not JSON"),
    ("weather/rain", "[0.5, 0.5]", "takes 1 value per slot block, got 2"),
    ("garden/sprinkler", "1", "a Boolean source takes true or false"),
    ("weather/temp", '"30"', "got a string"),
    ("radar/gap", '{"dist": "gamma", "params": [1, 1]}', "Unknown distribution 'gamma'"),
    ("radar/gap", '{"dist": "normal"}', 'needs "params"'),
    ("road/surface", '{"snow": 1}', 'unknown category "snow"'),
]


def test_bad_payloads_are_counted_logged_and_dropped(broker, caplog, eventually, leaves):
    caplog.set_level(logging.INFO, logger="fenlo")
    model = fenlo.Fenlo.compile(MODEL)
    with model.connect_mqtt("127.0.0.1", broker.port) as bridge:
        broker.publish("weather/rain", "0.25")
        for topic, payload, _ in BAD_PAYLOADS:
            broker.publish(topic, payload)
        broker.publish("garden/sprinkler", "true")
        wait_for_messages(bridge, len(BAD_PAYLOADS) + 2)
        model.flush()
        assert bridge.stats()["payloads_dropped"] == len(BAD_PAYLOADS)
        values = leaves(model)
        assert values["rain"] == [0.25] and values["sprinkler"] == [1.0]  # the good ones around them arrive

        def warnings():
            return [r.getMessage() for r in caplog.records if r.name == "fenlo" and r.levelno == logging.WARNING]

        assert eventually(lambda: len(warnings()) == len(BAD_PAYLOADS))
        for (topic, _, reason), message in zip(BAD_PAYLOADS, warnings()):
            assert message.startswith(f'dropped the payload on MQTT topic "{topic}": ') and reason in message
    assert any(r.getMessage().startswith("connected to the MQTT broker") for r in caplog.records)


def lawn_is(broker, value):
    message = retained_message(broker, "lawn/wet")
    return message is not None and message["value"] == [pytest.approx(value, abs=1e-12)]


def test_bridge_recovers_when_the_broker_restarts(broker, eventually, leaves):
    model = fenlo.Fenlo.compile(MODEL)
    with model.connect_mqtt("127.0.0.1", broker.port, retain=True) as bridge:
        send_round(broker, None, 0.25, False, 20.0, 0.0, 20.0, {"dry": 1.0})
        wait_for_messages(bridge, 5)
        assert eventually(lambda: lawn_is(broker, 0.225))

        broker.kill()
        assert eventually(lambda: not bridge.stats()["connected"])
        assert not bridge.publish("/lawn/wet", [0.5])
        time.sleep(0.3)  # a few attempts fail meanwhile
        broker.start()  # same port, without the retained messages

        assert eventually(lambda: bridge.stats()["connected"], timeout=10)
        assert bridge.stats()["reconnects"] == 1
        assert eventually(lambda: lawn_is(broker, 0.225))  # published again
        broker.publish("weather/rain", "0.75")  # subscribed again
        wait_for_messages(bridge, 6)
        model.flush()
        assert leaves(model)["rain"] == [0.75]
        assert eventually(lambda: lawn_is(broker, 0.675))


def test_no_thread_is_left_after_close(broker):
    model = fenlo.Fenlo.compile(MODEL)
    model.get_reactive_circuit().full_update()  # the evaluation's worker threads start on first use
    before = threads()
    bridge = model.connect_mqtt("127.0.0.1", broker.port)
    assert threads() == before + 2  # the network thread and the log thread
    bridge.close()
    bridge.close()
    assert threads() == before
    assert bridge.stats()["connected"] is False and not bridge.publish("/lawn/wet", [0.5])
    assert "closed" in repr(bridge)

    with model.connect_mqtt("127.0.0.1", broker.port):
        broker.kill()  # closing while it waits to reconnect
    assert threads() == before


def test_connect_errors(broker):
    model = fenlo.Fenlo.compile(MODEL)
    before = threads()
    start = time.monotonic()
    with pytest.raises(ConnectionError, match=r"no connection to the MQTT broker at 127\.0\.0\.1:\d+ within 0\.3 s: "
                                              r"Connection refused"):
        model.connect_mqtt("127.0.0.1", free_port(), timeout=0.3)
    assert time.monotonic() - start < 2
    assert threads() == before

    for kwargs, error, message in [
        ({"port": 0}, ValueError, "port must be between 1 and 65535, got 0"),
        ({"port": 70000}, ValueError, "port must be between 1 and 65535, got 70000"),
        ({"qos": 3}, ValueError, "qos must be 0, 1 or 2, got 3"),
        ({"prefix": "site/+"}, ValueError, 'channel "/weather/rain" has no valid MQTT topic'),
        ({"port": "1883"}, TypeError, "port"),
    ]:
        with pytest.raises(error, match=message):
            model.connect_mqtt("127.0.0.1", **{"port": broker.port, **kwargs})
    with model.connect_mqtt("127.0.0.1", broker.port) as bridge:
        with pytest.raises(RuntimeError, match="No target with channel '/weather/rain' found"):
            bridge.publish("/weather/rain", [0.5])
    assert threads() == before


# The command line.

ROOT = pathlib.Path(__file__).resolve().parents[2]


def fenlo_command(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "fenlo", *args], capture_output=True, text=True, timeout=120, **kwargs)


def test_check_prints_diagnostics_with_lines_and_fails_on_errors(tmp_path):
    good = tmp_path / "good.fenlo"
    good.write_text(MODEL)
    warned = tmp_path / "warned.fenlo"
    warned.write_text('a <- source("/a", Probability).\nb if c.\nb -> target("/b").\n')
    broken = tmp_path / "broken.fenlo"
    broken.write_text('a <- source("/a", Probability).\nb if a and X.\nb -> target("/b").\n')

    result = fenlo_command("check", str(good), str(warned))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{good}: 0 warnings, 0 errors",
        f"{warned}:2:1: warning (undefined_atom): no source, category or rule defines the body atom 'c', so it "
        "never holds",
        "    b if c.",
        f"{warned}: 1 warning, 0 errors",
    ]
    assert fenlo_command("check", "--strict", str(warned)).returncode == 1

    result = fenlo_command("check", str(broken), str(tmp_path / "missing.fenlo"))
    assert result.returncode == 1
    # The solver's rejection leads with the statement's diagnostic.
    assert f"{broken}:2:1: error: 'X' starts with an uppercase letter" in result.stdout
    assert "clingo cannot read the program" in result.stdout
    assert f"{broken}: 1 warning, 1 error" in result.stdout
    assert f"{tmp_path / 'missing.fenlo'}: error: No such file or directory" in result.stdout


def start_service(broker, tmp_path, saved=False):
    """`fenlo run` on MODEL (saved by `fenlo compile` first when `saved`) with the prefix
    "farm", retained targets and a summary every 0.2 s; returns the process and its log file
    once it serves."""
    model = tmp_path / "farm.fenlo"
    model.write_text(MODEL)
    if saved:
        program = tmp_path / "farm.program"
        result = fenlo_command("compile", str(model), "-o", str(program))
        assert result.returncode == 0, result.stdout + result.stderr
        model = program
    log = tmp_path / "run.log"
    with open(log, "w") as stderr:
        service = subprocess.Popen(
            [sys.executable, "-m", "fenlo", "run", str(model), "--mqtt", f"127.0.0.1:{broker.port}", "--prefix",
             "farm", "--retain", "--summary-every", "0.2"],
            stderr=stderr, text=True,
        )
    deadline = time.monotonic() + 60
    while "serving <fenlo.MqttBridge" not in log.read_text():
        assert service.poll() is None and time.monotonic() < deadline, log.read_text()
        time.sleep(0.01)
    return service, log


def published(broker, channel, value):
    import json

    message = broker.retained("farm" + channel)
    return message is not None and json.loads(message)["value"][0] == pytest.approx(value, abs=1e-12)


def test_run_serves_the_model_until_sigterm(broker, tmp_path, eventually):
    service, log = start_service(broker, tmp_path)
    try:
        assert eventually(lambda: published(broker, "/weather/hot", 0.0))  # every target at the start
        send_round(broker, "farm", *ROUNDS[0])
        for channel, value in expected_targets(*ROUNDS[0]).items():
            assert eventually(lambda: published(broker, channel, value)), channel
        assert eventually(lambda: "summary: 5 messages in" in log.read_text()), log.read_text()

        # A restarted broker has lost the retained targets: they are published again, and
        # the sources are subscribed again.
        broker.kill()
        broker.start()
        assert eventually(lambda: published(broker, "/lawn/wet", expected_targets(*ROUNDS[0])["/lawn/wet"]),
                          timeout=10), log.read_text()
        send_round(broker, "farm", *ROUNDS[1])
        for channel, value in expected_targets(*ROUNDS[1]).items():
            assert eventually(lambda: published(broker, channel, value)), channel
    finally:
        service.send_signal(signal.SIGTERM)
        code = service.wait(30)
    text = log.read_text()
    assert code == 0, text
    assert "stopped by SIGTERM; 10 messages in" in text and ", 1 reconnect" in text
    assert "disconnected from the MQTT broker" in text


def test_run_serves_a_saved_program(broker, tmp_path, eventually):
    service, log = start_service(broker, tmp_path, saved=True)
    try:
        send_round(broker, "farm", *ROUNDS[0])
        for channel, value in expected_targets(*ROUNDS[0]).items():
            assert eventually(lambda: published(broker, channel, value)), channel
    finally:
        service.send_signal(signal.SIGTERM)
        code = service.wait(30)
    assert code == 0, log.read_text()
    assert "loaded <fenlo.Fenlo LogProb" in log.read_text()


def test_run_stops_cleanly_on_sigint(broker, tmp_path):
    service, log = start_service(broker, tmp_path)
    service.send_signal(signal.SIGINT)
    assert service.wait(30) == 0, log.read_text()
    assert "stopped by SIGINT; 0 messages in" in log.read_text()
