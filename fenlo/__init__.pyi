"""Fenlo: probabilistic reasoning over live signals.

`Fenlo.compile` turns a model in the Fenlo rule language into a running model: its targets
are compiled into a reactive circuit (a `ReactiveCircuit`) whose leaves are fed by signal
channels. Writers (`ProbabilityWriter`, `BooleanWriter`, `NumberWriter`, `DensityWriter`,
`CategoricalWriter`) post values on those channels from any thread; readers apply them to
the leaves, and `ReactiveCircuit.update` re-evaluates only what depends on leaves that
changed. A model with subscribers (`Fenlo.subscribe`, `Fenlo.changes`) updates itself in
the background and calls them when its targets change.

Values. Every value is a vector with one entry per slot. A model or circuit has a
`value_size`: the number of slots each leaf and each target holds (for example one slot per
particle of a particle filter, or per item of a batch). A value vector is given as a list
or tuple of numbers or a one-dimensional NumPy array and is always copied; results are new
one-dimensional float64 NumPy arrays that never share memory with the circuit.

Semirings. A model is evaluated in one of six semirings, chosen by name at compile time
(case-insensitive): "LogProb" (the default: probabilities, stored as their logarithms),
"MaxProduct" (the probability of the most likely explanation, stored as logarithms),
"Fuzzy", "Boolean", "ProbGradient" (probabilities with the derivative of every target
with respect to every leaf; `value_size` must be 1) and "CriticalExplanation"
(`value_size` a positive multiple of 4: four blocks of n slots, leaf values given as n
entries or a single one copied to every slot).

Timestamps. Every value carries a timestamp in seconds (UNIX time). Where a writer takes
`timestamp=None`, the value is stamped with the current UNIX time, fractional seconds
included. The timestamps drive each leaf's change-frequency estimate, which `adapt` uses to
restructure a circuit.

Threads. Every object of this module may be used from several Python threads at once.
Methods that compile, evaluate, restructure, render or take a model's or circuit's lock
release the interpreter lock while they work, so other Python threads run meanwhile:

- A compiled model (`Fenlo`) serialises its methods: they run one at a time per model.
- A circuit (`ReactiveCircuit`, also the live view of a model's circuit) serialises its
  methods and the readers that write its leaves; each update is atomic.
- Writers never block: a write builds the message and posts it without taking a lock.
- `SharedVector.get` and `set` are atomic with respect to the timed writer that reads them.

Threads of their own: readers and background updates of every model run on a few threads
shared by the whole process (two to four, by the number of cores), however many sources
and models there are; evaluation uses a worker pool of one thread per core; each running
timed writer has a thread, and a model with subscriptions one thread that runs its
callbacks. `Fenlo.close()` stops a model's timed writers, background updates, callback
thread and readers. After `os.fork()`, a model compiled before the fork does not run in the
child (its `flush`, `subscribe` and `changes` raise `RuntimeError`): compile it again there.

MQTT. `Fenlo.connect_mqtt` serves a model over an MQTT broker: each source reads the
topic named by its channel (without the leading slash, under an optional prefix) and the
returned `MqttBridge` publishes target values on theirs. The command line `fenlo` (module
fenlo.cli) checks model files (`fenlo check MODEL`) and runs a model as a service
(`fenlo run MODEL --mqtt HOST:PORT`).

Model texts. A mistake the solver rejects raises `ModelError` (a `ValueError`) whose
message begins with the model line, column and statement. Mistakes that still compile
(a statement that matches no form, an atom nothing defines, a channel used twice, ...) are
reported as `ModelWarning`s through the `warnings` module; `Fenlo.check` lists them
without compiling and `Fenlo.compile(..., strict=True)` raises `ModelError` for them. The
language is documented in docs/language.md.

Errors. Wrong argument types raise `TypeError` (`OverflowError` for a negative or too large
integer); errors of the model or of the caller raise `ModelError`, `RuntimeError`,
`ValueError`, `IndexError`, `OSError`, `TimeoutError` or `MemoryError` as each method says;
an object is left as it was by a call that raises one of them. A broken internal invariant
of Fenlo itself raises `InternalFailure`, which derives from `BaseException`, not
`Exception`; an object whose lock was held when it happened stays unusable and raises
`InternalFailure` from then on.
"""

import os
from collections.abc import AsyncIterator, Callable, Sequence
from os import PathLike
from types import TracebackType
from typing import Any, Final, Literal, Protocol, Self, SupportsFloat, SupportsIndex, TypedDict, final, type_check_only

import numpy as np
import numpy.typing as npt

__all__ = [
    "Fenlo",
    "ReactiveCircuit",
    "SharedVector",
    "ProbabilityWriter",
    "DensityWriter",
    "NumberWriter",
    "BooleanWriter",
    "CategoricalWriter",
    "MqttBridge",
]

__version__: Final[str]
"""The version of the fenlo distribution, as in its metadata."""

_clingo_version: Final[str]

# A number converted to a 64-bit float: a float, an int, or anything with __float__ or
# __index__.
_Float = SupportsFloat | SupportsIndex

@type_check_only
class _SupportsArray(Protocol):
    def __array__(self) -> npt.NDArray[Any]: ...

# A vector of floats: a non-str sequence of numbers, a one-dimensional NumPy array of
# numbers, or an object that numpy.asarray turns into a one-dimensional float64 array.
_Vector = Sequence[_Float] | npt.NDArray[np.floating[Any] | np.integer[Any] | np.bool_] | _SupportsArray

# A sum of products over leaf indexes: one inner sequence of leaf indexes per product.
_SumProduct = Sequence[Sequence[SupportsIndex]]

