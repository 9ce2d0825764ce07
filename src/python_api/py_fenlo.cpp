// The Python class Fenlo: a compiled model of any semiring, behind its own mutex.
#include "python_api/classes.hpp"
#include "python_api/holder.hpp"

#include "language/compiled.hpp"

namespace fenlo::py {
namespace {

// One compiled model per semiring, in tag order.
using FenloVariant =
    std::variant<std::unique_ptr<CompiledFenlo<LogProb>>, std::unique_ptr<CompiledFenlo<MaxProduct>>,
                 std::unique_ptr<CompiledFenlo<Fuzzy>>, std::unique_ptr<CompiledFenlo<Boolean>>,
                 std::unique_ptr<CompiledFenlo<ProbGradient>>, std::unique_ptr<CompiledFenlo<CriticalExplanation>>>;

PyTypeObject* g_fenlo_type = nullptr;

using ModelHandle = std::shared_ptr<Guarded<FenloVariant>>;

// Runs f(compiled model) with the interpreter lock released and the model's mutex held.
template <class F>
auto with_model(PyObject* self, F&& f) {
  ModelHandle handle = value_of<ModelHandle>(self);
  return without_gil([&] {
    return handle->with([&](FenloVariant& variant) { return std::visit([&](auto& model) { return f(*model); }, variant); });
  });
}

PyObject* fenlo_compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    parse_args("compile", args, nargs, kwnames,
               {"model", "value_size", "verbose", "semiring", "update_threshold", "max_models"}, 1, a);
    const std::string model = to_text(a[0], "model");
    const std::uint64_t value_size = a[1] ? to_count(a[1], "value_size") : 1;
    const bool verbose = a[2] ? to_flag(a[2], "verbose") : false;
    const std::optional<std::string> semiring = to_optional_text(a[3], "semiring");
    const double update_threshold = a[4] ? to_float(a[4], "update_threshold") : 1e-3;
    std::optional<std::size_t> max_models;
    if (a[5] != nullptr && a[5] != Py_None) max_models = to_count(a[5], "max_models");

    ModelHandle handle = without_gil([&] {
      const SemiringTag tag = take(semiring_from_name(semiring));
      return dispatch(tag, [&]<class S>(std::type_identity<S>) {
        auto compiled = take(CompiledFenlo<S>::compile(model, value_size, verbose, update_threshold, max_models));
        return std::make_shared<Guarded<FenloVariant>>(std::move(compiled));
      });
    });
    return wrap(g_fenlo_type, std::move(handle)).release();
  });
}

PyObject* fenlo_get_reactive_circuit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only a handle is copied, so the interpreter lock is kept.
    RCVariant circuit = value_of<ModelHandle>(self)->with([](FenloVariant& variant) {
      return std::visit([](auto& model) { return RCVariant(model->circuit()); }, variant);
    });
    return wrap_circuit(std::move(circuit)).release();
  });
}

PyObject* fenlo_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    parse_args("read", args, nargs, kwnames, {"receiver_idx", "channel", "invert"}, 3, a);
    const std::uint32_t receiver_idx = to_index(a[0], "receiver_idx");
    const std::string channel = to_text(a[1], "channel");
    const bool invert = to_flag(a[2], "invert");
    take(with_model(self, [&](auto& model) { return model.read(receiver_idx, channel, invert); }));
    Py_RETURN_NONE;
  });
}

PyObject* fenlo_make_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("make_writer", args, nargs, kwnames, {"channel"}, 1, a);
    const std::string channel = to_text(a[0], "channel");
    TypedWriter writer = take(with_model(self, [&](auto& model) { return model.make_writer(channel); }));
    return typed_writer_to_py(std::move(writer)).release();
  });
}

PyObject* fenlo_make_writer_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("make_writer_for", args, nargs, kwnames, {"source_name"}, 1, a);
    const std::string source_name = to_text(a[0], "source_name");
    TypedWriter writer =
        take(with_model(self, [&](auto& model) { return model.make_writer_for(source_name); }));
    return typed_writer_to_py(std::move(writer)).release();
  });
}

PyObject* fenlo_make_categorical_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("make_categorical_writer", args, nargs, kwnames, {"channel"}, 1, a);
    const std::string channel = to_text(a[0], "channel");
    CategoricalWriter writer =
        take(with_model(self, [&](auto& model) { return model.make_categorical_writer(channel); }));
    return typed_writer_to_py(TypedWriter(std::move(writer))).release();
  });
}

PyObject* fenlo_make_timed_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("make_timed_writer", args, nargs, kwnames, {"channel", "frequency"}, 2, a);
    const std::string channel = to_text(a[0], "channel");
    const double frequency = to_float(a[1], "frequency");
    ValueHolder holder = take(with_model(self, [&](auto& model) { return model.make_timed_writer(channel, frequency); }));
    return wrap_shared_vector(std::move(holder)).release();
  });
}

// Joins every timed writer thread under the model's mutex; the threads never take it.
PyObject* fenlo_stop_timed_writers(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    take(with_model(self, [](auto& model) { return model.stop_timed_writers(); }));
    Py_RETURN_NONE;
  });
}

PyObject* fenlo_get_names(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::vector<std::string> names = with_model(self, [](auto& model) { return model.leaf_names(); });
    return text_list_to_py(names).release();
  });
}

PyObject* fenlo_get_frequencies(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Vector frequencies = with_model(self, [](auto& model) { return model.leaf_frequencies(); });
    return vector_to_pyarray(frequencies).release();
  });
}

