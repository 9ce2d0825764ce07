"""Random-argument fuzz of fenlo's whole public surface, run as a script by test_hardening.py.

    python fuzz_api.py SEED SECONDS REPORT.json

Calls every constructor, static method and instance method of every class in
`fenlo.__all__` with arguments drawn from a pool of nasty values (huge and negative ints,
NaN and infinities, empty, huge and nested lists, strings, bytes, None, objects whose
__float__ / __index__ / __len__ raise or change the container being read, NumPy arrays of
odd dtypes, shapes and strides, very long strings, model texts with random junk) until
SECONDS have passed. Receivers come from a pool of live objects, refilled from the
results of the calls themselves. MQTT bridges talk to a mosquitto the script starts on
127.0.0.1: `connect_mqtt` is pointed only at it or at a port nobody listens on, never at
another host, and waits at most 0.2 s.

A call may return anything or raise an ordinary exception (ALLOWED). Anything else, above
all fenlo.InternalFailure, is a finding (so is a UnicodeDecodeError: the arguments are
str, so it would be about a text the module made): it is written to the report with the seed, the
call's number and a description of the call, and the script exits with status 1. A crash
or a hang shows as the process's own exit status or time-out; the call being made then is
in REPORT.last (rewritten before every call); with FENLO_FUZZ_TRACE=1 set, REPORT.trace
lists every call and its outcome. Files the rendering methods write go to
the folder REPORT.files.
"""

import inspect
import json
import math
import os
import random
import reprlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import fenlo

ALLOWED = (
    TypeError,
    ValueError,  # fenlo.ModelError derives from it
    OverflowError,
    IndexError,
    MemoryError,
    RuntimeError,
    OSError,  # TimeoutError derives from it
    fenlo.ModelError,
)


class HookError(Exception):
    """Raised by the pool's own conversion hooks; a call may pass it on."""


MODELS = [
    """
rain <- source("/weather/rain", Probability).
temp <- source("/weather/temp", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.3) if cloudy and temp < 10.
warm if temp > 20.
umbrella if wet and not warm.
umbrella -> target("/advice/umbrella").
""",
    """
p <- source("/p", Probability).
b <- source("/b", Boolean).
x <- source("/x", Number).
d <- source("/d", Density).
{red, green, blue} <- source("/c", Categorical).
hi if x > 5.
lo if x < 2.
dhi if d > 1.
t if p and b.
t if red and hi.
t if dhi and not lo.
t -> target("/t").
""",
    """
temp(kitchen) <- source("/t", Number).
hot(X) <- P(0.7) if temp(X) > 30.
room(kitchen).
room(hall).
cool if room(kitchen) and not hot(kitchen).
hot(kitchen) -> target("/hot").
cool -> target("/cool").
""",
    """
a <- source("/a", Probability).
b <- source("/b", Probability).
t if a.
t if b.
t -> target("/t").
""",
    "m",
    "",
]
CHANNELS = ["/weather/rain", "/weather/temp", "/weather/sky", "/p", "/b", "/x", "/d", "/c", "/t", "/a", "/nowhere"]
SOURCES = ["rain", "temp", "p", "b", "x", "d", "a", "sky", "red", "nowhere"]
SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation"]
TOKENS = ["<-", "->", "P(", ")", "(", "source(", "target(", " if ", " not ", " and ", ".", ",", "{", "}", "X",
          '"', "#", "%", "<", ">", "1e308", "-0.5", "nan", "inf", "99999999999999999999", "Probability",
          "Categorical", "Density", "Number", "Boolean", "\n", "\x00", "é", "\u202e", ":-", "_", "Y", "0.5"]


def mutate_model(rng, text):
    """A small model with random junk: inserted tokens and characters, cut and repeated ranges."""
    text = list(text)
    for _ in range(rng.randint(0, 4)):
        kind = rng.random()
        at = rng.randint(0, len(text))
        if kind < 0.4:
            text[at:at] = rng.choice(TOKENS)
        elif kind < 0.6:
            text[at:at] = chr(rng.randint(1, 0x2FFF))
        elif kind < 0.8 and text:
            del text[at:at + rng.randint(1, 10)]
        else:
            end = min(len(text), at + rng.randint(1, 40))
            text[at:at] = text[at:end]
    return "".join(text)


# --- the pool of nasty values ------------------------------------------------------------

class RaisingFloat:
    def __float__(self):
        raise HookError("__float__")


class RaisingIndex:
    def __index__(self):
        raise HookError("__index__")


class WrongFloat:
    def __float__(self):
        return "0.5"