# The result vector of a target or a leaf: a new one-dimensional float64 array.
_Result = npt.NDArray[np.float64]

# A writer for a source of any kind but categorical.
_Writer = ProbabilityWriter | BooleanWriter | NumberWriter | DensityWriter

@type_check_only
class _BridgeStats(TypedDict):
    messages_in: int
    """Messages received on the source topics, dropped ones included."""
    payloads_dropped: int
    """Received payloads that were not written to their source (logged at WARNING)."""
    targets_published: int
    """Target values handed to the broker connection by `MqttBridge.publish`."""
    reconnects: int
    """Connections made again after the broker went away."""
    connected: bool
    """Connected to the broker with every source topic subscribed."""

@type_check_only
class _TargetGradients(TypedDict):
    probability: float
    """The target's probability."""
    gradients: dict[str, float]
    """Leaf name to the derivative of the target's probability with respect to that leaf's
    probability (with several leaves of one name, the last of them)."""

@type_check_only
class _Subscription(Protocol):
    """What `Fenlo.subscribe` returns: ends the subscription when told to, or at the end
    of a `with` block."""

    channel: str
    """The target's channel."""
    @property
    def active(self) -> bool:
        """False once unsubscribed or once the model is closed."""

    def unsubscribe(self) -> None:
        """Ends the subscription: once it returns, the callback is not called again (unless
        called from within that callback, whose call then finishes). Harmless when done."""

    def close(self) -> None:
        """The same as `unsubscribe`."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]: ...

@type_check_only
class _Changes(AsyncIterator[tuple[str, _Result]], Protocol):
    """What `Fenlo.changes` returns: `(channel, value)` for every change, in order per
    target; it ends when the model is closed."""

    async def aclose(self) -> None:
        """Ends the iteration and its subscription."""

class InternalFailure(BaseException):
    """A broken internal invariant of Fenlo; derives directly from BaseException.

    Never raised for a mistake in a model text or in the arguments of a call: those raise
    `ModelError`, `ValueError`, `IndexError` and the like. It is not an `Exception`, so
    `except Exception` does not catch it. If it happens while a circuit or a compiled
    model is locked, that object stays unusable: every later method on it raises
    `InternalFailure` again.
    """

class ModelError(ValueError):
    """A mistake in a model text: the solver rejected the program made from a statement,
    or (with `strict=True`) the model drew diagnostics.

    The message begins "line L, column C: <statement>" and goes on with what is wrong.
    """

    line: int | None
    """The 1-based line of the statement in the model text (None when unknown)."""
    column: int | None
    """The 1-based column where the statement starts (None when unknown)."""
    statement: str | None
    """The statement's text, lines joined by spaces (None when unknown)."""

class UnknownSemiringError(ValueError, RuntimeError):
    """A semiring name that names no semiring (`Fenlo.compile`, `Fenlo.load`): a
    `ValueError`, as every wrong name a caller gives, and a `RuntimeError`, as it was first
    reported. The message is "Unknown semiring '<name lowered>'. Supported: LogProb,
    MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation".
    """

class ModelWarning(UserWarning):
    """A diagnostic of a model text that compiles but most likely does not say what was
    meant. Issued by `Fenlo.compile` through the `warnings` module (attributed to the
    file name "<model>" and the statement's line) and listed by `Fenlo.check`.

    The message begins "line L, column C: <statement>" and goes on with what is wrong.
    """

    kind: str
    """What is wrong: "dropped_statement" (the statement matches no statement form),
    "ignored_text" (a form matched only part of it), "unknown_source_kind",
    "probability_out_of_range", "uppercase_atom" (an atom that starts with an uppercase
    letter: the solver reads a variable and rejects the rule), "undefined_atom" (a body
    atom or compared atom that nothing defines: it never holds), "undefined_target",
    "missing_connective" (two body literals without "and" or "," between them, often a
    missing period), "stray_connective" ("and" or "," without a literal on one side) or
    "duplicate_channel"."""
    line: int
    """The 1-based line of the statement in the model text."""
    column: int
    """The 1-based column where the statement starts."""
    statement: str
    """The statement's text, lines joined by spaces."""

