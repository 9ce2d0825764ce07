"""The command line `fenlo`: check model files, compile one to a saved program, or serve a model
over MQTT.

    fenlo check MODEL [MODEL ...] [--strict] [--method models|diagram]
    fenlo compile MODEL -o FILE [--strict] [--method models|diagram]
    fenlo run MODEL --mqtt HOST[:PORT] [--prefix P] [--method models|diagram] [--qos N] [--retain]
              [--min-change DELTA] [--username USER [--password-file FILE]]
              [--tls] [--cafile FILE] [--certfile FILE --keyfile FILE] [--tls-insecure]
              [--reconnect-max SECONDS]

`check` prints each model's diagnostics with their lines and compiles it; it exits with 1 when
a model does not compile (or, with --strict, draws a diagnostic), else 0. `compile` prints the
diagnostics too and writes the compiled program to FILE (`Fenlo.save`), which `run` and
`Fenlo.load` start without compiling; it exits with 1 when the model does not compile or the
file cannot be written. `run` compiles a model (or loads a saved program: MODEL may be either,
told apart by the file's first bytes), connects it to an MQTT broker (sources read their topics, targets are published on
theirs as they change) and serves it until SIGINT or SIGTERM, logging progress and a periodic summary to
standard error; it exits with 0 when stopped by a signal, 1 when the model or the broker
fails it. The password for --username is read from --password-file, else from the
environment variable FENLO_MQTT_PASSWORD: never from the command line.
"""
from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import time
import warnings
from collections.abc import Sequence
from types import FrameType
from typing import Literal

import fenlo

LOG = logging.getLogger("fenlo")
# The first bytes of a saved program (Fenlo.save).
SAVED_PROGRAM_MAGIC = b"FENLOPRG"


def _located(path: str, diagnostic: BaseException, label: str) -> str:
    """'model.fenlo:2:1: warning (undefined_atom): ...' and the statement on the next line."""
    line = getattr(diagnostic, "line", None)
    column = getattr(diagnostic, "column", None)
    statement = getattr(diagnostic, "statement", None)
    text = str(diagnostic)
    if line is None:
        return f"{path}: {label}: {text}"
    head = f"line {line}, column {column}: {statement}\n"
    message = text[len(head):] if text.startswith(head) else text
    return f"{path}:{line}:{column}: {label}: {message}\n    {statement}"


