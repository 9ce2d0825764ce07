"""How long the MQTT bridge takes to give up on a broker that refuses it, and to find a
restarted broker again.

    .venv/bin/python bench/mqtt/connect_times.py [--outage SECONDS] [--rounds N]  (default 7 s, 5)

Starts mosquitto on 127.0.0.1 on a free port, with a password file, and measures with the
installed module (median and range of N rounds):

- refused: seconds until `connect_mqtt` raises ConnectionError, with a wrong password and
  to a port nothing listens on (the time-out given is 10 s);
- reconnection: the broker killed, down for --outage seconds, then started again on the
  same port: seconds from its start until the bridge is connected again, with
  `reconnect_max` 2 (the default) and 10.
"""
import argparse
import logging
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import fenlo

USER, PASSWORD = "bench", "bench password"
MODEL = 'a <- source("/a", Probability).\nb <- P(0.5) if a.\nb -> target("/b").\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, directory: Path):
        self.port = free_port()
        passwords = directory / "passwd"
        passwords.write_text(f"{USER}:{PASSWORD}\n")
        subprocess.run(["mosquitto_passwd", "-U", str(passwords)], check=True)
        self.config = directory / "mosquitto.conf"
        self.config.write_text(f"user {pwd.getpwuid(os.geteuid()).pw_name}\npersistence false\nlog_dest none\n"
                               f"allow_anonymous false\npassword_file {passwords}\nlistener {self.port} 127.0.0.1\n")
        self.process = None
        self.start()

    def start(self):
        program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.process = subprocess.Popen([program, "-c", str(self.config)], stderr=subprocess.DEVNULL)
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.002)

    def kill(self):
        self.process.kill()
        self.process.wait()


def seconds_to_refusal(model, port, **kwargs):
    start = time.monotonic()
    try:
        model.connect_mqtt("127.0.0.1", port, timeout=10, **kwargs).close()
    except ConnectionError:
        return time.monotonic() - start
    raise RuntimeError("the broker did not refuse")


def seconds_to_reconnect(model, broker, outage, reconnect_max):
    with model.connect_mqtt("127.0.0.1", broker.port, username=USER, password=PASSWORD,
                            reconnect_max=reconnect_max) as bridge:
        broker.kill()
        time.sleep(outage)
        broker.start()
        back = time.monotonic()
        while not bridge.stats()["connected"]:
            time.sleep(0.001)
        return time.monotonic() - back


def line(name, values):
    median, low, high = (1000 * v for v in (statistics.median(values), min(values), max(values)))
    return f"| {name} | {median:.1f} ms | {low:.1f} – {high:.1f} ms |"


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--outage", type=float, default=7.0)
    options.add_argument("--rounds", type=int, default=5)
    args = options.parse_args()
    logging.getLogger("fenlo").setLevel(logging.ERROR)  # the outages' warnings
    model = fenlo.Fenlo.compile(MODEL)
    with tempfile.TemporaryDirectory() as directory:
        broker = Broker(Path(directory))
        try:
            wrong = [seconds_to_refusal(model, broker.port, username=USER, password="wrong")
                     for _ in range(args.rounds)]
            nothing = [seconds_to_refusal(model, free_port()) for _ in range(args.rounds)]
            reconnect = {cap: [seconds_to_reconnect(model, broker, args.outage, cap) for _ in range(args.rounds)]
                         for cap in (2.0, 10.0)}
        finally:
            broker.kill()
    print("| | median | rounds (min – max) |\n|---|---|---|")
    print(line("ConnectionError, wrong password", wrong))
    print(line("ConnectionError, nothing listening", nothing))
    for cap, values in reconnect.items():
        print(line(f"reconnected after a {args.outage:g} s outage, reconnect_max {cap:g}", values))


if __name__ == "__main__":
    main()