@final
class Fenlo:
    """A compiled Fenlo model: its reactive circuit, the channels that feed its leaves and
    the writers that post on them.

    Made only by `Fenlo.compile` or `Fenlo.load`; the class cannot be instantiated directly. The model
    registers one reader per input channel at compile time; readers run on a few threads
    shared by the process and keep applying posted values to the circuit's leaves whether
    or not Python calls anything. Values are evaluated when an update method of the circuit
    (`get_reactive_circuit`) is called, or, while the model has subscribers (`subscribe`,
    `changes`), by the model itself in the background after each applied message.

    A model is a context manager: `with Fenlo.compile(text) as model:` closes it at the
    end of the block (see `close`).

    Thread safety: the methods of one model may be called from several threads; they run
    one at a time (each holds the model's lock) and release the interpreter lock while
    they work. The circuit's views (`get_reactive_circuit`) take only the circuit's lock.
    """

    @staticmethod
    def compile(
        model: str,
        value_size: SupportsIndex = 1,
        verbose: bool = False,
        semiring: str | None = None,
        update_threshold: _Float = 1e-3,
        max_models: SupportsIndex | None = None,
        *,
        method: Literal["models", "diagram"] = "models",
        strict: bool = False,
        vtree: Literal["right-linear", "balanced", "min-fill"] | None = None,
    ) -> Fenlo:
        """Compiles a model text into a running model.

        Diagnostics of the text are issued as `ModelWarning`s first (see `check`). A long
        compilation logs its progress to the logger "fenlo" (level INFO) and can be
        interrupted with Ctrl-C.

        Args:
            model: the model in the Fenlo rule language (sources, rules, targets).
            value_size: the number of slots of every leaf and target value (1: one value
                per signal), at least 1. `ProbGradient` needs 1; `CriticalExplanation` a
                positive multiple of 4 (four blocks of n slots).
            verbose: print the progress of each compilation step to the process's
                standard output (not through `sys.stdout`).
            semiring: the semiring, by name, letter case ignored: "LogProb" (also for
                None), "MaxProduct", "Fuzzy", "Boolean", "ProbGradient" or
                "CriticalExplanation"; "log_prob" style names are accepted as well.
            update_threshold: the change per slot below which a leaf update is ignored,
                compared in the semiring's stored form (log-probabilities for LogProb and
                MaxProduct); see `ReactiveCircuit`. At least 0. The leaves one write feeds
                (a source and its negation, ...) are judged together.
            max_models: the most stable models to enumerate per target, or None for all
                of them ("models" method only).
            method: how targets become circuits. "models": one product per stable model
                of the target's program (models naming the same leaves count once).
                "diagram": a decision diagram over the program's choices, without
                enumerating stable models; far smaller for models with many sources and
                weighted rules, same values. Programs with a cycle through negation that
                a target or a rule's probability depends on (or an odd one anywhere),
                disjunctive heads or other constructs a diagram cannot represent exactly
                are refused with ValueError.
            strict: raise `ModelError` for the model's diagnostics instead of warning.
            vtree: the shape of the diagrams ("diagram" method only). "balanced":
                sentential decision diagrams over a balanced tree of the variables, of
                depth O(log n), so a change re-evaluates O(log n) nodes. "right-linear":
                ordered BDDs, whose nodes form chains along the variable order, so a
                change of a source deep in the order re-evaluates O(n) nodes.
                "min-fill": a tree following a min-fill elimination of the program's
                primal graph (each rule's atoms adjacent), whose subtrees meet the rest
                of the program through few atoms. None:
                "min-fill", unless the atoms the targets read are defined by positive
                recursion (a least fixpoint, built in passes that stay small only over
                ordered diagrams): then "right-linear". Same values in every semiring.

        Returns:
            A new model whose readers are already running.

        Raises:
            ModelError: the solver rejects the program made from a statement (located in
                the model text); two sources (or categories) declare one atom (located at
                the later one, naming the line of the first); or `strict` and the model
                draws diagnostics.
            ValueError: an unknown `method` or `vtree`, or `vtree` with "models"; a `value_size` of 0 or one the semiring does
                not allow; a negative or NaN `update_threshold`; with "diagram", a program
                it cannot represent exactly (naming the atoms).
            RuntimeError: two targets on one channel, more stable models than `max_models`.
            UnknownSemiringError: an unknown semiring name (a ValueError and a
                RuntimeError).
            OSError: no thread could be started for the readers ("failed to spawn thread").
            MemoryError: the compiled formulas would not fit in the memory available.
            KeyboardInterrupt: interrupted (Ctrl-C); nothing is left running.
        """

    @staticmethod
    def load(
        path: str | os.PathLike[str],
        *,
        semiring: str | None = None,
        value_size: SupportsIndex = 1,
        update_threshold: _Float = 1e-3,
    ) -> Fenlo:
        """Runs a program saved by `save` (or `fenlo compile`) without parsing, grounding or
        compiling its text: in any semiring, whichever the saved model ran in, with the
        parameter values it had when saved.

        Args:
            path: the saved program's file.
            semiring, value_size, update_threshold: as for `compile`.

        Returns:
            A new model whose readers are already running.

        Raises:
            ValueError: the file is not a saved program, is damaged or truncated, or was
                saved in another format version (the message names the path); a
                `value_size` or `update_threshold` as for `compile`.
            UnknownSemiringError: an unknown semiring name (a ValueError and a
                RuntimeError).
            OSError: the file cannot be read (missing, a directory, no permission), or no
                thread could be started for the readers.
        """

    @staticmethod
    def check(model: str) -> list[ModelWarning]:
        """Returns the diagnostics of a model text without compiling it: the `ModelWarning`s
        that `compile` would issue, in statement order (an empty list for a clean model).

        A long check logs its progress to the logger "fenlo" (level INFO) and can be
        interrupted with Ctrl-C.
        """

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the compiled program to the file `path` (created or replaced): its leaves
        with the parameters' current values (what `fit_parameters` learned is kept), its
        sources, targets and circuits, in a binary format with a version and a checksum.
        `Fenlo.load` runs it again in any semiring without compiling. The text is not
        saved. The first save of a model compiles the circuits of the semirings of the
        other kind (those whose leaf and complement do not sum to one, or do), from the
        text it was compiled from; a long one logs its progress and can be interrupted with
        Ctrl-C.

        Raises:
            OSError: the file cannot be written.
            ValueError: a model loaded from a file that lacked a circuit (never from `save`).
            MemoryError, KeyboardInterrupt: as for `compile`, while the other circuits are
                compiled.
        """

    def flush(self, timeout: _Float | None = None) -> None:
        """Returns once every reader has applied every message posted on the model's
        channels before the call, so that the next `ReactiveCircuit.update` sees them.
        (With subscribers, the background update that follows may still be running.)

        Args:
            timeout: the most seconds to wait, or None to wait as long as it takes.

        Raises:
            TimeoutError: the readers have not caught up within `timeout` seconds.
            ValueError: a negative or NaN `timeout`.
            RuntimeError: in a process forked after the model was compiled, where its
                readers do not run.
        """

    def subscribe(
        self, channel: str, callback: Callable[[str, _Result, float], object], *, min_change: _Float = 0.0
    ) -> _Subscription:
        """Calls `callback(channel, value, timestamp)` when the target on `channel` changes.

        The first call brings the target's current value. After that, a call comes each
        time the value has moved by more than `min_change` from the value last passed to
        this callback (the largest difference over the slots; a slot becoming or ceasing
        to be NaN always counts), so each change past `min_change` arrives once, in order.
        `timestamp` is that of the last message applied before the update that computed
        the value (0.0 when none has been).

        While the model has subscriptions it updates itself in the background: each
        applied message schedules an update on a Fenlo thread; at most one runs at a time
        and messages arriving meanwhile are folded into the next. These updates consume
        the circuit's marks, so `ReactiveCircuit.update` then returns only what they have
        not taken yet (usually nothing); changes taken by such a call still reach the
        subscribers with the next background update.

        Callbacks of a model run one at a time on one thread of the model (named
        "fenlo-callbacks"), holding the interpreter lock and no lock of Fenlo's. An
        exception raised by a callback is logged to the logger "fenlo" (with its
        traceback) and the subscription goes on. The thread ends when the last
        subscription does, or with `close`.

        Args:
            channel: a target's channel.
            callback: called with the channel, the target's value (a new float64 array)
                and the timestamp.
            min_change: how far the value must move before the next call (0: any change).

        Returns:
            A handle: `unsubscribe()` (or `close()`, or the end of a `with` block) ends
            the subscription.

        Raises:
            ValueError: no target has `channel` ("No target with channel '...' found"), or
                a negative or NaN `min_change`.
            TypeError: `callback` is not callable.
            RuntimeError: the model is closed, or was compiled before this process forked.
        """

    def changes(self, channels: Sequence[str] | None = None) -> _Changes:
        """Iterates asynchronously over `(channel, value)` for every change of the targets
        on `channels` (None: every target), starting with their current values:

            async for channel, value in model.changes(): ...

        Changes arrive as for `subscribe` with `min_change=0`, through the event loop that
        was running when `changes` was called; they queue until read. The iteration ends
        when the model is closed; `aclose()` ends it earlier, and so does dropping the
        iterator.

        Raises:
            ValueError: a channel that is no target's, or an empty list.
            RuntimeError: no running event loop (call it inside a coroutine); the model is
                closed, or was compiled before this process forked.
        """

    def close(self) -> None:
        """Stops everything of this model that runs, and returns once it has stopped: timed
        writers (as `stop_timed_writers`), background updates, subscriptions and their
        callback thread (unless called from a callback, which then finishes first), and
        the readers (a message being applied is finished; later writes are dropped, as
        for a channel nobody reads). `changes()` iterations end.

        Afterwards `read`, the writer factories, `make_timed_writer`, `subscribe` and
        `changes` raise `RuntimeError` ("the model is closed"); the methods that read the
        model (`get_names`, `get_values`, `get_reactive_circuit`, ...) still work, and
        `flush` returns at once. Closing again does nothing. Dropping a model without
        closing it ends its subscriptions but leaves its readers running while writers
        of their channels exist.

        Raises:
            OSError: a timed writer's thread had failed (everything is stopped anyway).
        """

    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]:
        """Closes the model (see `close`)."""

    def connect_mqtt(
        self,
        host: str,
        port: SupportsIndex,
        *,
        prefix: str | None = None,
        qos: SupportsIndex = 0,
        retain: bool = False,
        client_id: str | None = None,
        timeout: _Float | None = 10.0,
        min_change: _Float = 0.0,
        username: str | None = None,
        password: str | None = None,
        password_file: str | PathLike[str] | None = None,
        tls: bool = False,
        cafile: str | PathLike[str] | None = None,
        certfile: str | PathLike[str] | None = None,
        keyfile: str | PathLike[str] | None = None,
        tls_insecure: bool = False,
        reconnect_max: _Float = 2.0,
    ) -> MqttBridge:
        """Connects the model to an MQTT broker: each source channel is subscribed as a
        topic, and the targets are published on theirs as they change.

        A channel's topic is the channel without its leading slash, under `prefix`:
        "/weather/rain" is "weather/rain", or "site/weather/rain" with prefix "site".
        Messages are decoded and written to their source on the bridge's own thread,
        without the interpreter lock, as a writer's `write` would write them: a JSON number
        or array for Probability and Number sources, true or false for Boolean ones,
        {"dist": name, "params": [...]} for Density ones and an object of category
        probabilities for categorical ones (see docs/language.md). A payload that cannot
        be written is counted, logged at WARNING to the logger "fenlo" with its topic and
        dropped. A lost connection is made again in the background, with a growing pause
        between attempts (at most `reconnect_max` seconds), and the topics are subscribed
        again.

        The bridge publishes "online" on the topic `prefix`/fenlo/status ("fenlo/status"
        without a prefix), retained, on every connection, and "offline", retained, when it
        is closed; "offline" is also its last will, which the broker publishes when the
        connection ends without a goodbye (the process killed, the network gone).

        Every target is published at once with its current value, and then each time it
        has moved by more than `min_change` from the value last published: the bridge
        subscribes to the model (see `subscribe`), so the model updates itself in the
        background and `ReactiveCircuit.update` returns only what those updates have not
        taken. A target's message carries the timestamp of the last message applied
        before its value was computed (the current time when none has been). After a
        reconnection every target's newest value is published again (a restarted broker
        has lost retained messages, and values that changed meanwhile were not sent).
        `MqttBridge.publish` sends a value of your own.

        Args:
            host: the broker's host name or address.
            port: the broker's port (1 to 65535).
            prefix: the topics' prefix, or None for none.
            qos: the MQTT quality of service of the subscriptions and of published
                targets: 0, 1 or 2.
            retain: publish targets as retained messages (the broker keeps the last one
                for clients that subscribe later).
            client_id: the MQTT client id, or None for one the client library makes up.
            timeout: the most seconds to wait for the first connection, or None to wait
                as long as it takes.
            min_change: how far a target must move before it is published again (0: any
                change).
            username: log in to the broker as this user, or None for no login.
            password: the user's password (it appears in no log line, message or repr).
            password_file: a file whose first line is the password (its line break
                stripped), instead of `password`.
            tls: connect over TLS, trusting the system's CA certificates unless `cafile`
                is given.
            cafile: a PEM file of the CA certificates to trust; implies TLS.
            certfile: a client certificate (PEM) for a broker that asks for one, with
                `keyfile` and `cafile`.
            keyfile: the client certificate's private key (PEM, not encrypted).
            tls_insecure: accept a broker certificate that does not name `host` (it must
                still be signed by a trusted CA).
            reconnect_max: the longest pause, in seconds, between attempts to reconnect
                (above 0, at most 3600).

        Returns:
            The bridge, connected and subscribed. It keeps the model alive; close it with
            `MqttBridge.close` or a `with` block (it is closed at interpreter exit too).

        Raises:
            ConnectionError: at once when the broker refuses the first connection (nothing
                accepts connections at the address, a wrong or missing user name or
                password, a failed TLS handshake), and when there is no connection within
                `timeout` seconds; the message says why.
            ValueError: a port or QoS out of range, a client id MQTT does not take, a
                prefix that makes a channel no valid topic (a "+" or "#" in it), a channel
                on the status topic ("/fenlo/status"), a negative or NaN `min_change`, a
                `reconnect_max` out of range, a password without a user name, both
                `password` and `password_file`, an empty password file, a client
                certificate without its key or without `cafile`, or `tls_insecure`
                without TLS.
            RuntimeError: the model is closed, or was compiled before this process forked.
            OSError: a password, CA, certificate or key file that cannot be read, or the
                bridge's threads could not be started.
            KeyboardInterrupt: interrupted (Ctrl-C) while connecting.
        """

    def get_reactive_circuit(self) -> ReactiveCircuit:
        """Returns a new `ReactiveCircuit` object that is a live view of this model's
        circuit, not a copy.

        Values posted on the model's channels, updates and restructurings made through any
        view are seen by all of them; each call returns a new view of the one circuit.
        """

    def read(self, receiver_idx: SupportsIndex, channel: str, invert: bool) -> None:
        """Starts a reader that feeds the leaf `receiver_idx` from `channel`.

        Args:
            receiver_idx: the index of the leaf to feed (see `get_names`).
            channel: the channel name. A new channel is registered under that name; writers
                made before this call keep posting on the channel they were made for.
            invert: apply 1 - v to every slot of each value before it reaches the leaf.
        """

    def make_writer(self, channel: str) -> _Writer:
        """Returns a writer for the first declared source that reads `channel`.

        The writer's class follows the source's kind: `ProbabilityWriter` for a
        Probability source, `BooleanWriter` for Boolean, `NumberWriter` for Number,
        `DensityWriter` for Density (categorical sources: `make_categorical_writer`).
        The result is typed as any of the four, whose `write` calls differ: narrow it to
        the class you expect and a type checker checks the `write` calls, e.g.
        `speed = model.make_writer("/car/speed")`, then
        `assert isinstance(speed, fenlo.NumberWriter)`.

        Raises:
            RuntimeError: no source reads `channel` ("No source with channel '...' found",
                followed by the nearest source channels; for the channel of a categorical
                source, the message says to use `make_categorical_writer`).
        """

    def make_writer_for(self, source_name: str) -> _Writer:
        """Returns a writer for the source whose atom is `source_name`.

        The writer's class follows the source's kind as for `make_writer`.

        Raises:
            RuntimeError: no source has that atom ("Source '...' not found").
        """

    def make_categorical_writer(self, channel: str) -> CategoricalWriter:
        """Returns a writer for the first categorical source that reads `channel`.

        Raises:
            RuntimeError: no categorical source reads `channel`.
        """

    def make_timed_writer(self, channel: str, frequency: _Float) -> SharedVector:
        """Starts a thread that posts a value on `channel` `frequency` times per second.

        The first value leaves at once; each later one after 1 / `frequency` seconds plus
        the time a send takes, stamped with the current UNIX time. The value starts as the
        current value of the leaf named like the channel without its leading "/" (zeros
        of `value_size` if there is none), and is whatever was last set through the
        returned `SharedVector`.

        Args:
            channel: the channel to post on.
            frequency: messages per second.

        Raises:
            ValueError: `frequency` is not positive, or 1 / `frequency` seconds cannot be
                represented.
            OSError: the thread could not be started.
        """

    def stop_timed_writers(self) -> None:
        """Stops every timed writer of this model and waits for their threads to end.

        The `SharedVector` objects stay usable, but nothing posts their values any more.
        Does nothing when no timed writer runs.
        """

    def get_names(self) -> list[str]:
        """The names of the circuit's leaves, in leaf index order (names may repeat)."""

    def get_frequencies(self) -> _Result:
        """The current change frequency of every leaf, in leaf index order."""

    def get_values(self) -> list[_Result]:
        """The current value of every leaf, in leaf index order, in plain form: for LogProb
        and MaxProduct probabilities (not their logarithms), one entry per slot."""

    def source_gradients_for(self, gradients: dict[str, float], atom_name: str) -> dict[str, float]:
        """Returns the entries of `gradients` that belong to one source, found by its atom.

        Args:
            gradients: leaf name to derivative: the "gradients" dict of one target in a
                `ReactiveCircuit.gradient_update` result.
            atom_name: the source's atom (for a categorical source, its channel).

        Returns:
            The entries of the source's leaves: the atom itself for a Probability or
            Boolean source, one entry per threshold interval for a Number or Density
            source, one per category for a categorical source. Names without a gradient,
            and unknown sources, give no entry.

        Raises:
            RuntimeError: the model's semiring is not ProbGradient.
        """

    def source_gradients(self, gradients: dict[str, float], channel: str) -> dict[str, float]:
        """Returns the entries of `gradients` that belong to one source, found by its channel.

        As `source_gradients_for`; the text is matched against the sources' channels and
        atoms alike.

        Raises:
            RuntimeError: the model's semiring is not ProbGradient.
        """

    def get_parameter_groups(self) -> dict[str, list[str]]:
        """The learnable clause parameters: key "{predicate}#{clause_index}" (e.g.
        "wet#0"; "{predicate}/{arity}#{clause_index}", e.g. "y/1#0", when one name heads
        weighted clauses with different numbers of arguments) to the names of the cause
        leaves that share that clause's P(...) value."""

    def fit_parameters(
        self,
        gradients: dict[str, float],
        lr: _Float,
        loss: _Float,
        parameters: Sequence[str] | None,
        timestamp: _Float,
    ) -> None:
        """Applies one gradient-descent step to the P(...) parameters of the model's clauses.

        For each parameter group, the group's gradients are summed (g), and every leaf of
        the group gets the probability clamp(p - lr * loss * g) in [0, 1], p being the
        group's current probability; the negated leaves get 1 minus that. All groundings of
        a clause keep one shared value. Sources and comparisons never change. Nothing is
        evaluated: the next update reports the effect.

        Args:
            gradients: leaf name to derivative, as the "gradients" dict of a
                `ReactiveCircuit.gradient_update` result; missing names count as 0.
            lr: the learning rate.
            loss: the loss the step is scaled by (the step is lr * loss * gradient).
            parameters: the group keys to change (see `get_parameter_groups`), or None for
                every group. Required: pass None explicitly.
            timestamp: the timestamp of the leaf updates, in seconds.

        Raises:
            RuntimeError: the model's semiring is not ProbGradient.
        """