class RaisingLen:
    def __len__(self):
        raise HookError("__len__")

    def __getitem__(self, i):
        return 0.5


class HugeLen:
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 0.5


class SelfNesting:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self


class BadArray:
    def __array__(self, *args, **kwargs):
        raise HookError("__array__")


class NotAnArray:
    def __array__(self, *args, **kwargs):
        return "not an array"


class Text(str):
    pass


class Number(int):
    def __index__(self):
        return 7


def emptying_list(kind):
    """A list whose first item empties the list while it is converted."""
    items = []

    class Emptier:
        def __float__(self):
            items.clear()
            return 0.5

        def __index__(self):
            items.clear()
            return 0

    items.extend([Emptier()] + ([[0]] if kind == "rows" else [0.25] * 50))
    return items


def self_deleting_dict():
    """A gradient dict whose values delete their own entries (or the whole dict) while converted."""
    gradients = {}

    class Deleter:
        def __init__(self, key, clear):
            self.key, self.clear = key, clear

        def __float__(self):
            if self.clear:
                gradients.clear()
            else:
                gradients.pop(self.key, None)
            return 0.25

    for i, name in enumerate(["rain", "wet_cause_0", "-rain", "a"]):
        key = (name + "!")[:-1]  # a key object only the dict holds
        gradients[key] = Deleter(name, clear=i == 2)
    return gradients


def nasty_values():
    big = np.zeros(6)
    misaligned = np.frombuffer(bytearray(8 * 4 + 1), dtype=np.float64, count=4, offset=1)
    readonly = np.array([0.5, 0.25])
    readonly.flags.writeable = False
    return [
        0, 1, 2, 3, -1, -(2**63), 2**31, 2**32 - 1, 2**32, 2**63, 2**64 - 1, 2**64, 10**30, True, False,
        0.0, -0.0, 0.5, 1.0, -1.0, 1e-300, 1e300, 5e-324, math.nan, math.inf, -math.inf,
        None, "", "a", "/a", "rain", "LogProb", "Max-Product", "normal", "uniform", "exponential", "\x00",
        "é", "\ud800", "x" * 100_000, "-", "-rf", "..", Text("rain"), Number(3),
        b"", b"abc", bytearray(b"x"), memoryview(b"\x00" * 8),
        [], [0.5], [0.5, 0.25, 0.125], [[0]], [[0, 1]], [[]], [[-1]], [[2**32]], [[0, "a"]], ["a"], [None],
        [[[0.5]]], [0.5] * 100_000, list(range(1000)), ([0.5],), (0.5, math.nan), {"a": 0.5}, {}, {1: 2.0},
        {"a": "b"}, {"rain": math.nan, "wet_cause_0": math.inf}, set(), range(3), frozenset([1]),
        np.zeros(0), np.zeros(3), np.array([0.5]), np.zeros((2, 2)), np.zeros((1, 0)), np.zeros(3, dtype=np.float32),
        np.zeros(3, dtype=np.int8), np.ones(2, dtype=np.complex128), np.array([0.5, None], dtype=object),
        np.array([True, False]), np.zeros(2, dtype=">f8"), np.zeros(2, dtype="datetime64[s]"), np.array(["a", "b"]),
        np.float64(0.5), np.array(0.5), big[::2], big[::-1], np.zeros(2, dtype=[("a", "f8"), ("b", "i4")]),
        np.lib.stride_tricks.as_strided(np.array([0.5]), shape=(5,), strides=(0,)), readonly, misaligned,
        np.full(3, np.nan), np.zeros(100_000), np.int64(2**40), np.uint64(2**64 - 1),
        RaisingFloat(), RaisingIndex(), WrongFloat(), RaisingLen(), HugeLen(), SelfNesting(), BadArray(),
        NotAnArray(), [RaisingFloat()], [[RaisingIndex()]], [0.5, WrongFloat()], {"rain": RaisingFloat()},
        {"rain": WrongFloat()}, object(), fenlo, sys,
    ]


FRESH = [lambda: emptying_list("floats"), lambda: emptying_list("rows"), self_deleting_dict, lambda: iter([0.5, 0.25])]


# --- values that fit a parameter, to get past the first check -----------------------------

