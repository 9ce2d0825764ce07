// The writer classes and SharedVector: Python's handles on the channels of a model.
#include "python_api/classes.hpp"
#include "python_api/holder.hpp"

#include <cstdio>
#include <concepts>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace fenlo::py {
namespace {

// Each is filled in by the matching make_*_type through its last argument and stays null until
// then; writer_type and wrap_shared_vector read them, so each type must be made before any object
// of it is wrapped.
PyTypeObject* g_shared_vector_type = nullptr;
PyTypeObject* g_probability_writer_type = nullptr;
PyTypeObject* g_density_writer_type = nullptr;
PyTypeObject* g_number_writer_type = nullptr;
PyTypeObject* g_boolean_writer_type = nullptr;
PyTypeObject* g_categorical_writer_type = nullptr;

// Python None means the call carries no timestamp; any other object must convert through to_float.
std::optional<double> to_timestamp(PyObject* object) {
  if (object == Py_None) return std::nullopt;
  return to_float(object, "timestamp");
}

// Replaces the vector that the holder shares. The argument is converted first, while the
// interpreter lock is still held, because converting reads a Python object; only the swap of the
// stored pointer runs inside without_gil and with.
PyObject* shared_vector_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("set", 1, kAllPositional, "value"), args, nargs, kwnames);
    ValuePtr value = array_like_to_vector(a[0], "value");
    ValueHolder holder = value_of<ValueHolder>(self);
    without_gil([&] { holder->with([&](ValuePtr& stored) { stored = std::move(value); }); });
    Py_RETURN_NONE;
  });
}

PyObject* shared_vector_get(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ValueHolder holder = value_of<ValueHolder>(self);
    // Only the stored pointer is copied inside with, and the array is built after leaving it; a
    // later set only replaces the stored pointer, so it does not change the vector already copied
    // here.
    const ValuePtr value = without_gil([&] { return holder->with([](ValuePtr& stored) { return stored; }); });
    // A null stored pointer yields the array of an empty View.
    return vector_to_pyarray(value ? View(*value) : View()).release();
  });
}

PyMethodDef shared_vector_methods[] = {
    {"set", FENLO_PY_FASTCALL(shared_vector_set), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("set($self, value)")},
    {"get", shared_vector_get, METH_NOARGS, FENLO_PY_DOC("get($self)")},
    {nullptr, nullptr, 0, nullptr},
};

// Writes hold the interpreter lock throughout: building and sending a payload never blocks.