@final
class ReactiveCircuit:
    """A reactive circuit: leaves (inputs), targets computed from them as sums of products,
    and the bookkeeping that re-evaluates only what depends on leaves that changed.

    Built by hand (the constructor, `from_sum_product`, `add_leaf`, `add_sum_product`) or
    obtained as the live view of a compiled model's circuit (`Fenlo.get_reactive_circuit`).
    Circuits made from Python use the LogProb semiring.

    Values: every leaf and target holds `value_size` slots; a leaf value is given as a
    vector of `value_size` probabilities (for LogProb: in [0, 1], one per slot).

    `update_threshold`: a leaf update whose new value differs from the stored one by at
    most this much in every slot is ignored (nothing is marked, the change frequency is
    kept). The comparison is made on the stored form of the semiring: for LogProb and
    MaxProduct on log-probabilities, so 1e-3 ignores relative changes of about 0.1 %.

    Thread safety: the methods may be called from several threads; each holds the
    circuit's lock for its whole operation (an update is atomic with respect to other
    threads and to the readers that write leaves) and releases the interpreter
    lock meanwhile.
    """

    def __new__(cls, value_size: SupportsIndex, update_threshold: _Float = 1e-3) -> Self:
        """Creates an empty LogProb circuit.

        Args:
            value_size: the number of slots of every leaf and target value (at least 1).
            update_threshold: the per-slot change (of the log-probability) below which a
                leaf update is ignored; stored unchecked.

        Raises:
            ValueError: `value_size` is 0.
            MemoryError: `value_size` is too large for the machine's memory.
        """

    @staticmethod
    def from_sum_product(value_size: SupportsIndex, sum_product: _SumProduct, target_token: str) -> ReactiveCircuit:
        """Creates a LogProb circuit with one target computed as a sum of products.

        Args:
            value_size: the number of slots of every value (at least 1).
            sum_product: one list of leaf indexes per product, e.g. [[0, 1], [2]] for
                x0*x1 + x2 (not empty).
            target_token: the target's name (not empty).

        Raises:
            ValueError: an empty `sum_product` or `target_token`, or `value_size` 0.
            MemoryError: the leaves up to the largest index named would not fit in memory.
        """

    def add_leaf(self, initial_value: _Vector, initial_timestamp: _Float, token: str) -> int:
        """Appends a leaf and returns its index (0, 1, 2, ... in call order).

        Args:
            initial_value: the leaf's value, one entry per slot (`value_size` entries),
                or a single entry for every slot.
            initial_timestamp: the time of that value, in seconds.
            token: the leaf's name (need not be unique).

        Raises:
            ValueError: a length the circuit cannot store.
        """

    def update_leaf(self, leaf_index: SupportsIndex, new_value: _Vector, timestamp: _Float) -> None:
        """Sets a leaf's value; the targets that depend on it are re-evaluated by the next
        update. A change of at most `update_threshold` in every slot is ignored.

        Args:
            leaf_index: the leaf's index (as `add_leaf` returned it).
            new_value: the new value, one entry per slot.
            timestamp: the time of the value, in seconds (feeds the change frequency).

        Raises:
            IndexError: no leaf has that index.
            ValueError: a length the circuit cannot store (`value_size` entries, or one
                entry for every slot).
        """

    def add_sum_product(self, sum_product: _SumProduct, target_token: str) -> None:
        """Adds the target `target_token` computed as a sum of products of leaves.

        Args:
            sum_product: one list of leaf indexes per product, e.g. [[0, 1], [2]] for
                x0*x1 + x2.
            target_token: the target's name.

        Raises:
            IndexError: a product names a leaf the circuit does not have.
        """

    def adapt(self, bin_size: _Float, number_bins: SupportsIndex, dag: bool = True) -> None:
        """Restructures the circuit by the leaves' change frequencies: leaves that change
        often are moved towards the targets, leaves that change rarely away from them, so
        an update re-evaluates less. Targets keep their values.

        Args:
            bin_size: the width of a frequency bin (changes per second); the bins end at
                bin_size, 2 * bin_size, ..., number_bins * bin_size.
            number_bins: the number of bins.
            dag: True merges equivalent sub-circuits; False keeps a tree.
        """

    def update(self) -> dict[str, _Result]:
        """Re-evaluates the nodes that depend on leaves changed since the last update.

        Returns:
            Target name to its value (one entry per slot; for LogProb a probability), for
            only the targets whose nodes were re-evaluated. An update with nothing changed
            returns an empty dict; `values` returns every target.
        """

    def full_update(self) -> dict[str, _Result]:
        """Re-evaluates every node and returns the value of every target, as `update`."""

    def gradient_update(self) -> dict[str, _TargetGradients]:
        """`update` with gradients (ProbGradient circuits only).

        Returns:
            For only the targets whose nodes were re-evaluated: target name to
            {"probability": float, "gradients": {leaf name: derivative}}.

        Raises:
            RuntimeError: the semiring is not ProbGradient.
        """

    def full_gradient_update(self) -> dict[str, _TargetGradients]:
        """`full_update` with gradients (ProbGradient circuits only): every target, in the
        form of `gradient_update`.

        Raises:
            RuntimeError: the semiring is not ProbGradient.
        """

    def fit(
        self,
        gradients: dict[str, float],
        lr: _Float,
        loss: _Float,
        atoms: Sequence[str] | None,
        timestamp: _Float,
    ) -> None:
        """One gradient-descent step on the leaves' probabilities (ProbGradient only).

        Every chosen leaf with a gradient g gets clamp(p - lr * loss * g) in [0, 1] in
        every slot; all leaves move from the values they had before the call. Nothing is
        evaluated: the next update reports the effect.

        Args:
            gradients: leaf name to derivative, as the "gradients" dict of a
                `gradient_update` result; leaves without an entry keep their value.
            lr: the learning rate.
            loss: the loss the step is scaled by.
            atoms: the names of the leaves that may change, or None for all of them.
                Required: pass None explicitly.
            timestamp: the timestamp of the leaf updates, in seconds.

        Raises:
            RuntimeError: the semiring is not ProbGradient.
        """

    def lift_leaf(self, index: SupportsIndex, dag: bool = True) -> None:
        """Moves one leaf a level towards the targets (as `adapt` does for leaves that
        change often). `dag`: True merges equivalent sub-circuits; False keeps a tree."""

    def drop_leaf(self, index: SupportsIndex, dag: bool = True) -> None:
        """Moves one leaf a level away from the targets (as `adapt` does for leaves that
        change rarely). `dag`: True merges equivalent sub-circuits; False keeps a tree."""

    def to_dot(self, path: str) -> None:
        """Writes the circuit as a Graphviz DOT graph to the file `path`.

        Raises:
            OSError: the file cannot be written (the message is the system's; a note
                on the exception names the file).
        """

    def to_svg(self, path: str, keep_dot: bool) -> None:
        """Renders the circuit to the SVG file `path` with Graphviz's `dot`.

        Args:
            path: the SVG file.
            keep_dot: also keep the DOT text in `path` + ".dot".

        Raises:
            OSError: a file cannot be written (a note on the exception names it), or
                Graphviz cannot be run or fails (the message carries its own).
        """

    def values(self) -> dict[str, _Result]:
        """Every target's value as of the last update that evaluated it (targets that no
        update has evaluated yet are missing). Nothing is evaluated."""

    def _repr_svg_(self) -> str | None:
        """The circuit drawn by Graphviz's `dot` as SVG text, which notebooks display; None
        for a circuit of more than 500 nodes.

        Raises:
            OSError: Graphviz cannot be run or fails.
        """

    def to_combined_svg(self, path: str) -> None:
        """Renders the circuit and the product matrix of every node into one SVG file
        `path` (Graphviz's `gvpack` and `dot`).

        Raises:
            OSError: the file cannot be written (a note on the exception names it), or
                Graphviz cannot be run or fails (the message carries its own).
        """