PyObject* fenlo_get_values(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::vector<Vector> values = with_model(self, [](auto& model) { return model.leaf_values(); });
    Ref list = Ref::steal(PyList_New(Py_ssize_t(values.size())));
    if (!list) throw PyErrorSet{};
    for (std::size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), vector_to_pyarray(values[i]).release());
    return list.release();
  });
}

PyObject* fenlo_source_gradients_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     const char* method, const char* name_parameter) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args(method, args, nargs, kwnames, {"gradients", name_parameter}, 2, a);
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const std::string name = to_text(a[1], name_parameter);
    const GradientMap found =
        take(with_model(self, [&](auto& model) { return model.source_gradients(gradients, name); }));
    return float_dict_to_py(found).release();
  });
}

PyObject* fenlo_source_gradients_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fenlo_source_gradients_impl(self, args, nargs, kwnames, "source_gradients_for", "atom_name");
}

PyObject* fenlo_source_gradients(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fenlo_source_gradients_impl(self, args, nargs, kwnames, "source_gradients", "channel");
}

PyObject* fenlo_get_parameter_groups(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto groups = with_model(self, [](auto& model) { return model.parameter_groups(); });
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) throw PyErrorSet{};
    for (const auto& [key, names] : groups) set_item(dict.get(), key, text_list_to_py(names).get());
    return dict.release();
  });
}

PyObject* fenlo_fit_parameters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    parse_args("fit_parameters", args, nargs, kwnames, {"gradients", "lr", "loss", "parameters", "timestamp"}, 5, a);
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const double lr = to_float(a[1], "lr");
    const double loss = to_float(a[2], "loss");
    std::optional<std::vector<std::string>> parameters;
    if (a[3] != Py_None) parameters = to_text_list(a[3], "parameters");
    const double timestamp = to_float(a[4], "timestamp");
    take(with_model(self, [&](auto& model) {
      return model.fit_parameters(gradients, lr, loss, parameters, timestamp);
    }));
    Py_RETURN_NONE;
  });
}

PyMethodDef fenlo_methods[] = {
    {"compile", FENLO_PY_FASTCALL(fenlo_compile), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     FENLO_PY_DOC("compile(model, value_size=1, verbose=False, semiring=None, update_threshold=1e-3, max_models=None)")
         "Compiles a Fenlo model string into a runtime instance.\n"
         "\n"
         "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
         "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`,\n"
         "`\"CriticalExplanation\"`."},
    {"get_reactive_circuit", fenlo_get_reactive_circuit, METH_NOARGS, FENLO_PY_DOC("get_reactive_circuit($self)")},
    {"read", FENLO_PY_FASTCALL(fenlo_read), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("read($self, receiver_idx, channel, invert)")},
    {"make_writer", FENLO_PY_FASTCALL(fenlo_make_writer), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("make_writer($self, channel)")},
    {"make_writer_for", FENLO_PY_FASTCALL(fenlo_make_writer_for), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("make_writer_for($self, source_name)")},
    {"make_categorical_writer", FENLO_PY_FASTCALL(fenlo_make_categorical_writer), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("make_categorical_writer($self, channel)")},
    {"make_timed_writer", FENLO_PY_FASTCALL(fenlo_make_timed_writer), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("make_timed_writer($self, channel, frequency)")},
    {"stop_timed_writers", fenlo_stop_timed_writers, METH_NOARGS, FENLO_PY_DOC("stop_timed_writers($self)")},
    {"get_names", fenlo_get_names, METH_NOARGS, FENLO_PY_DOC("get_names($self)")},
    {"get_frequencies", fenlo_get_frequencies, METH_NOARGS, FENLO_PY_DOC("get_frequencies($self)")},
    {"get_values", fenlo_get_values, METH_NOARGS, FENLO_PY_DOC("get_values($self)")},
    {"source_gradients_for", FENLO_PY_FASTCALL(fenlo_source_gradients_for), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("source_gradients_for($self, gradients, atom_name)")
         "Returns the gradients for a single source looked up by **atom name**.\n"
         "\n"
         "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
         "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"source_gradients", FENLO_PY_FASTCALL(fenlo_source_gradients), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("source_gradients($self, gradients, channel)")
         "Returns the gradients for a single source looked up by **channel name**.\n"
         "\n"
         "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
         "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"get_parameter_groups", fenlo_get_parameter_groups, METH_NOARGS,
     FENLO_PY_DOC("get_parameter_groups($self)")
         "Returns the parameter groups discovered during compilation.\n"
         "\n"
         "Each key is `\"{predicate}#{clause_index}\"` and maps to the names of the\n"
         "positive-polarity cause leaves sharing that `P(...)` value."},
    {"fit_parameters", FENLO_PY_FASTCALL(fenlo_fit_parameters), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("fit_parameters($self, gradients, lr, loss, parameters, timestamp)")
         "Applies one gradient-descent step to `P(...)` clause parameters.\n"
         "\n"
         "Aggregates gradients across all groundings of each parameter group,\n"
         "then applies a single shared update so all groundings stay in sync.\n"
         "Source atoms and comparison atoms are never modified.\n"
         "\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_fenlo_type() {
  static PyType_Slot slots[] = {FENLO_PY_HOLDER_SLOTS(ModelHandle,
                                             "A Python wrapper for the high-level `Fenlo` language compiler and runtime.",
                                             fenlo_methods)};
  return make_type<ModelHandle>("fenlo.Fenlo", slots, kNoConstructor, &g_fenlo_type);
}

}  // namespace fenlo::py