def plausible(rng, name, pool):
    leaf_names = ["rain", "-rain", "wet_cause_0", "a", "b", "x", "p", "u_temp_0"]
    size = rng.choice([1, 1, 2, 3])
    table = {
        "value_size": lambda: rng.choice([1, 2, 3, 4]),
        "update_threshold": lambda: rng.choice([1e-3, 0.0, 0.5]),
        "sum_product": lambda: rng.choice([[[0]], [[0, 1]], [[0], [1, 2]], [[3]]]),
        "target_token": lambda: rng.choice(["/t", "t", "/advice/umbrella"]),
        "initial_value": lambda: [rng.random() for _ in range(size)],
        "new_value": lambda: [rng.random() for _ in range(size)],
        "value": lambda: rng.choice([[rng.random() for _ in range(size)], True, np.full(size, rng.random())]),
        "probabilities": lambda: [rng.random() for _ in range(rng.choice([2, 3, 6]))],
        "initial_timestamp": lambda: rng.uniform(0, 100),
        "timestamp": lambda: rng.choice([None, rng.uniform(0, 100)]),
        "token": lambda: rng.choice(leaf_names),
        "leaf_index": lambda: rng.randint(0, 5),
        "index": lambda: rng.randint(0, 5),
        "receiver_idx": lambda: rng.randint(0, 5),
        "bin_size": lambda: rng.choice([0.1, 0.5, 1.0]),
        "number_bins": lambda: rng.randint(1, 4),
        "dag": lambda: rng.random() < 0.5,
        "keep_dot": lambda: rng.random() < 0.5,
        "verbose": lambda: False,
        "strict": lambda: rng.random() < 0.2,
        "invert": lambda: rng.random() < 0.5,
        "gradients": lambda: {n: rng.uniform(-1, 1) for n in rng.sample(leaf_names, 3)},
        "lr": lambda: rng.choice([0.1, 0.01]),
        "loss": lambda: rng.choice([1.0, 0.5]),
        "atoms": lambda: rng.choice([None, ["rain"], []]),
        "parameters": lambda: rng.choice([None, ["wet#0"], []]),
        "path": lambda: rng.choice(["c.dot", "c.svg", "-c.svg", "sub/c.svg"]),
        "model": lambda: mutate_model(rng, rng.choice(MODELS)) if rng.random() < 0.7 else rng.choice(MODELS),
        "semiring": lambda: rng.choice(SEMIRINGS + [None, "log_prob"]),
        "max_models": lambda: rng.choice([None, 0, 1, 2, 100]),
        "method": lambda: rng.choice(["models", "diagram"]),
        "channel": lambda: rng.choice(CHANNELS),
        "frequency": lambda: rng.choice([10.0, 100.0, 0.5]),
        "source_name": lambda: rng.choice(SOURCES),
        "atom_name": lambda: rng.choice(SOURCES),
        "distribution": lambda: rng.choice(["normal", "lognormal", "exponential", "uniform", "beta"]),
        "params": lambda: [[rng.uniform(-5, 5)] * size for _ in range(rng.choice([1, 2, 3]))],
        "timeout": lambda: rng.choice([None, 0.0, 0.5]),
        "host": lambda: "127.0.0.1",
        "port": lambda: rng.choice([BROKER_PORT, BROKER_PORT, CLOSED_PORT]),
        "prefix": lambda: rng.choice([None, "", "site", "a/b/", "+"]),
        "qos": lambda: rng.randint(0, 2),
        "retain": lambda: rng.random() < 0.5,
        "client_id": lambda: rng.choice([None, "fuzz"]),
        "seen": lambda: rng.randint(0, 3),
    }
    make = table.get(name)
    return make() if make else rng.choice(pool)


def nasty(rng, pool):
    if rng.random() < 0.1:
        return rng.choice(FRESH)()
    return rng.choice(pool)


def safe_path(value):
    """Keeps every file a rendering call writes inside the working (temporary) folder."""
    if isinstance(value, str):
        return value.replace("/", "_")[:300] or value
    return value


# --- the surface -------------------------------------------------------------------------

# The parameters of ReactiveCircuit(value_size, update_threshold=1e-3), tried on every class.
CONSTRUCTOR = list(inspect.signature(lambda value_size, update_threshold=1e-3: None).parameters.values())


def surface():
    """[(class, method name or None for the constructor, kind, inspect.Parameter list)]."""
    entries = []
    for name in fenlo.__all__:
        cls = getattr(fenlo, name)
        entries.append((cls, None, "constructor", CONSTRUCTOR))
        for attribute in sorted(vars(cls)):
            if attribute.startswith("__"):
                continue
            raw = inspect.getattr_static(cls, attribute)
            method = getattr(cls, attribute)
            parameters = [p for p in inspect.signature(method).parameters.values() if p.name != "self"]
            entries.append((cls, attribute, "static" if isinstance(raw, staticmethod) else "method", parameters))
    return entries