@final
class SharedVector:
    """The value a timed writer posts (`Fenlo.make_timed_writer`).

    Made only by `Fenlo.make_timed_writer`. Safe to use from several threads: `get` and
    `set` are atomic with respect to the writer thread, which posts whatever value is set
    when it next sends.
    """

    def set(self, value: _Vector) -> None:
        """Replaces the value the timed writer posts from its next message on (one entry
        per slot; the length is not checked)."""

    def get(self) -> _Result:
        """A copy of the current value."""

@final
class ProbabilityWriter:
    """Posts probability vectors for a Probability source.

    Made by `Fenlo.make_writer` / `make_writer_for`. Writes never block and may come from
    any thread; a reader applies the newest value to the source's leaves.
    """

    def write(self, value: _Vector, timestamp: _Float | None) -> None:
        """Posts `value` unchanged.

        Args:
            value: one probability per slot (`value_size` entries), or a single one for
                every slot.
            timestamp: the time of the value in seconds, or None to stamp it with the
                current UNIX time. Required: pass None explicitly.

        Raises:
            ValueError: a length the model cannot evaluate (the message names the channel
                and the lengths it takes), or an entry that is NaN or outside [0, 1] (naming
                the channel and the entry); nothing is posted.
        """

@final
class BooleanWriter:
    """Posts truth values for a Boolean source: True as probability 1.0, False as 0.0.

    Made by `Fenlo.make_writer` / `make_writer_for`. Writes never block and may come from
    any thread.
    """

    def write(self, value: bool, timestamp: _Float | None) -> None:
        """Posts [1.0] for True or [0.0] for False (a single entry, whatever the model's
        `value_size`).

        Args:
            value: the truth value (a bool).
            timestamp: the time of the value in seconds, or None to stamp it with the
                current UNIX time. Required: pass None explicitly.
        """

