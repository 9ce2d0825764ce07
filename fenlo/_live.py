# The Python side of a model's subscriptions: the thread that runs their callbacks, the
# handles Fenlo.subscribe returns and the asynchronous iterators of Fenlo.changes.
#
# Fenlo.subscribe and Fenlo.changes (in the extension) make one Live per model, around the
# model's inbox: the C++ listeners of its subscriptions queue every change there, tagged
# with the subscription's id, and the callback thread takes them with inbox.wait(), which
# blocks in C++ with the interpreter lock released. The thread runs while the model has
# subscriptions; it holds the inbox, not the model, so a model that nobody refers to still
# goes away (which closes the inbox and ends the thread). Each change is handed to the
# callback, or to the event loop of the iterator, registered under its id; changes of an id
# that is gone are dropped.
import asyncio
import logging
import threading

_logger = logging.getLogger("fenlo")
_END = object()


class Subscription:
    """A subscription made by `Fenlo.subscribe`. `unsubscribe()` (also `close()`, or leaving
    a `with` block) ends it: the callback is not called again once it returns, unless it is
    called from within that callback (which then finishes)."""

    __slots__ = ("_live", "_id", "channel")

    def __init__(self, live, id, channel):
        self._live = live
        self._id = id
        self.channel = channel

    def unsubscribe(self):
        self._live.forget(self._id)

    close = unsubscribe

    @property
    def active(self):
        return self._live.has(self._id)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.unsubscribe()
        return False

    def __repr__(self):
        state = "active" if self.active else "ended"
        return f"<fenlo subscription to {self.channel!r}, {state}>"


class Changes:
    """The asynchronous iterator of `Fenlo.changes`: `(channel, value)` for every change,
    in order per target. It ends when the model is closed; `aclose()` ends it earlier."""

    def __init__(self, live, id, loop):
        self._live = live
        self._id = id
        self._loop = loop
        self._queue = asyncio.Queue()
        self._ended = False

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self._ended:
            raise StopAsyncIteration
        item = await self._queue.get()
        if item is _END:
            self._ended = True
            raise StopAsyncIteration
        return item

    async def aclose(self):
        self._live.forget(self._id)
        self._ended = True

    def __del__(self):
        live = getattr(self, "_live", None)
        if live is not None:
            try:
                live.forget(self._id)
            except Exception:  # the interpreter is ending: nothing is left to tell
                pass

    # On the callback thread.
    def _put(self, channel, value, timestamp):
        try:
            self._loop.call_soon_threadsafe(self._queue.put_nowait, (channel, value))
        except RuntimeError:  # the event loop is closed: nobody can read any more
            self._live.forget(self._id)

    def _end(self):
        try:
            self._loop.call_soon_threadsafe(self._queue.put_nowait, _END)
        except RuntimeError:
            pass


class Live:
    """The subscriptions of one model and their callback thread."""

    def __init__(self, inbox):
        self._inbox = inbox
        self._lock = threading.Lock()
        self._targets = {}  # guarded by _lock: id -> callable(channel, value, timestamp)
        self._iterators = {}  # guarded by _lock: id -> Changes
        self._thread = None  # guarded by _lock
        self._closed = False  # guarded by _lock

    def add(self, id, channel, callback):
        self._register(id, callback)
        return Subscription(self, id, channel)

    def changes(self, id):
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            raise RuntimeError(
                "changes() needs a running asyncio event loop: call it inside a coroutine, "
                "as in `async for channel, value in model.changes()`"
            ) from None
        iterator = Changes(self, id, loop)
        self._register(id, iterator._put, iterator)
        return iterator

    def has(self, id):
        with self._lock:
            return id in self._targets

    def forget(self, id):
        with self._lock:
            found = self._targets.pop(id, None) is not None
            iterator = self._iterators.pop(id, None)
            idle = not self._targets
        if not found:
            return
        self._inbox.drop(id)
        if iterator is not None:
            iterator._end()
        if idle:
            self._inbox.wake()  # the thread ends once nothing is subscribed

    def close(self):
        with self._lock:
            self._closed = True
            iterators = list(self._iterators.values())
            self._targets.clear()
            self._iterators.clear()
            thread = self._thread
        self._inbox.close()
        for iterator in iterators:
            iterator._end()
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def _register(self, id, target, iterator=None):
        with self._lock:
            if self._closed:
                raise RuntimeError("the model is closed")
            self._targets[id] = target
            if iterator is not None:
                self._iterators[id] = iterator
            if self._thread is None:
                thread = threading.Thread(target=self._run, name="fenlo-callbacks", daemon=True)
                try:
                    thread.start()
                except RuntimeError as error:
                    del self._targets[id]
                    self._iterators.pop(id, None)
                    raise RuntimeError(f"failed to start the callback thread: {error}") from None
                self._thread = thread

    def _run(self):
        while True:
            batch = self._inbox.wait()
            for id, channel, value, timestamp in batch or ():
                target = self._targets.get(id)
                if target is None:
                    continue
                try:
                    target(channel, value, timestamp)
                except Exception:
                    _logger.exception("a subscriber's callback for %s raised", channel)
            with self._lock:
                # Decided under the lock that _register takes: a subscription made after this
                # starts a thread of its own.
                if batch is None or not self._targets:
                    self._thread = None
                    return