class Pool:
    """Live receivers by class, each with the family (shared circuit) it belongs to."""

    def __init__(self, rng):
        self.rng = rng
        self.objects = {}  # class -> list of (object, family)
        self.families = 0

    def add(self, obj, family=None):
        if family is None:
            self.families += 1
            family = self.families
        items = self.objects.setdefault(type(obj), [])
        if len(items) >= 12:
            items.pop(self.rng.randrange(len(items)))
        items.append((obj, family))
        return family

    def pick(self, cls):
        items = self.objects.get(cls)
        return self.rng.choice(items) if items else (None, None)

    def retire(self, family):
        for cls in self.objects:
            self.objects[cls] = [(o, f) for (o, f) in self.objects[cls] if f != family]

    def adopt(self, result, family):
        """Keeps fenlo objects a call returned; those made from a receiver share its family."""
        if type(result).__module__ == "fenlo" and type(result).__name__ in fenlo.__all__:
            self.add(result, None if isinstance(result, fenlo.Fenlo) or family is None else family)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker():
    """An MQTT broker (mosquitto) on 127.0.0.1 for the bridges; its port, and the process."""
    port = free_port()
    config = os.path.join(tempfile.mkdtemp(), "mosquitto.conf")
    with open(config, "w") as file:
        file.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", config], env=env)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return port, process
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


BROKER_PORT = 0  # set by main()
CLOSED_PORT = 0


def seed_pool(pool):
    settings = [(1, "LogProb"), (2, "MaxProduct"), (2, "Fuzzy"), (4, "CriticalExplanation")]
    for i, (text, (value_size, semiring)) in enumerate(zip(MODELS[:4], settings)):
        model = fenlo.Fenlo.compile(text, value_size=value_size, semiring=semiring)
        family = pool.add(model)
        pool.add(model.get_reactive_circuit(), family)
        pool.add(model.connect_mqtt("127.0.0.1", BROKER_PORT, prefix=f"m{i}", retain=i % 2 == 1), family)
        for channel in CHANNELS:
            for make in (model.make_writer, model.make_categorical_writer):
                try:
                    pool.add(make(channel), family)
                except (RuntimeError, ValueError):
                    pass
        pool.add(model.make_timed_writer("/a" if i == 3 else "/p", 20.0), family)
    gradient = fenlo.Fenlo.compile(MODELS[0], semiring="ProbGradient")
    family = pool.add(gradient)
    pool.add(gradient.get_reactive_circuit(), family)
    circuit = fenlo.ReactiveCircuit(2)
    circuit.add_leaf([0.5, 0.25], 0.0, "a")
    circuit.add_sum_product([[0]], "/t")
    pool.add(circuit)
    pool.add(fenlo.ReactiveCircuit.from_sum_product(1, [[0, 1], [2]], "/t"))


def arguments(rng, parameters, values):
    """Positional and keyword arguments for a call: plausible ones with none, one, two or all
    of them nasty, or nasty ones in a wrong number, with now and then a bogus keyword."""
    names = [p.name for p in parameters]
    if rng.random() < 0.15:
        args = [nasty(rng, values) for _ in range(rng.randint(0, len(parameters) + 2))]
        return args, ({rng.choice(names + ["bogus"]): nasty(rng, values)} if rng.random() < 0.3 else {})
    given = [p for p in parameters if p.default is inspect.Parameter.empty or rng.random() < 0.5]
    chosen = {p.name: plausible(rng, p.name, values) for p in given}
    if chosen:
        spoil = rng.choice([0, 0, 1, 1, 2, len(chosen)])
        for key in rng.sample(sorted(chosen), min(spoil, len(chosen))):
            chosen[key] = nasty(rng, values)
    # A prefix of the parameters (no gap, none keyword-only) may go by position.
    prefix = 0
    while (prefix < len(given) and given[prefix] is parameters[prefix]
           and parameters[prefix].kind is not inspect.Parameter.KEYWORD_ONLY):
        prefix += 1
    split = rng.randint(0, prefix) if rng.random() < 0.3 else prefix
    args = [chosen[p.name] for p in given[:split]]
    kwargs = {p.name: chosen[p.name] for p in given[split:]}
    if rng.random() < 0.05:
        kwargs[rng.choice(names + ["bogus"])] = nasty(rng, values)
    return args, kwargs


def argument(args, kwargs, parameters, name):
    """The value given for parameter `name`, or None."""
    if name in kwargs:
        return kwargs[name]
    names = [p.name for p in parameters]
    at = names.index(name) if name in names else len(args)
    return args[at] if at < len(args) else None