@final
class NumberWriter:
    """Posts numbers for a Number source, compared with every threshold the model's
    comparisons of that source use.

    Made by `Fenlo.make_writer` / `make_writer_for`. Writes never block and may come from
    any thread.
    """

    def write(self, value: _Vector, timestamp: _Float | None) -> None:
        """Posts, for each slot, which threshold interval its number falls into (one-hot:
        1.0 for the interval holding the number, 0.0 elsewhere; a NaN falls above the
        highest threshold).

        Args:
            value: one number per slot (`value_size` entries), e.g. one reading per
                particle, or a single one for every slot.
            timestamp: the time of the value in seconds, or None to stamp it with the
                current UNIX time. Required: pass None explicitly.

        Raises:
            ValueError: a length the model cannot evaluate, or a NaN (naming the slot);
                nothing is posted.
        """

@final
class DensityWriter:
    """Posts probability distributions for a Density source: each interval between the
    thresholds of the model's comparisons gets the probability mass the distribution puts
    in it, one distribution per slot.

    Made by `Fenlo.make_writer` / `make_writer_for`. Writes never block and may come from
    any thread.
    """

    def write(self, distribution: str, params: Sequence[_Vector], timestamp: _Float | None) -> None:
        """Posts the interval probabilities of one distribution per slot.

        Args:
            distribution: "normal", "lognormal", "exponential" or "uniform" (letter case
                ignored).
            params: the parameter vectors, each with one entry per slot (particle):
                normal [means, stds]; lognormal [log_means, log_stds] (of the natural
                logarithm); exponential [rates]; uniform [lows, highs]. Extra vectors are
                ignored; the slots end with the shortest vector.
            timestamp: the time of the value in seconds, or None to stamp it with the
                current UNIX time. Required: pass None explicitly.

        Raises:
            ValueError: an unknown distribution, fewer parameter vectors than it needs,
                parameters that define no distribution (a NaN, a standard deviation or
                rate not above 0, uniform bounds not finite or with low above high), or a
                number of slots the model cannot evaluate; nothing is posted.
        """

