"""The traffic scene of main.py, served over MQTT by `fenlo run`.

Starts an MQTT broker (Debian's mosquitto) on 127.0.0.1 on a free port, runs
`fenlo run` on the model of main.py with the topic prefix "scene", publishes the signals
main.py writes (with mosquitto_pub, one JSON payload per message) and prints the targets
Fenlo publishes (read with mosquitto_sub). The last line equals main.py's: the same
signals give the same targets, whether written in-process or sent through a broker.
"""
import json
import math
import pathlib
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from main import MODEL  # noqa: E402 - the traffic scene's model text

HOST = "127.0.0.1"
PREFIX = "scene"
TARGETS = ("/decision/brake", "/decision/hazard")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def start_broker(directory, port):
    config = directory / "mosquitto.conf"
    config.write_text(f"listener {port} {HOST}\nallow_anonymous true\npersistence false\nlog_dest none\n")
    broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", str(config)])
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return broker
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def watch_targets(port, received):
    """Starts mosquitto_sub on every target topic; each message goes to `received` as
    (channel, value of slot 0)."""
    watcher = subprocess.Popen(
        ["mosquitto_sub", "-h", HOST, "-p", str(port), "-v", "-t", f"{PREFIX}/decision/#"],
        stdout=subprocess.PIPE, text=True,
    )

    def read():
        for line in watcher.stdout:
            topic, payload = line.split(" ", 1)
            received.put((topic.removeprefix(PREFIX), json.loads(payload)["value"][0]))

    threading.Thread(target=read, daemon=True).start()
    return watcher


def publish(port, channel, payload):
    topic = PREFIX + channel
    subprocess.run(["mosquitto_pub", "-h", HOST, "-p", str(port), "-t", topic, "-m", json.dumps(payload)], check=True)


def settle(received, values, quiet=0.3):
    """Takes the targets' messages until none has come for `quiet` seconds."""
    while True:
        try:
            channel, value = received.get(timeout=quiet)
        except queue.Empty:
            return
        values[channel] = value


def shown(values):
    return ", ".join(f"{channel}={values[channel]:.4f}" for channel in sorted(values))


def main():
    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch)
        port = free_port()
        broker = start_broker(directory, port)
        received = queue.Queue()
        watcher = watch_targets(port, received)
        model = directory / "traffic.fenlo"
        model.write_text(MODEL)
        log = directory / "service.log"
        command = [sys.executable, "-m", "fenlo", "run", str(model), "--mqtt", f"{HOST}:{port}", "--prefix", PREFIX]
        print("$ fenlo run traffic.fenlo --mqtt", f"{HOST}:{port}", "--prefix", PREFIX)
        with open(log, "w") as stderr:
            service = subprocess.Popen(command, stderr=stderr)
        try:
            # The service publishes every target once it is subscribed: then it is ready.
            values = {}
            while set(values) != set(TARGETS):
                channel, value = received.get(timeout=60)
                values[channel] = value
            print("ready:", shown(values))
            for step in range(10):  # the signals of main.py
                publish(port, "/camera/pedestrian", [0.5 + 0.45 * math.sin(step)])
                publish(port, "/clock/night", step >= 6)
                publish(port, "/car/speed", [20.0 + 8.0 * step])
                publish(port, "/radar/gap", {"dist": "normal", "params": [[30.0 - 3.0 * step], [4.0]]})
                publish(port, "/road/surface", {"dry": 0.7, "wet": 0.2, "icy": 0.1} if step < 5
                        else {"dry": 0.1, "wet": 0.6, "icy": 0.3})
                settle(received, values)
                print(f"step {step}: {shown(values)}")
        finally:
            service.send_signal(signal.SIGTERM)
            code = service.wait(30)
            watcher.terminate()
            watcher.wait()
            broker.terminate()
            broker.wait()
        last = log.read_text().strip().splitlines()[-1]
        print("service:", last.split(" fenlo: ", 1)[-1])  # without the time and level
        print("final:", shown(values))
        return code


if __name__ == "__main__":
    sys.exit(main())