SHORT = reprlib.Repr()
SHORT.maxstring, SHORT.maxlist, SHORT.maxtuple, SHORT.maxdict, SHORT.maxother = 5000, 20, 20, 20, 300


def describe(value):
    """The value's repr, whole for model-sized texts, abridged for long lists and strings."""
    try:
        return SHORT.repr(value)
    except Exception as error:  # a hook object may refuse
        return f"<{type(value).__name__}: repr raised {error!r}>"


def main():
    global BROKER_PORT, CLOSED_PORT
    seed, seconds, report_path = int(sys.argv[1]), float(sys.argv[2]), os.path.abspath(sys.argv[3])
    warnings.simplefilter("ignore")
    BROKER_PORT, broker = start_broker()
    CLOSED_PORT = free_port()
    rng = random.Random(seed)
    os.makedirs(report_path + ".files", exist_ok=True)
    os.chdir(report_path + ".files")  # where rendering calls write
    last = os.open(report_path + ".last", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    # FENLO_FUZZ_TRACE=1 keeps every call and its outcome in REPORT.trace, to replay a finding.
    trace = open(report_path + ".trace", "w") if os.environ.get("FENLO_FUZZ_TRACE") else None
    pool = Pool(rng)
    seed_pool(pool)
    values = nasty_values()
    entries = surface()
    counts = {}
    examples = {}  # the first call of each outcome, to look at
    findings = []
    deadline = time.monotonic() + seconds
    number = 0
    while time.monotonic() < deadline and len(findings) < 20:
        number += 1
        cls, name, kind, parameters = rng.choice(entries)
        if name in ("to_svg", "to_combined_svg", "_repr_svg_") and rng.random() < 0.8:
            continue  # each starts Graphviz: rarer, to leave time for the rest
        receiver, family = (None, None)
        if kind == "method":
            receiver, family = pool.pick(cls)
            if receiver is None:
                continue
        args, kwargs = arguments(rng, parameters, values)
        if name in ("to_dot", "to_svg", "to_combined_svg"):
            args = [safe_path(a) for a in args]
            kwargs = {k: safe_path(v) for k, v in kwargs.items()}
        if name == "connect_mqtt":
            # Only the broker of the fuzz, on this machine, and never a wait without end for
            # a port nobody listens on.
            if "host" in kwargs:
                kwargs["host"] = "127.0.0.1"
            elif args:
                args[0] = "127.0.0.1"
            kwargs["timeout"] = 0.2
        label = f"{cls.__name__}.{name or '__new__'}"
        call = f"#{number} {label}(receiver={describe(receiver)}, args={[describe(a) for a in args]}, kwargs={ {k: describe(v) for k, v in kwargs.items()} })"
        os.ftruncate(last, 0)
        os.pwrite(last, (call + "\n").encode("utf-8", "backslashreplace"), 0)
        target = cls if name is None else (getattr(receiver, name) if kind == "method" else getattr(cls, name))
        result = None
        try:
            result = target(*args, **kwargs)
            outcome = "result"
            pool.adopt(result, family)
        except fenlo.InternalFailure as failure:
            outcome = "InternalFailure"
            findings.append(f"seed {seed} {call}: InternalFailure: {failure}")
            pool.retire(family)  # a broken mutex would make every later call on it fail too
        except UnicodeDecodeError as error:  # a ValueError, but about a text the module made
            outcome = "UnicodeDecodeError"
            findings.append(f"seed {seed} {call}: UnicodeDecodeError: {describe(error)}")
        except (*ALLOWED, HookError) as error:
            outcome = type(error).__name__
        except BaseException as error:
            outcome = type(error).__name__
            findings.append(f"seed {seed} {call}: {type(error).__name__}: {describe(error)}")
        key = f"{label}: {outcome}"
        counts[key] = counts.get(key, 0) + 1
        if trace:
            trace.write(f"{call} -> {outcome}: {describe(result) if outcome == 'result' else ''}\n")
        examples.setdefault(key, call)

    # The module still works after the fuzz.
    check = fenlo.Fenlo.compile(MODELS[3]).get_reactive_circuit().full_update()
    if list(check) != ["/t"]:
        findings.append(f"seed {seed}: a fresh model after the fuzz gives {check!r}")
    with open(report_path, "w") as file:
        json.dump({"seed": seed, "calls": number, "counts": counts, "findings": findings, "examples": examples,
                   "surface": sorted(f"{c.__name__}.{n or '__new__'}" for c, n, _, _ in entries)}, file, indent=1)
    broker.terminate()
    broker.wait()
    return 1 if findings else 0  # timed writers and reader threads still run: the exit ends them


if __name__ == "__main__":
    sys.exit(main())
