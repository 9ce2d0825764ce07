// The private class _Inbox: the queue from which a model's callback thread (fenlo/_live.py)
// takes the changes of the model's subscriptions (channels/change_inbox.hpp).
#include "python_api/classes.hpp"
#include "python_api/holder.hpp"

namespace fenlo::py {
namespace {

PyTypeObject* g_inbox_type = nullptr;

using InboxHandle = std::shared_ptr<ChangeInbox>;

// Blocks, with the interpreter lock released, until changes are queued, wake() is called or
// the inbox closes: a list of (subscription id, channel, value, timestamp), or None once
// closed.
PyObject* inbox_wait(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    InboxHandle inbox = value_of<InboxHandle>(self);
    std::optional<std::vector<ChangeInbox::Entry>> entries = without_gil([&] { return inbox->wait(); });
    if (!entries) Py_RETURN_NONE;
    Ref list = Ref::steal(PyList_New(Py_ssize_t(entries->size())));
    if (!list) throw PyErrorSet{};
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const ChangeInbox::Entry& entry = (*entries)[i];
      Ref id = Ref::steal(PyLong_FromUnsignedLongLong(entry.subscription));
      Ref channel = text_to_py(entry.change.token);
      Ref value = vector_to_pyarray(*entry.change.value);
      Ref timestamp = Ref::steal(PyFloat_FromDouble(entry.change.timestamp));
      if (!id || !timestamp) throw PyErrorSet{};
      PyObject* item = PyTuple_Pack(4, id.get(), channel.get(), value.get(), timestamp.get());
      if (item == nullptr) throw PyErrorSet{};
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    return list.release();
  });
}

PyObject* inbox_wake(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    value_of<InboxHandle>(self)->wake();
    Py_RETURN_NONE;
  });
}

// Ends one subscription; waits (without the interpreter lock) for a listener call of it.
PyObject* inbox_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("drop", 1, kAllPositional, "subscription"), args, nargs, kwnames);
    const std::uint64_t id = to_count(a[0], "subscription");
    InboxHandle inbox = value_of<InboxHandle>(self);
    const bool dropped = without_gil([&] { return inbox->drop(id); });
    return Ref::borrow(dropped ? Py_True : Py_False).release();
  });
}

PyObject* inbox_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    InboxHandle inbox = value_of<InboxHandle>(self);
    without_gil([&] { inbox->close(); });
    Py_RETURN_NONE;
  });
}

PyMethodDef inbox_methods[] = {
    {"wait", inbox_wait, METH_NOARGS, FENLO_PY_DOC("wait($self)")},
    {"wake", inbox_wake, METH_NOARGS, FENLO_PY_DOC("wake($self)")},
    {"drop", FENLO_PY_FASTCALL(inbox_drop), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("drop($self, subscription)")},
    {"close", inbox_close, METH_NOARGS, FENLO_PY_DOC("close($self)")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_inbox_type() {
  static PyType_Slot slots[] = {FENLO_PY_HOLDER_SLOTS(InboxHandle, "The changes of a model's subscriptions.", inbox_methods)};
  return make_type<InboxHandle>("fenlo._Inbox", slots, kNoConstructor, &g_inbox_type);
}

Ref wrap_inbox(std::shared_ptr<ChangeInbox> inbox) {
  return wrap(g_inbox_type, std::move(inbox));
}

}  // namespace fenlo::py
