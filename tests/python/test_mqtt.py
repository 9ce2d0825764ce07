"""A model served over MQTT, end to end against a real broker: Debian's mosquitto, started by
the tests on 127.0.0.1 with a free port, talked to with mosquitto_pub and mosquitto_sub."""
import logging
import os
import pathlib
import pwd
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


USER = "sensor-gateway"
PASSWORD = "correct horse battery staple"
WRONG_PASSWORD = "not the password"


def run_tool(*args):
    subprocess.run(args, check=True, capture_output=True, env=TOOL_ENV, timeout=30)


def make_credentials(directory):
    """A password file hashed by mosquitto_passwd (written in plain text first, so that the
    password is on no command line), a CA, and a certificate signed by it for the broker at
    the address 127.0.0.1 (not for the name "localhost"), made by openssl."""
    passwords = directory / "passwd"
    passwords.write_text(f"{USER}:{PASSWORD}\n")
    run_tool("mosquitto_passwd", "-U", str(passwords))
    config = directory / "openssl.cnf"
    config.write_text("[req]\ndistinguished_name = name\n[name]\n"
                      "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                      "[server]\nsubjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n")
    for name in ("ca", "server"):
        run_tool("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                 str(directory / f"{name}.key"))
    run_tool("openssl", "req", "-x509", "-new", "-key", str(directory / "ca.key"), "-subj", "/CN=Fenlo test CA",
             "-days", "2", "-config", str(config), "-extensions", "ca", "-out", str(directory / "ca.crt"))
    run_tool("openssl", "req", "-new", "-key", str(directory / "server.key"), "-subj", "/CN=127.0.0.1", "-config",
             str(config), "-out", str(directory / "server.csr"))
    run_tool("openssl", "x509", "-req", "-in", str(directory / "server.csr"), "-CA", str(directory / "ca.crt"),
             "-CAkey", str(directory / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", str(config),
             "-extensions", "server", "-out", str(directory / "server.crt"))


class Broker:
    """mosquitto on 127.0.0.1:`port`, with a configuration of its own in `directory`.

    A secured broker is set up as a production one would be: no anonymous clients, the user
    USER with PASSWORD in a password file, and besides the plain listener one with TLS on
    `tls_port` whose CA certificate is `cafile`."""

    def __init__(self, directory, secured=False):
        self.port = free_port()
        self.secured = secured
        lines = ["persistence false", "log_dest none"]
        if secured:
            make_credentials(directory)
            self.tls_port = free_port()
            while self.tls_port == self.port:
                self.tls_port = free_port()
            self.cafile = directory / "ca.crt"
            # Run as root, mosquitto would switch to its own user, which cannot read the
            # test's directory: it keeps the user it was started as.
            lines += [f"user {pwd.getpwuid(os.geteuid()).pw_name}", "allow_anonymous false",
                      f"password_file {directory / 'passwd'}", f"listener {self.port} 127.0.0.1",
                      f"listener {self.tls_port} 127.0.0.1", f"cafile {self.cafile}",
                      f"certfile {directory / 'server.crt'}", f"keyfile {directory / 'server.key'}"]
        else:
            lines += [f"listener {self.port} 127.0.0.1", "allow_anonymous true"]
        self.config = directory / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def start(self):
        program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        # Quiet: run as root, a secured broker warns about it on standard error.
        self.process = subprocess.Popen([program, "-c", str(self.config)], env=TOOL_ENV, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        for port in (self.port, self.tls_port) if self.secured else (self.port,):
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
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

    def tool(self, program, *args):
        """mosquitto_pub or mosquitto_sub on the plain listener, logged in on a secured broker
        (the test's own tools may show the test's password on their command line)."""
        login = ("-u", USER, "-P", PASSWORD) if self.secured else ()
        return [program, "-h", "127.0.0.1", "-p", str(self.port), *login, *args]

    def publish(self, topic, payload):
        subprocess.run(self.tool("mosquitto_pub", "-t", topic, "-m", payload), check=True, env=TOOL_ENV, timeout=10)

    def retained(self, topic):
        """The message the broker keeps for `topic`, or None."""
        result = subprocess.run(self.tool("mosquitto_sub", "-t", topic, "-C", "1", "-W", "1"),
                                capture_output=True, text=True, env=TOOL_ENV, timeout=10)
        return result.stdout.strip() or None

    def watch(self):
        """A subscriber to every topic; stop it with `seen`."""
        return subprocess.Popen(self.tool("mosquitto_sub", "-v", "-t", "#"), stdout=subprocess.PIPE, text=True,
                                env=TOOL_ENV)


def seen(watcher):
    """Every message a watcher received, as "topic payload" lines."""
    watcher.terminate()
    return watcher.communicate(timeout=10)[0].splitlines()


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path)
    yield broker
    broker.stop()


@pytest.fixture
def secured_broker(tmp_path):
    broker = Broker(tmp_path, secured=True)
    yield broker
    broker.stop()


def threads():
    return len(os.listdir("/proc/self/task"))


def thread_names():
    """The names of the process's threads, as ps and top show them."""
    return sorted(pathlib.Path(f"/proc/self/task/{task}/comm").read_text().strip() for task in os.listdir("/proc/self/task"))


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
    names = thread_names()
    bridge = model.connect_mqtt("127.0.0.1", broker.port)
    assert threads() == before + 2  # the network thread and the log thread
    assert sorted(names + ["fenlo-mqtt", "fenlo-mqtt-log"]) == thread_names()
    bridge.close()
    bridge.close()
    assert threads() == before
    assert bridge.stats()["connected"] is False and not bridge.publish("/lawn/wet", [0.5])
    assert "closed" in repr(bridge)

    with model.connect_mqtt("127.0.0.1", broker.port):
        broker.kill()  # closing while it waits to reconnect
    assert threads() == before


def test_connect_errors(broker, tmp_path):
    model = fenlo.Fenlo.compile(MODEL)
    before = threads()
    # A server that takes the connection and never answers: the time-out ends the wait.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        start = time.monotonic()
        with pytest.raises(ConnectionError, match=rf"^no connection to the MQTT broker at 127\.0\.0\.1:{port} within "
                                                  r"0\.3 s$"):
            model.connect_mqtt("127.0.0.1", port, timeout=0.3)
        assert time.monotonic() - start < 2
    assert threads() == before

    password_file = tmp_path / "password"
    password_file.write_text(PASSWORD + "\n")
    for kwargs, error, message in [
        ({"port": 0}, ValueError, "port must be between 1 and 65535, got 0"),
        ({"port": 70000}, ValueError, "port must be between 1 and 65535, got 70000"),
        ({"qos": 3}, ValueError, "qos must be 0, 1 or 2, got 3"),
        ({"prefix": "site/+"}, ValueError, 'channel "/weather/rain" has no valid MQTT topic'),
        ({"port": "1883"}, TypeError, "port"),
        ({"password": PASSWORD}, ValueError, "a password needs a user name"),
        ({"username": USER, "password": PASSWORD, "password_file": password_file}, ValueError,
         "give password or password_file, not both"),
        ({"username": USER, "password": PASSWORD.encode()}, TypeError, "password"),
        ({"username": USER, "password_file": tmp_path / "missing"}, OSError,
         'cannot read the password file ".*missing": No such file or directory'),
        ({"username": USER, "password_file": tmp_path}, OSError, "cannot read the password file .*Is a directory"),
        ({"cafile": tmp_path / "missing.crt"}, OSError, 'cannot read the CA file ".*missing.crt": No such file'),
        ({"certfile": password_file}, ValueError, "a client certificate needs its key file"),
        ({"tls_insecure": True}, ValueError, "tls_insecure needs TLS"),
        ({"reconnect_max": 0}, ValueError, "reconnect_max must be a number of seconds above 0"),
        ({"reconnect_max": float("nan")}, ValueError, "reconnect_max must be a number of seconds above 0"),
    ]:
        with pytest.raises(error, match=message) as raised:
            model.connect_mqtt("127.0.0.1", **{"port": broker.port, **kwargs})
        assert PASSWORD not in str(raised.value)
    with model.connect_mqtt("127.0.0.1", broker.port) as bridge:
        with pytest.raises(RuntimeError, match="No target with channel '/weather/rain' found"):
            bridge.publish("/weather/rain", [0.5])
    assert threads() == before


def test_bridge_serves_through_a_password_protected_tls_broker(secured_broker, tmp_path, eventually):
    broker = secured_broker
    password_file = tmp_path / "password"
    password_file.write_text(PASSWORD + "\n")
    model = fenlo.Fenlo.compile(MODEL)
    with model.connect_mqtt("127.0.0.1", broker.tls_port, prefix="farm", retain=True, username=USER,
                            password_file=password_file, cafile=broker.cafile) as bridge:
        assert repr(bridge).startswith(f"<fenlo.MqttBridge 127.0.0.1:{broker.tls_port} over TLS, 5 source topics")
        assert broker.retained("farm/fenlo/status") == "online"
        send_round(broker, "farm", *ROUNDS[0])
        for channel, value in expected_targets(*ROUNDS[0]).items():
            assert eventually(lambda: (message := retained_message(broker, "farm" + channel)) is not None
                              and message["value"] == [pytest.approx(value, abs=1e-12)], timeout=20), channel
    assert broker.retained("farm/fenlo/status") == "offline"  # said on closing: a DISCONNECT drops the will

    # The password given as such, and a certificate that does not name the host accepted on request.
    with model.connect_mqtt("localhost", broker.tls_port, username=USER, password=PASSWORD, cafile=broker.cafile,
                            tls_insecure=True) as bridge:
        assert bridge.stats()["connected"]
        assert PASSWORD not in repr(bridge)


def test_a_refused_connection_fails_at_once_with_the_reason(secured_broker, caplog):
    broker = secured_broker
    caplog.set_level(logging.INFO, logger="fenlo")
    model = fenlo.Fenlo.compile(MODEL)
    model.get_reactive_circuit().full_update()  # the evaluation's worker threads start on first use
    before = threads()
    watcher = broker.watch()
    nothing = free_port()
    for host, port, kwargs, reason in [
        ("127.0.0.1", broker.port, {"username": USER, "password": WRONG_PASSWORD},
         "the broker refused the connection as not authorised (a wrong user name or password, or a user that may "
         "not connect)"),
        ("127.0.0.1", broker.port, {}, "the broker refused the connection as not authorised (it may want a user name "
                                       "and password)"),
        ("127.0.0.1", broker.tls_port, {"username": USER, "password": PASSWORD, "tls": True},
         "the TLS handshake failed: the broker's certificate is not signed by a trusted CA"),
        ("localhost", broker.tls_port, {"username": USER, "password": PASSWORD, "cafile": broker.cafile},
         "the TLS handshake failed: the broker's certificate is not for the host \"localhost\""),
        ("127.0.0.1", nothing, {}, "nothing accepts connections there (connection refused)"),
    ]:
        start = time.monotonic()
        with pytest.raises(ConnectionError) as raised:
            model.connect_mqtt(host, port, timeout=30, **kwargs)
        assert time.monotonic() - start < 3  # at once, not after the time-out
        assert str(raised.value).startswith(f"cannot connect to the MQTT broker at {host}:{port}: {reason}"), \
            raised.value
        assert threads() == before
    assert seen(watcher) == []  # nothing was published
    assert broker.retained("fenlo/status") is None  # not even before the watcher subscribed
    for record in caplog.records:  # the reasons are the caller's to report
        assert record.levelno < logging.WARNING and PASSWORD not in record.getMessage()
        assert WRONG_PASSWORD not in record.getMessage()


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


def start_service(broker, tmp_path, *options, env=None, saved=False):
    """`fenlo run` on MODEL (saved by `fenlo compile` first when `saved`) with the prefix
    "farm", retained targets and a summary every 0.2 s, on the broker's plain listener
    unless `options` say otherwise; returns the process and its log file once it serves."""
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
            [sys.executable, "-m", "fenlo", "run", str(model), "--prefix", "farm", "--retain", "--summary-every", "0.2",
             *(options or ("--mqtt", f"127.0.0.1:{broker.port}"))],
            stderr=stderr, text=True, env=env,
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


def test_run_logs_in_over_tls_and_its_will_says_offline_when_killed(secured_broker, tmp_path, eventually):
    broker = secured_broker
    password_file = tmp_path / "password"
    password_file.write_text(PASSWORD + "\n")
    service, log = start_service(broker, tmp_path, "--mqtt", f"127.0.0.1:{broker.tls_port}", "--cafile",
                                 str(broker.cafile), "--username", USER, "--password-file", str(password_file))
    try:
        assert broker.retained("farm/fenlo/status") == "online"
        send_round(broker, "farm", *ROUNDS[0])
        for channel, value in expected_targets(*ROUNDS[0]).items():
            assert eventually(lambda: published(broker, channel, value)), channel
    finally:
        service.kill()  # SIGKILL: the broker publishes the will
        service.wait(30)
    assert eventually(lambda: broker.retained("farm/fenlo/status") == "offline"), log.read_text()
    assert PASSWORD not in log.read_text()


def test_run_takes_the_password_from_the_environment(secured_broker, tmp_path):
    broker = secured_broker
    service, log = start_service(broker, tmp_path, "--mqtt", f"127.0.0.1:{broker.port}", "--username", USER,
                                 env={**os.environ, "FENLO_MQTT_PASSWORD": PASSWORD})
    assert broker.retained("farm/fenlo/status") == "online"
    service.send_signal(signal.SIGTERM)
    assert service.wait(30) == 0, log.read_text()
    assert broker.retained("farm/fenlo/status") == "offline"

    # A wrong one fails at once, exit status 1, with the reason and without the password.
    model = tmp_path / "farm.fenlo"
    result = fenlo_command("run", str(model), "--mqtt", f"127.0.0.1:{broker.port}", "--username", USER,
                           env={**os.environ, "FENLO_MQTT_PASSWORD": WRONG_PASSWORD})
    assert result.returncode == 1, result.stderr
    assert (f"ERROR fenlo: cannot connect to the MQTT broker at 127.0.0.1:{broker.port}: the broker refused the "
            "connection as not authorised") in result.stderr
    assert WRONG_PASSWORD not in result.stderr and "WARNING" not in result.stderr


def test_run_refuses_a_password_on_the_command_line(tmp_path):
    for option in (["--password", "s3cret"], ["--password=s3cret"]):
        result = fenlo_command("run", "model.fenlo", "--mqtt", "127.0.0.1", "--username", USER, *option)
        assert result.returncode == 2
        assert "a password is never given on the command line: use --password-file FILE" in result.stderr
        assert "s3cret" not in result.stderr + result.stdout


@pytest.mark.parametrize("text, address", [
    ("broker.example", ("broker.example", None)),
    ("broker.example:1884", ("broker.example", 1884)),
    ("[::1]", ("::1", None)),
    ("[::1]:1884", ("::1", 1884)),
    ("::1", "an IPv6 address goes in brackets"),
    ("broker:0", "with a port from 1 to 65535"),
    ("broker:", "with a port from 1 to 65535"),
    (":1883", "with a port from 1 to 65535"),
    ("[::1", "with a port from 1 to 65535"),
    ("[::1]1883", "with a port from 1 to 65535"),
])
def test_run_takes_the_broker_with_or_without_a_port(text, address, capsys):
    from fenlo import cli

    if isinstance(address, tuple):
        assert cli.parser().parse_args(["run", "model.fenlo", "--mqtt", text]).mqtt == address
    else:
        with pytest.raises(SystemExit):
            cli.parser().parse_args(["run", "model.fenlo", "--mqtt", text])
        assert address in capsys.readouterr().err


def test_run_defaults_to_the_mqtt_ports(tmp_path):
    """1883, or 8883 with TLS: nothing listens there in the test, which fails at once."""
    model = tmp_path / "farm.fenlo"
    model.write_text(MODEL)
    for options, port, reason in [
        ([], 1883, "nothing accepts connections there (connection refused)"),
        (["--tls"], 8883, "the connection failed before the TLS handshake"),
    ]:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            pytest.skip(f"something listens on port {port} of this machine")
        except OSError:
            pass
        result = fenlo_command("run", str(model), "--mqtt", "127.0.0.1", *options)
        assert result.returncode == 1, result.stderr
        assert f"ERROR fenlo: cannot connect to the MQTT broker at 127.0.0.1:{port}: {reason}" in result.stderr