PyObject* probability_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both arguments are converted before the writer is touched, so a bad timestamp raises before
  // anything is written; the vector is then moved into the writer.
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("write", 2, kAllPositional, "value", "timestamp"), args, nargs, kwnames);
    ValuePtr value = array_like_to_vector(a[0], "value");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    take(value_of<ProbabilityWriter>(self).write(std::move(value), timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* number_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("write", 2, kAllPositional, "value", "timestamp"), args, nargs, kwnames);
    const ValuePtr value = array_like_to_vector(a[0], "value");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    // Unlike the probability and categorical writers, this one hands the writer the vector itself
    // rather than moving the pointer in.
    take(value_of<IpcNumberIntervalWriter>(self).write(*value, timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* boolean_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("write", 2, kAllPositional, "value", "timestamp"), args, nargs, kwnames);
    const bool value = to_flag(a[0], "value");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    take(value_of<BooleanWriter>(self).write(value, timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* density_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // The signature is kept in a static constant instead of being built inside the parse_args call
    // as the writers above do.
    static constexpr auto kSignature = signature(
        "write", 3, kAllPositional, "distribution", "params", "timestamp");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::string distribution = to_text(a[0], "distribution");
    // A str is itself a sequence and would split into one-character items, so it is refused up
    // front along with every non-sequence; the message carries the received type name, for example
    // "got int".
    if (PyUnicode_Check(a[1]) || !PySequence_Check(a[1])) {
      raise(PyExc_TypeError, "argument 'params': expected a sequence of array-likes, got " +
                                 std::string(Py_TYPE(a[1])->tp_name));
    }
    // PySequence_Tuple walks the sequence once into a tuple that items owns; if that fails, the
    // Python error it set is cleared and replaced by a TypeError in this call's own wording.
    Ref items = Ref::steal(PySequence_Tuple(a[1]));
    if (!items) {
      PyErr_Clear();
      raise(PyExc_TypeError, "argument 'params': expected a sequence of array-likes");
    }
    std::vector<ValuePtr> params;
    // Each item becomes one Vector, in order: params [means, stds] gives two entries. All items
    // are converted before the timestamp, so a params conversion error comes first.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
      params.push_back(array_like_to_vector(PyTuple_GET_ITEM(items.get(), i), "params"));
    const std::optional<double> timestamp = to_timestamp(a[2]);
    take(value_of<IpcDensityIntervalWriter>(self).write(distribution, params, timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* categorical_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "write", 2, kAllPositional, "probabilities", "timestamp");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    ValuePtr probabilities = array_like_to_vector(a[0], "probabilities");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    take(value_of<CategoricalWriter>(self).write(std::move(probabilities), timestamp));
    Py_RETURN_NONE;
  });
}

// This is exposed as a no-argument method, so Python calls writer.n_categories() rather than
// reading an attribute.
PyObject* categorical_writer_n_categories(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(value_of<CategoricalWriter>(self).n_categories);
}

PyObject* categorical_writer_value_size(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(value_of<CategoricalWriter>(self).value_size);
}

// What the repr of each writer says after its channel: one overload per alternative of
// TypedWriter (checked below).
std::string thresholds_text(const std::vector<double>& thresholds) {
  // Each threshold is rendered with %.17g, enough significant digits to round-trip a double: 10
  // prints as 10 and 0.1 as 0.10000000000000001. The 32 characters hold the longest such form.
  std::string text = ", thresholds [";
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", thresholds[i]);
    // The separator goes before every number but the first, so {10, 20} gives ", thresholds [10,
    // 20]".
    text += (i ? ", " : "") + std::string(number);
  }
  return text + "]";
}
// The blocks text comes from the underlying writer; a probability writer has no thresholds to add.
std::string repr_details(const ProbabilityWriter& w) { return ", " + w.writer.blocks.text + " per slot block"; }
std::string repr_details(const IpcNumberIntervalWriter& w) {
  return ", " + w.writer.blocks.text + " per slot block" + thresholds_text(w.thresholds);
}
std::string repr_details(const IpcDensityIntervalWriter& w) {
  return ", " + w.writer.blocks.text + " per slot block" + thresholds_text(w.thresholds);
}
// A boolean writer's repr ends right after its channel.
std::string repr_details(const BooleanWriter&) { return ""; }
std::string repr_details(const CategoricalWriter& w) {
  // For example, 3 categories and value_size 4 give ", 3 categories, value_size 4".
  return ", " + std::to_string(w.n_categories) + " categories, value_size " + std::to_string(w.value_size);
}

// The Python type of each writer: one overload per alternative of TypedWriter.
PyTypeObject* writer_type(const ProbabilityWriter&) { return g_probability_writer_type; }
// Each overload returns the pointer its make_*_type stored, which is null before that function has
// run.
PyTypeObject* writer_type(const IpcDensityIntervalWriter&) { return g_density_writer_type; }
PyTypeObject* writer_type(const IpcNumberIntervalWriter&) { return g_number_writer_type; }
PyTypeObject* writer_type(const BooleanWriter&) { return g_boolean_writer_type; }
PyTypeObject* writer_type(const CategoricalWriter&) { return g_categorical_writer_type; }

// Every writer a model hands out has a Python type and a repr: a writer added to
// TypedWriter without them does not compile.
template <class W>
concept BoundWriter = requires(const W& w) {
  { writer_type(w) } -> std::same_as<PyTypeObject*>;
  { repr_details(w) } -> std::same_as<std::string>;
};
// The pointer argument is never read: it only lets W... be deduced from TypedWriter's
// alternatives, and the fold requires BoundWriter of each one.
template <class... W>
constexpr bool every_writer_bound(const std::variant<W...>*) {
  return (BoundWriter<W> && ...);
}
static_assert(every_writer_bound(static_cast<const TypedWriter*>(nullptr)),
              "every alternative of TypedWriter needs writer_type and repr_details");

// "<fenlo.NumberWriter channel '/temp', 1 or 3 values per slot block, thresholds [10, 20]>"
template <class W>
PyObject* writer_repr(PyObject* self) {
  // The type name comes from the object's own type, and the channel is inserted between quotes as
  // it stands, with no escaping.
  return guarded([&]() -> PyObject* {
    const W& w = value_of<W>(self);
    return text_to_py(std::string("<") + Py_TYPE(self)->tp_name + " channel '" + w.writer.channel + "'" +
                      repr_details(w) + ">")
        .release();
  });
}

// Each table ends with the all-null entry that marks its end for Python.
PyMethodDef probability_writer_methods[] = {
    {"write", FENLO_PY_FASTCALL(probability_writer_write), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("write($self, value, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef number_writer_methods[] = {
    {"write", FENLO_PY_FASTCALL(number_writer_write), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("write($self, value, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef boolean_writer_methods[] = {
    {"write", FENLO_PY_FASTCALL(boolean_writer_write), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("write($self, value, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef density_writer_methods[] = {
    {"write", FENLO_PY_FASTCALL(density_writer_write), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("write($self, distribution, params, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
// Only the categorical table adds the two size accessors beside write.
PyMethodDef categorical_writer_methods[] = {
    {"write", FENLO_PY_FASTCALL(categorical_writer_write), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("write($self, probabilities, timestamp)")},
    {"n_categories", categorical_writer_n_categories, METH_NOARGS, FENLO_PY_DOC("n_categories($self)")},
    {"value_size", categorical_writer_value_size, METH_NOARGS, FENLO_PY_DOC("value_size($self)")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_shared_vector_type() {
  // The slot array is static, so it lives for the whole process and is built only on the first
  // call; make_type is given the address of g_shared_vector_type to store the new type into.
  static PyType_Slot slots[] = {FENLO_PY_HOLDER_SLOTS(
      ValueHolder, "A wrapper around a shared, mutable `Vector` for timed writers.", shared_vector_methods)};
  return make_type<ValueHolder>("fenlo.SharedVector", slots, kNoConstructor, &g_shared_vector_type);
}

Ref make_probability_writer_type() {
  // The repr slot comes before the holder slots. writer_repr is instantiated for the same C++ type
  // the holder wraps, as value_of<W> inside it requires.
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(writer_repr<ProbabilityWriter>)},
                                FENLO_PY_HOLDER_SLOTS(ProbabilityWriter,
                                             "Passes a probability vector straight through to the circuit.",
                                             probability_writer_methods)};
  return make_type<ProbabilityWriter>("fenlo.ProbabilityWriter", slots, kNoConstructor, &g_probability_writer_type);
}

Ref make_density_writer_type() {
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(writer_repr<IpcDensityIntervalWriter>)},
                                FENLO_PY_HOLDER_SLOTS(
      IpcDensityIntervalWriter,
      "Fan-out density writer.  A single call dispatches to every comparison\n"
      "threshold registered for the source, computing CDF or SF element-wise\n"
      "across all value-space slots (e.g. particle-filter particles).\n"
      "\n"
      "Supported distributions and their `params` layout (each inner list is a\n"
      "Vector with one value per particle / value-space slot):\n"
      "- `\"normal\"`      \u2192 `[means, stds]`\n"
      "- `\"lognormal\"`   \u2192 `[log_means, log_stds]`  (natural-log space)\n"
      "- `\"exponential\"` \u2192 `[rates]`\n"
      "- `\"uniform\"`     \u2192 `[lows, highs]`",
      density_writer_methods)};
  return make_type<IpcDensityIntervalWriter>("fenlo.DensityWriter", slots, kNoConstructor, &g_density_writer_type);
}

Ref make_number_writer_type() {
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(writer_repr<IpcNumberIntervalWriter>)},
                                FENLO_PY_HOLDER_SLOTS(IpcNumberIntervalWriter,
                                             "Fan-out number writer.  Compares a value vector against every registered\n"
                                             "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
                                             number_writer_methods)};
  return make_type<IpcNumberIntervalWriter>("fenlo.NumberWriter", slots, kNoConstructor, &g_number_writer_type);
}

Ref make_boolean_writer_type() {
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(writer_repr<BooleanWriter>)},
                                FENLO_PY_HOLDER_SLOTS(BooleanWriter,
                                             "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
                                             boolean_writer_methods)};
  return make_type<BooleanWriter>("fenlo.BooleanWriter", slots, kNoConstructor, &g_boolean_writer_type);
}

Ref make_categorical_writer_type() {
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(writer_repr<CategoricalWriter>)},
                                FENLO_PY_HOLDER_SLOTS(
      CategoricalWriter,
      "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
      "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
      "`n_categories * value_size`.",
      categorical_writer_methods)};
  return make_type<CategoricalWriter>("fenlo.CategoricalWriter", slots, kNoConstructor, &g_categorical_writer_type);
}

// Wraps the holder in a new SharedVector object, whose set and get then act through that holder.
Ref wrap_shared_vector(ValueHolder holder) { return wrap(g_shared_vector_type, std::move(holder)); }

Ref typed_writer_to_py(TypedWriter writer) {
  // std::visit picks the active alternative, the writer_type overload for it picks the Python
  // type, and the writer is moved out of the by-value variant into the new object.
  return std::visit([](auto& w) -> Ref { return wrap(writer_type(w), std::move(w)); }, writer);
}

}  // namespace fenlo::py