@final
class CategoricalWriter:
    """Posts category probabilities for a categorical source.

    Made by `Fenlo.make_categorical_writer`. Writes never block and may come from any
    thread.
    """

    def write(self, probabilities: _Vector, timestamp: _Float | None) -> None:
        """Posts the flat matrix of category probabilities, unchanged.

        Args:
            probabilities: `n_categories()` blocks of `value_size()` entries, category 0's
                slots first: [c0 slot 0, c0 slot 1, ..., c1 slot 0, ...]; with
                `value_size` 1 simply one probability per category. One entry per
                category stands for every slot.
            timestamp: the time of the value in seconds, or None to stamp it with the
                current UNIX time. Required: pass None explicitly.

        Raises:
            ValueError: another length (the message names the channel and the lengths it
                takes), an entry that is NaN or outside [0, 1], or a slot whose categories
                do not sum to 1 within 1e-9; nothing is posted.
        """

    def n_categories(self) -> int:
        """The number of categories of the source."""

    def value_size(self) -> int:
        """The model's `value_size` when the writer was made (the slots per category)."""

@final
class MqttBridge:
    """A model served over an MQTT broker; made by `Fenlo.connect_mqtt`.

    A thread of the bridge's own receives the messages of the source topics and writes them
    to the sources; its log lines reach the logger "fenlo" from another thread of the
    bridge (INFO: connected, reconnected, disconnected; WARNING: a dropped payload, a lost
    connection). The targets are published from the model's background updates, on a
    thread of Fenlo's. Usable from any Python thread; a `with` block closes it.
    """

    def stats(self) -> _BridgeStats:
        """The bridge's counters since it was made, and whether it is connected now."""

    def publish(self, channel: str, value: _Vector, timestamp: _Float | None = None) -> bool:
        """Publishes a target's value now, as the JSON object
        {"value": [...], "timestamp": t}, on the target's topic (with the bridge's QoS and
        retain flag).

        Args:
            channel: the target's channel, as the model declares it ("/lawn/wet").
            value: the value, one entry per slot (e.g. an array `ReactiveCircuit.update`
                returned).
            timestamp: the time of the value in seconds, or None for the current UNIX time.

        Returns:
            True once handed to the connection; False, sending nothing, while there is no
            connection or after `close`.

        Raises:
            RuntimeError: no target of the model has the channel.
        """

    def close(self) -> None:
        """Disconnects from the broker and ends the bridge's threads; returns once they
        have ended. A second call does nothing."""

    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> Literal[False]:
        """Closes the bridge."""