def _counted(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _read(path: str) -> str:
    with open(path, encoding="utf-8") as file:
        return file.read()


def _is_saved_program(path: str) -> bool:
    with open(path, "rb") as file:
        return file.read(len(SAVED_PROGRAM_MAGIC)) == SAVED_PROGRAM_MAGIC


def _compiled(path: str, text: str, method: Literal["models", "diagram"]) -> tuple[fenlo.Fenlo | None, int]:
    """Compiles a model file's text, printing its diagnostics and its compile error; the
    model (None when it failed) and the number of diagnostics. The text is read once: the
    diagnostics are the warnings the compilation issues."""
    model = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", fenlo.ModelWarning)
        try:
            model = fenlo.Fenlo.compile(text, method=method)
            error = None
        except (ValueError, RuntimeError, MemoryError) as failure:
            error = failure
    diagnostics = [w.message for w in caught if isinstance(w.message, fenlo.ModelWarning)]
    for diagnostic in diagnostics:
        print(_located(path, diagnostic, f"warning ({diagnostic.kind})"))
    for other in caught:
        if not isinstance(other.message, fenlo.ModelWarning):
            warnings.warn_explicit(other.message, other.category, other.filename, other.lineno)
    if error is not None:
        print(_located(path, error, "error"))
    return model, len(diagnostics)


def check(paths: Sequence[str], *, strict: bool, method: Literal["models", "diagram"]) -> int:
    """Prints every model's diagnostics and compile errors; 1 if any model fails."""
    failed = False
    for path in paths:
        try:
            text = _read(path)
        except OSError as error:
            print(f"{path}: error: {error.strerror or error}")
            failed = True
            continue
        model, diagnostics = _compiled(path, text, method)
        errors = 0 if model is not None else 1
        if model is not None:
            model.close()
        print(f"{path}: {_counted(diagnostics, 'warning')}, {_counted(errors, 'error')}")
        failed = failed or errors > 0 or (strict and diagnostics > 0)
    return 1 if failed else 0


def compile_to(path: str, output: str, *, strict: bool, method: Literal["models", "diagram"]) -> int:
    """Compiles a model file and saves the program to `output`; 1 if that fails."""
    try:
        text = _read(path)
    except OSError as error:
        print(f"{path}: error: {error.strerror or error}")
        return 1
    model, diagnostics = _compiled(path, text, method)
    if model is None or (strict and diagnostics > 0):
        if model is not None:
            model.close()
        print(f"{path}: not saved")
        return 1
    with model:
        try:
            model.save(output)
        except OSError as error:
            print(f"{output}: error: {error.strerror or error}")
            return 1
    print(f"{path}: compiled to {output} ({_counted(diagnostics, 'warning')})")
    return 0


class _Stopped(Exception):
    """Raised by the handler of SIGINT and SIGTERM to end `run`."""


def _stop(signum: int, frame: FrameType | None) -> None:
    # Later signals are ignored while the bridge closes.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise _Stopped(signal.Signals(signum).name)


def _address(text: str) -> tuple[str, int | None]:
    """HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; the port None when not given."""
    wrong = argparse.ArgumentTypeError(f"expected HOST or HOST:PORT with a port from 1 to 65535, got {text!r}")
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise wrong
        port = rest[1:] if rest else None
    elif text.count(":") > 1:
        raise argparse.ArgumentTypeError(f"an IPv6 address goes in brackets, as in [::1]:1883; got {text!r}")
    else:
        host, colon, port = text.partition(":")
        port = port if colon else None
    if not host or (port is not None and not (port.isdigit() and 1 <= int(port) <= 65535)):
        raise wrong
    return host, None if port is None else int(port)


class _RefusePassword(argparse.Action):
    """--password: a password on the command line is visible to every user of the machine
    (ps, /proc, shell history), so it is refused without repeating it."""

    def __call__(self, parser, namespace, values, option_string=None):
        parser.error("a password is never given on the command line: use --password-file FILE or the environment "
                     "variable FENLO_MQTT_PASSWORD")


def _summary(bridge: fenlo.MqttBridge) -> str:
    stats = bridge.stats()
    return (
        f"{_counted(stats['messages_in'], 'message')} in, {_counted(stats['targets_published'], 'target')} out, "
        f"{_counted(stats['payloads_dropped'], 'dropped payload')}, {_counted(stats['reconnects'], 'reconnect')}"
    )


def serve(bridge: fenlo.MqttBridge, summary_every: float) -> None:
    """Logs a summary every `summary_every` seconds while the bridge serves the model (it
    feeds the sources and publishes the targets as they change). Returns only by an
    exception."""
    while True:
        time.sleep(summary_every)
        LOG.info("summary: %s", _summary(bridge))


def run(args: argparse.Namespace) -> int:
    host, port = args.mqtt
    tls = args.tls or any(path is not None for path in (args.cafile, args.certfile, args.keyfile))
    if port is None:
        port = 8883 if tls else 1883  # the ports IANA gives MQTT over TLS and over plain TCP
    password = None
    if args.username is not None and args.password_file is None:
        password = os.environ.get("FENLO_MQTT_PASSWORD") or None
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.captureWarnings(True)  # a model's diagnostics go to the log too
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    bridge = None
    try:
        if _is_saved_program(args.model):
            LOG.info("loading %s", args.model)
            model = fenlo.Fenlo.load(args.model)
            LOG.info("loaded %r", model)
        else:
            text = _read(args.model)
            LOG.info("compiling %s", args.model)
            model = fenlo.Fenlo.compile(text, method=args.method)
            LOG.info("compiled %r", model)
        with model.connect_mqtt(
            host, port, prefix=args.prefix, qos=args.qos, retain=args.retain, client_id=args.client_id,
            timeout=args.connect_timeout, min_change=args.min_change, username=args.username, password=password,
            password_file=args.password_file, tls=tls, cafile=args.cafile, certfile=args.certfile,
            keyfile=args.keyfile, tls_insecure=args.tls_insecure, reconnect_max=args.reconnect_max,
        ) as bridge:
            LOG.info("serving %s", bridge)
            serve(bridge, args.summary_every)
    except _Stopped as stopped:
        LOG.info("stopped by %s%s", stopped, f"; {_summary(bridge)}" if bridge is not None else "")
        return 0
    except (OSError, ValueError, RuntimeError, MemoryError) as error:
        LOG.error("%s", error)
        return 1
    return 0


def parser() -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(prog="fenlo", description="Check Fenlo models, compile one to a saved program, "
                                   "or serve one over MQTT.")
    commands = main.add_subparsers(dest="command", required=True)

    def add_method(command: argparse.ArgumentParser) -> None:
        command.add_argument("--method", choices=("models", "diagram"), default="models",
                             help="how targets are compiled (default: models)")

    checking = commands.add_parser("check", help="print the diagnostics of model files; fail on errors")
    checking.add_argument("models", nargs="+", metavar="MODEL", help="a model file")
    checking.add_argument("--strict", action="store_true", help="fail on diagnostics too")
    add_method(checking)

    compiling = commands.add_parser("compile", help="compile a model file into a saved program")
    compiling.add_argument("model", metavar="MODEL", help="a model file")
    compiling.add_argument("-o", "--output", required=True, metavar="FILE", help="the saved program's file")
    compiling.add_argument("--strict", action="store_true", help="fail on diagnostics too")
    add_method(compiling)

    running = commands.add_parser("run", help="serve a model over MQTT until SIGINT or SIGTERM")
    running.add_argument("model", metavar="MODEL", help="the model file, or a saved program (fenlo compile)")
    running.add_argument("--mqtt", required=True, type=_address, metavar="HOST[:PORT]",
                         help="the MQTT broker (port 1883 by default, 8883 with TLS; [::1]:1883 for IPv6)")
    running.add_argument("--prefix", help="the topics' prefix: PREFIX/<channel without its leading slash>")
    add_method(running)
    running.add_argument("--qos", type=int, choices=(0, 1, 2), default=0, help="QoS of subscriptions and targets")
    running.add_argument("--retain", action="store_true", help="publish targets as retained messages")
    running.add_argument("--min-change", type=float, default=0.0, metavar="DELTA",
                         help="publish a target again once it moved by more than this (default: 0, any change)")
    running.add_argument("--client-id", help="the MQTT client id (default: made up by the client library)")
    running.add_argument("--username", metavar="USER", help="log in to the broker as USER")
    running.add_argument("--password-file", metavar="FILE",
                         help="the password for --username: the first line of FILE (default: the environment "
                              "variable FENLO_MQTT_PASSWORD)")
    running.add_argument("--password", nargs="?", action=_RefusePassword, help=argparse.SUPPRESS)
    running.add_argument("--tls", action="store_true",
                         help="connect over TLS, trusting the system's CA certificates unless --cafile is given")
    running.add_argument("--cafile", metavar="FILE", help="PEM certificates of the CAs to trust (implies --tls)")
    running.add_argument("--certfile", metavar="FILE", help="a client certificate, PEM, with --keyfile and --cafile")
    running.add_argument("--keyfile", metavar="FILE", help="the client certificate's private key, PEM, not encrypted")
    running.add_argument("--tls-insecure", action="store_true",
                         help="accept a broker certificate that does not name HOST (still signed by a trusted CA)")
    running.add_argument("--reconnect-max", type=float, default=2.0, metavar="SECONDS",
                         help="the longest wait between attempts to reconnect (default: 2)")
    running.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS",
                         help="give up when the broker cannot be reached in this time (default: 10)")
    running.add_argument("--summary-every", type=float, default=60.0, metavar="SECONDS",
                         help="log a summary this often (default: 60)")
    return main


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.command == "check":
        return check(args.models, strict=args.strict, method=args.method)
    if args.command == "compile":
        return compile_to(args.model, args.output, strict=args.strict, method=args.method)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
