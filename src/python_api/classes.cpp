/*
 * Defines the Python classes Fenlo, ReactiveCircuit, SharedVector and five writer classes as heap
 * types. Each instance is a Holder<T> whose single C++ value wrap builds in place and
 * holder_dealloc destroys. Every method runs inside guarded: it parses and converts its arguments
 * while holding the interpreter lock, then works on a circuit or model under that object's mutex
 * with the lock released, through with_circuit or with_model. Writer methods keep the lock
 * throughout. The make_*_type functions fill the global type pointers that wrap_circuit,
 * wrap_shared_vector, typed_writer_to_py and compile read, so they must run before any object is
 * wrapped.
 */
#include "python_api/classes.hpp"

#include <new>
#include <type_traits>

#include "circuit/dot.hpp"

namespace fenlo::py {
namespace {

// --- Native holders: each class wraps one C++ value, built in place and destroyed in
// tp_dealloc.

template <class T>
T& value_of(PyObject* self) {
  // Valid only for an object whose type was made by make_type with the same T, because its size
  // comes from sizeof(Holder<T>) and tp_alloc placed it.
  return reinterpret_cast<Holder<T>*>(self)->value;
}

template <class T>
void holder_dealloc(PyObject* self) {
  // The type is read first because self's memory is gone after tp_free.
  PyTypeObject* type = Py_TYPE(self);
  // The C++ value is destroyed before its memory is handed back to Python.
  value_of<T>(self).~T();
  type->tp_free(self);
  // Instances of a heap type hold a reference to their type, so dealloc drops it last.
  Py_DECREF(type);
}

template <class T>
Ref wrap(PyTypeObject* type, T value) {
  // tp_alloc returns a new, zero-filled object; steal takes over that reference.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  // A null result means Python has already set the error; PyErrorSet carries it out through
  // guarded.
  if (!self) throw PyErrorSet{};
  // Placement new constructs T in the zero-filled holder; holder_dealloc runs the matching
  // destructor.
  new (&value_of<T>(self.get())) T(std::move(value));
  return self;
}

// Creates a heap type for Holder<T>; `slots` must end with {0, nullptr} and live forever.
template <class T>
Ref make_type(const char* name, PyType_Slot* slots, unsigned flags, PyTypeObject** store) {
  // The spec is static per T, so only the first call's name, slots and flags are used; a later
  // call for the same T reuses them.
  static PyType_Spec spec{name, int(sizeof(Holder<T>)), 0, flags, slots};  // one type per holder
  // PyType_FromSpec returns a new reference, or null with a Python error set.
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  // The global is set only on success and holds no reference of its own; it stays valid while the
  // returned reference, or something it is handed to, keeps the type alive.
  if (type) *store = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

// Types with this flag cannot be called from Python, so their instances come only from wrap.
constexpr unsigned kNoConstructor = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Fast-call functions have a different signature from PyCFunction; Python calls each one according
// to the METH_FASTCALL flag in its table entry, so the cast goes through a plain function pointer.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
// The "signature\n--\n\n" prefix is the form CPython reads into __text_signature__ for
// introspection.
#define DOC(signature) signature "\n--\n\n"

// Null until the matching make_*_type has run; wrap calls tp_alloc through these pointers.
PyTypeObject* g_fenlo_type = nullptr;
PyTypeObject* g_reactive_circuit_type = nullptr;
PyTypeObject* g_shared_vector_type = nullptr;
PyTypeObject* g_probability_writer_type = nullptr;
PyTypeObject* g_density_writer_type = nullptr;
PyTypeObject* g_number_writer_type = nullptr;
PyTypeObject* g_boolean_writer_type = nullptr;
PyTypeObject* g_categorical_writer_type = nullptr;

std::optional<double> to_timestamp(PyObject* object) {
  // None leaves the time to the writer; any other object must convert to a float.
  if (object == Py_None) return std::nullopt;
  return to_float(object, "timestamp");
}

// Runs f(S-typed value) for the semiring a tag selects.
template <class F>
decltype(auto) dispatch(SemiringTag tag, F&& f) {
  // f is instantiated once per semiring, and every branch must return the same type for
  // decltype(auto) to deduce one return type.
  switch (tag) {
    case SemiringTag::LogProb: return f(std::type_identity<LogProb>{});
    case SemiringTag::MaxProduct: return f(std::type_identity<MaxProduct>{});
    case SemiringTag::Fuzzy: return f(std::type_identity<Fuzzy>{});
    case SemiringTag::Boolean: return f(std::type_identity<Boolean>{});
    case SemiringTag::ProbGradient: return f(std::type_identity<ProbGradient>{});
    case SemiringTag::CriticalExplanation: return f(std::type_identity<CriticalExplanation>{});
  }
  // Reached only for a tag outside the enumerators.
  fail("unknown semiring tag");
}

// ============================================================================ ReactiveCircuit

// Runs f(circuit) with the interpreter lock released and the circuit's mutex held.
template <class F>
auto with_circuit(PyObject* self, F&& f) {
  // The handle is copied while the interpreter lock is still held, because self's holder must not
  // be read once the lock is released.
  RCVariant handle = value_of<RCVariant>(self);  // keeps the circuit alive whatever other threads do
  // visit picks the circuit for the semiring the variant holds, and with runs f on it under that
  // circuit's mutex.
  return without_gil([&] { return std::visit([&](auto& shared) { return shared->with(f); }, handle); });
}

// tp_new for ReactiveCircuit, the only class that can be called from Python.
PyObject* reactive_circuit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    // 1 is the number of required arguments, so a[1] is null when update_threshold is omitted.
    parse_tuple_args("ReactiveCircuit", args, kwargs, {"value_size", "update_threshold"}, 1, a);
    const std::uint64_t value_size = to_count(a[0], "value_size");
    // Defaults to 1e-3, as the class docstring states.
    const double update_threshold = a[1] ? to_float(a[1], "update_threshold") : 1e-3;
    // The constructor always builds a LogProb circuit; circuits over other semirings come from
    // Fenlo.get_reactive_circuit.
    auto circuit = make_shared_circuit<LogProb>(value_size);
    // Set before wrapping, while no other thread can reach the circuit, so the mutex is not taken.
    circuit->value.update_threshold = update_threshold;
    return wrap(type, RCVariant(std::move(circuit))).release();
  });
}

// A static method: the first parameter is unused, and the new object is wrapped with
// g_reactive_circuit_type.
PyObject* reactive_circuit_from_sum_product(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    parse_args("from_sum_product", args, nargs, kwnames, {"value_size", "sum_product", "target_token"}, 3, a);
    const std::uint64_t value_size = to_count(a[0], "value_size");
    const SumProduct sum_product = to_index_rows(a[1], "sum_product");
    const std::string target_token = to_text(a[2], "target_token");
    return wrap_circuit(from_sum_product(value_size, sum_product, target_token)).release();
  });
}

PyObject* reactive_circuit_add_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    parse_args("add_leaf", args, nargs, kwnames, {"initial_value", "initial_timestamp", "token"}, 3, a);
    // Python arguments are converted here, with the lock held, because they cannot be touched once
    // with_circuit releases it.
    const ValuePtr value = array_like_to_vector(a[0], "initial_value");
    const double timestamp = to_float(a[1], "initial_timestamp");
    std::string token = to_text(a[2], "token");
    // The index add_leaf returns is the one later update_leaf, lift_leaf and drop_leaf calls take.
    const std::uint32_t index =
        with_circuit(self, [&](auto& circuit) { return circuit.add_leaf(*value, std::move(token), timestamp); });
    return PyLong_FromUnsignedLong(index);
  });
}

PyObject* reactive_circuit_update_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    parse_args("update_leaf", args, nargs, kwnames, {"leaf_index", "new_value", "timestamp"}, 3, a);
    const std::uint32_t leaf_index = to_index(a[0], "leaf_index");
    const ValuePtr value = array_like_to_vector(a[1], "new_value");
    const double timestamp = to_float(a[2], "timestamp");
    // update is a free function over the circuit rather than a member.
    with_circuit(self, [&](auto& circuit) { update(circuit, leaf_index, *value, timestamp); });
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_add_sum_product(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("add_sum_product", args, nargs, kwnames, {"sum_product", "target_token"}, 2, a);
    const SumProduct sum_product = to_index_rows(a[0], "sum_product");
    const std::string target_token = to_text(a[1], "target_token");
    // Runs under the circuit's mutex, so an update from another thread sees either none or all of
    // the new sum-product.
    with_circuit(self, [&](auto& circuit) { circuit.add_sum_product(sum_product, target_token); });
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_update(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Both update kinds return TargetValues, which become a dict with the lock held again.
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.update(); });
    return target_values_to_dict(values).release();
  });
}

PyObject* reactive_circuit_full_update(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The same as update except for the circuit method it calls.
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.full_update(); });
    return target_values_to_dict(values).release();
  });
}

// Converts unpacked gradients: token → {"probability": float, "gradients": {leaf: float}}.
Ref gradients_to_py(const UnpackedGradients& unpacked) {
  // Each token maps to an inner dict holding "probability" and a "gradients" dict keyed by leaf
  // name.
  Ref outer = Ref::steal(PyDict_New());
  if (!outer) throw PyErrorSet{};
  for (const auto& [token, target] : unpacked) {
    Ref inner = Ref::steal(PyDict_New());
    Ref probability = Ref::steal(PyFloat_FromDouble(target.probability));
    // Both new objects are checked together; either failure leaves a Python error set.
    if (!inner || !probability) throw PyErrorSet{};
    set_item(inner.get(), "probability", probability.get());
    // The temporary from float_dict_to_py lives until the end of this statement, so it is still
    // alive while set_item runs.
    set_item(inner.get(), "gradients", float_dict_to_py(target.gradients).get());
    set_item(outer.get(), token, inner.get());
  }
  return outer;
}

// The circuit of a ProbGradient view, or RuntimeError "<method> requires the ProbGradient semiring".
SharedCircuit<ProbGradient> gradient_circuit(PyObject* self, const char* method) {
  // Read with the interpreter lock held, before any release.
  const RCVariant& handle = value_of<RCVariant>(self);
  // A copy of the shared handle is returned, so the circuit stays alive after the lock is dropped.
  if (const auto* circuit = std::get_if<SharedCircuit<ProbGradient>>(&handle)) return *circuit;
  // Any other semiring raises RuntimeError naming the method.
  throw UserError{Error{ErrorKind::Runtime, std::string(method) + " requires the ProbGradient semiring"}};
}

template <bool kFull>
PyObject* gradient_update_impl(PyObject* self, const char* method) {
  return guarded([&]() -> PyObject* {
    SharedCircuit<ProbGradient> circuit = gradient_circuit(self, method);
    // The update and the unpacking run in one hold of the circuit's mutex, so the leaf names read
    // match the results they label.
    const UnpackedGradients unpacked = without_gil([&] {
      return circuit->with([](ReactiveCircuit<ProbGradient>& c) {
        // kFull is fixed by the template: true gives full_update, false gives the reactive update.
        const TargetValues results = kFull ? c.full_update() : c.update();
        // Every leaf is passed, so the gradients cover all leaves.
        return unpack_gradients(c.leafs, c.leafs.size(), results);
      });
    });
    return gradients_to_py(unpacked).release();
  });
}

PyObject* reactive_circuit_gradient_update(PyObject* self, PyObject*) {
  return gradient_update_impl<false>(self, "gradient_update");
}

PyObject* reactive_circuit_full_gradient_update(PyObject* self, PyObject*) {
  return gradient_update_impl<true>(self, "full_gradient_update");
}

PyObject* reactive_circuit_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    // All five arguments are required, so passing atoms=None explicitly is the way to give no atom
    // list.
    parse_args("fit", args, nargs, kwnames, {"gradients", "lr", "loss", "atoms", "timestamp"}, 5, a);
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const double lr = to_float(a[1], "lr");
    const double loss = to_float(a[2], "loss");
    std::optional<std::vector<std::string>> atoms;
    if (a[3] != Py_None) atoms = to_text_list(a[3], "atoms");
    const double timestamp = to_float(a[4], "timestamp");
    // The semiring is checked after every argument has been converted, so argument errors are
    // reported first.
    SharedCircuit<ProbGradient> circuit = gradient_circuit(self, "fit");
    without_gil([&] {
      circuit->with([&](ReactiveCircuit<ProbGradient>& c) { fit(c, gradients, lr, loss, atoms, timestamp); });
    });
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_adapt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    // Two required arguments; a[2] is null when dag is omitted, which gives true.
    parse_args("adapt", args, nargs, kwnames, {"bin_size", "number_bins", "dag"}, 2, a);
    const double bin_size = to_float(a[0], "bin_size");
    const std::uint64_t number_bins = to_count(a[1], "number_bins");
    const bool dag = a[2] ? to_flag(a[2], "dag") : true;
    // The circuit's flag is the inverse of dag: it is true when a tree is kept.
    with_circuit(self, [&](auto& circuit) { circuit.adapt(bin_size, number_bins, !dag); });
    Py_RETURN_NONE;
  });
}

// One body serves lift_leaf and drop_leaf; kLift picks the name used in argument errors and the
// circuit call.
template <bool kLift>
PyObject* move_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args(kLift ? "lift_leaf" : "drop_leaf", args, nargs, kwnames, {"index", "dag"}, 1, a);
    const std::uint32_t index = to_index(a[0], "index");
    // dag defaults to true, and is negated for the circuit as in adapt.
    const bool dag = a[1] ? to_flag(a[1], "dag") : true;
    with_circuit(self, [&](auto& circuit) {
      if (kLift) {
        circuit.lift_leaf(index, !dag);
      } else {
        circuit.drop_leaf(index, !dag);
      }
    });
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_lift_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return move_leaf<true>(self, args, nargs, kwnames);
}

PyObject* reactive_circuit_drop_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return move_leaf<false>(self, args, nargs, kwnames);
}

// Appended to docstrings after the signature block, so it becomes the description text.
#define DAG_DOC "`dag=True` merges equivalent sub-circuits; `dag=False` keeps a tree."

// Rendering only reads the circuit. File and tool errors come back as values and become
// OSError once the circuit's mutex is released, so they leave the circuit usable.
PyObject* reactive_circuit_to_dot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The path is converted before the circuit is locked; rendering works through a const circuit
  // reference.
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("to_dot", args, nargs, kwnames, {"path"}, 1, a);
    const std::string path = to_text(a[0], "path");
    // take turns a failed result into an exception only after with_circuit has returned.
    take(with_circuit(self, [&](const auto& circuit) { return to_dot(circuit, path); }));
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_to_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("to_svg", args, nargs, kwnames, {"path", "keep_dot"}, 2, a);
    const std::string path = to_text(a[0], "path");
    // keep_dot is required, with no default.
    const bool keep_dot = to_flag(a[1], "keep_dot");
    take(with_circuit(self, [&](const auto& circuit) { return to_svg(circuit, path, keep_dot); }));
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_to_combined_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("to_combined_svg", args, nargs, kwnames, {"path"}, 1, a);
    const std::string path = to_text(a[0], "path");
    take(with_circuit(self, [&](const auto& circuit) { return to_combined_svg(circuit, path); }));
    Py_RETURN_NONE;
  });
}

// Each table ends with a null entry; fast-call entries need METH_FASTCALL | METH_KEYWORDS to match
// their signature, and METH_NOARGS functions take self and an unused argument.
PyMethodDef reactive_circuit_methods[] = {
    {"from_sum_product", FASTCALL(reactive_circuit_from_sum_product), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     DOC("from_sum_product(value_size, sum_product, target_token)")},
    {"add_leaf", FASTCALL(reactive_circuit_add_leaf), METH_FASTCALL | METH_KEYWORDS,
     DOC("add_leaf($self, initial_value, initial_timestamp, token)")},
    {"update_leaf", FASTCALL(reactive_circuit_update_leaf), METH_FASTCALL | METH_KEYWORDS,
     DOC("update_leaf($self, leaf_index, new_value, timestamp)")},
    {"add_sum_product", FASTCALL(reactive_circuit_add_sum_product), METH_FASTCALL | METH_KEYWORDS,
     DOC("add_sum_product($self, sum_product, target_token)")},
    {"adapt", FASTCALL(reactive_circuit_adapt), METH_FASTCALL | METH_KEYWORDS,
     DOC("adapt($self, bin_size, number_bins, dag=True)") DAG_DOC},
    {"update", reactive_circuit_update, METH_NOARGS, DOC("update($self)")},
    {"full_update", reactive_circuit_full_update, METH_NOARGS, DOC("full_update($self)")},
    {"gradient_update", reactive_circuit_gradient_update, METH_NOARGS,
     DOC("gradient_update($self)") "Reactive update with gradients unpacked by leaf name.\n"
                                   "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"full_gradient_update", reactive_circuit_full_gradient_update, METH_NOARGS,
     DOC("full_gradient_update($self)") "Full (invalidating) update with gradients unpacked by leaf name.\n"
                                        "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"fit", FASTCALL(reactive_circuit_fit), METH_FASTCALL | METH_KEYWORDS,
     DOC("fit($self, gradients, lr, loss, atoms, timestamp)") "One gradient-descent step over leaf probabilities.\n"
                                                              "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"lift_leaf", FASTCALL(reactive_circuit_lift_leaf), METH_FASTCALL | METH_KEYWORDS,
     DOC("lift_leaf($self, index, dag=True)") DAG_DOC},
    {"drop_leaf", FASTCALL(reactive_circuit_drop_leaf), METH_FASTCALL | METH_KEYWORDS,
     DOC("drop_leaf($self, index, dag=True)") DAG_DOC},
    {"to_dot", FASTCALL(reactive_circuit_to_dot), METH_FASTCALL | METH_KEYWORDS, DOC("to_dot($self, path)")},
    {"to_svg", FASTCALL(reactive_circuit_to_svg), METH_FASTCALL | METH_KEYWORDS,
     DOC("to_svg($self, path, keep_dot)")},
    {"to_combined_svg", FASTCALL(reactive_circuit_to_combined_svg), METH_FASTCALL | METH_KEYWORDS,
     DOC("to_combined_svg($self, path)")},
    {nullptr, nullptr, 0, nullptr},
};

// ============================================================================ Fenlo

using ModelHandle = std::shared_ptr<Guarded<FenloVariant>>;

// Runs f(compiled model) with the interpreter lock released and the model's mutex held.
template <class F>
auto with_model(PyObject* self, F&& f) {
  // The shared handle is copied with the lock held, so the model outlives this call whatever
  // happens to self.
  ModelHandle handle = value_of<ModelHandle>(self);
  return without_gil([&] {
    // The variant holds a pointer-like model per semiring, and f receives the model itself.
    return handle->with([&](FenloVariant& variant) { return std::visit([&](auto& model) { return f(*model); }, variant); });
  });
}

// Runs f(circuit) with the model's mutex and then the circuit's held.
template <class F>
auto with_model_circuit(PyObject* self, F&& f) {
  // Locks are taken model first, then circuit.
  return with_model(self, [&](auto& model) { return model.circuit()->with(f); });
}

// A model error becomes RuntimeError with its text.
template <class T>
T take_runtime(Result<T> result) {
  // The error becomes Runtime whatever its kind was; only the message is kept.
  if (!result) throw UserError{Error{ErrorKind::Runtime, result.error().message}};
  return std::move(result).value();
}

PyObject* fenlo_compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    parse_args("compile", args, nargs, kwnames,
               {"model", "value_size", "verbose", "semiring", "update_threshold", "max_models"}, 1, a);
    const std::string model = to_text(a[0], "model");
    // value_size defaults to 1, verbose to false, and update_threshold below to 1e-3, matching the
    // docstring.
    const std::uint64_t value_size = a[1] ? to_count(a[1], "value_size") : 1;
    const bool verbose = a[2] ? to_flag(a[2], "verbose") : false;
    const std::optional<std::string> semiring = to_optional_text(a[3], "semiring");
    const double update_threshold = a[4] ? to_float(a[4], "update_threshold") : 1e-3;
    std::optional<std::size_t> max_models;
    // Omitting max_models and passing None both leave it unset.
    if (a[5] != nullptr && a[5] != Py_None) max_models = to_count(a[5], "max_models");

    // Both the semiring lookup and the compilation run with the interpreter lock released; their
    // errors are thrown inside and leave through without_gil.
    ModelHandle handle = without_gil([&] {
      // The semiring is looked up by name; an unknown name raises through take with its own error
      // kind.
      const SemiringTag tag = take(semiring_from_name(semiring));
      // Each semiring instantiates its own compile, and every branch yields the same ModelHandle
      // type, as dispatch requires.
      return dispatch(tag, [&]<class S>(std::type_identity<S>) {
        auto compiled = take_runtime(CompiledFenlo<S>::compile(model, value_size, verbose, update_threshold, max_models));
        return std::make_shared<Guarded<FenloVariant>>(std::move(compiled));
      });
    });
    // Needs g_fenlo_type, so make_fenlo_type must already have run.
    return wrap(g_fenlo_type, std::move(handle)).release();
  });
}

PyObject* fenlo_get_reactive_circuit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only a handle is copied, so the interpreter lock is kept.
    RCVariant circuit = value_of<ModelHandle>(self)->with([](FenloVariant& variant) {
      // The returned ReactiveCircuit holds the same shared circuit the model uses, so changes made
      // through either are seen by the other.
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
    Status status = with_model(self, [&](auto& model) { return model.read(receiver_idx, channel, invert); });
    // A failed read becomes OSError carrying the model's message.
    if (!status) throw UserError{Error{ErrorKind::OS, status.error().message}};
    Py_RETURN_NONE;
  });
}

PyObject* fenlo_make_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("make_writer", args, nargs, kwnames, {"channel"}, 1, a);
    const std::string channel = to_text(a[0], "channel");
    // The model call runs under the model's mutex; its errors become RuntimeError.
    TypedWriter writer = take_runtime(with_model(self, [&](auto& model) { return model.make_writer(channel); }));
    return typed_writer_to_py(std::move(writer)).release();
  });
}

PyObject* fenlo_make_writer_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("make_writer_for", args, nargs, kwnames, {"source_name"}, 1, a);
    const std::string source_name = to_text(a[0], "source_name");
    TypedWriter writer =
        take_runtime(with_model(self, [&](auto& model) { return model.make_writer_for(source_name); }));
    return typed_writer_to_py(std::move(writer)).release();
  });
}

PyObject* fenlo_make_categorical_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("make_categorical_writer", args, nargs, kwnames, {"channel"}, 1, a);
    const std::string channel = to_text(a[0], "channel");
    CategoricalWriter writer =
        take_runtime(with_model(self, [&](auto& model) { return model.make_categorical_writer(channel); }));
    // Wrapped into a TypedWriter so the same visitor picks the CategoricalWriter type.
    return typed_writer_to_py(TypedWriter(std::move(writer))).release();
  });
}

PyObject* fenlo_make_timed_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("make_timed_writer", args, nargs, kwnames, {"channel", "frequency"}, 2, a);
    const std::string channel = to_text(a[0], "channel");
    const double frequency = to_float(a[1], "frequency");
    // take rather than take_runtime, so the manager's error keeps its own kind.
    SharedValue holder =
        take(with_model(self, [&](auto& model) { return model.manager.make_timed_writer(channel, frequency); }));
    // The SharedVector shares the holder make_timed_writer returned, so set on it replaces what
    // that holder stores.
    return wrap_shared_vector(std::move(holder)).release();
  });
}

// Joins every timed writer thread under the model's mutex; the threads never take it.
PyObject* fenlo_stop_timed_writers(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Status stopped = with_model(self, [](auto& model) { return model.manager.stop_timed_writers(); });
    // A failed stop becomes OSError.
    if (!stopped) throw UserError{Error{ErrorKind::OS, stopped.error().message}};
    Py_RETURN_NONE;
  });
}

PyObject* fenlo_get_names(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Names, frequencies and values all follow circuit.leafs order, so index i refers to the same
    // leaf in all three results.
    const std::vector<std::string> names = with_model_circuit(self, [](auto& circuit) {
      std::vector<std::string> out;
      for (const auto& leaf : circuit.leafs) out.push_back(leaf.name);
      return out;
    });
    return text_list_to_py(names).release();
  });
}

PyObject* fenlo_get_frequencies(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Vector frequencies = with_model_circuit(self, [](auto& circuit) {
      Vector out;
      for (const auto& leaf : circuit.leafs) out.push_back(leaf.frequency);
      return out;
    });
    return vector_to_pyarray(frequencies).release();
  });
}

PyObject* fenlo_get_values(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::vector<Vector> values = with_model_circuit(self, [](auto& circuit) {
      std::vector<Vector> out;
      for (const auto& leaf : circuit.leafs) out.push_back(leaf.get_value());
      return out;
    });
    // PyList_New leaves every slot empty; each slot is filled below.
    Ref list = Ref::steal(PyList_New(Py_ssize_t(values.size())));
    if (!list) throw PyErrorSet{};
    for (std::size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), vector_to_pyarray(values[i]).release());
    return list.release();
  });
}

// Both entry points pass the name to the same model call; they differ only in the keyword they
// accept and the name used in argument errors.
PyObject* fenlo_source_gradients_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     const char* method, const char* name_parameter) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args(method, args, nargs, kwnames, {"gradients", name_parameter}, 2, a);
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const std::string name = to_text(a[1], name_parameter);
    const GradientMap found =
        take_runtime(with_model(self, [&](auto& model) { return model.source_gradients(gradients, name); }));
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
    // The groups are copied out under the model's mutex, and the dict is built after the lock is
    // taken back.
    const auto groups = with_model(self, [](auto& model) { return model.model.parameter_groups; });
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) throw PyErrorSet{};
    // The dict's insertion order follows the iteration order of the groups.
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
    // parameters is required; an explicit None gives no list.
    if (a[3] != Py_None) parameters = to_text_list(a[3], "parameters");
    const double timestamp = to_float(a[4], "timestamp");
    // The model call's errors become RuntimeError.
    take_runtime(with_model(self, [&](auto& model) {
      return model.fit_parameters(gradients, lr, loss, parameters, timestamp);
    }));
    Py_RETURN_NONE;
  });
}

PyMethodDef fenlo_methods[] = {
    {"compile", FASTCALL(fenlo_compile), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     DOC("compile(model, value_size=1, verbose=False, semiring=None, update_threshold=1e-3, max_models=None)")
         "Compiles a Fenlo model string into a runtime instance.\n"
         "\n"
         "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
         "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`,\n"
         "`\"CriticalExplanation\"`."},
    {"get_reactive_circuit", fenlo_get_reactive_circuit, METH_NOARGS, DOC("get_reactive_circuit($self)")},
    {"read", FASTCALL(fenlo_read), METH_FASTCALL | METH_KEYWORDS, DOC("read($self, receiver_idx, channel, invert)")},
    {"make_writer", FASTCALL(fenlo_make_writer), METH_FASTCALL | METH_KEYWORDS, DOC("make_writer($self, channel)")},
    {"make_writer_for", FASTCALL(fenlo_make_writer_for), METH_FASTCALL | METH_KEYWORDS,
     DOC("make_writer_for($self, source_name)")},
    {"make_categorical_writer", FASTCALL(fenlo_make_categorical_writer), METH_FASTCALL | METH_KEYWORDS,
     DOC("make_categorical_writer($self, channel)")},
    {"make_timed_writer", FASTCALL(fenlo_make_timed_writer), METH_FASTCALL | METH_KEYWORDS,
     DOC("make_timed_writer($self, channel, frequency)")},
    {"stop_timed_writers", fenlo_stop_timed_writers, METH_NOARGS, DOC("stop_timed_writers($self)")},
    {"get_names", fenlo_get_names, METH_NOARGS, DOC("get_names($self)")},
    {"get_frequencies", fenlo_get_frequencies, METH_NOARGS, DOC("get_frequencies($self)")},
    {"get_values", fenlo_get_values, METH_NOARGS, DOC("get_values($self)")},
    {"source_gradients_for", FASTCALL(fenlo_source_gradients_for), METH_FASTCALL | METH_KEYWORDS,
     DOC("source_gradients_for($self, gradients, atom_name)")
         "Returns the gradients for a single source looked up by **atom name**.\n"
         "\n"
         "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
         "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"source_gradients", FASTCALL(fenlo_source_gradients), METH_FASTCALL | METH_KEYWORDS,
     DOC("source_gradients($self, gradients, channel)")
         "Returns the gradients for a single source looked up by **channel name**.\n"
         "\n"
         "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
         "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"get_parameter_groups", fenlo_get_parameter_groups, METH_NOARGS,
     DOC("get_parameter_groups($self)")
         "Returns the parameter groups discovered during compilation.\n"
         "\n"
         "Each key is `\"{predicate}#{clause_index}\"` and maps to the names of the\n"
         "positive-polarity cause leaves sharing that `P(...)` value."},
    {"fit_parameters", FASTCALL(fenlo_fit_parameters), METH_FASTCALL | METH_KEYWORDS,
     DOC("fit_parameters($self, gradients, lr, loss, parameters, timestamp)")
         "Applies one gradient-descent step to `P(...)` clause parameters.\n"
         "\n"
         "Aggregates gradients across all groundings of each parameter group,\n"
         "then applies a single shared update so all groundings stay in sync.\n"
         "Source atoms and comparison atoms are never modified.\n"
         "\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {nullptr, nullptr, 0, nullptr},
};

// ============================================================================ SharedVector

PyObject* shared_vector_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    parse_args("set", args, nargs, kwnames, {"value"}, 1, a);
    // Converted while the lock is held, before the holder's mutex is taken.
    ValuePtr value = array_like_to_vector(a[0], "value");
    // The holder handle is copied before the lock is released.
    SharedValue holder = value_of<SharedValue>(self);
    // Only the pointer is replaced, so a reader that already copied the old pointer keeps its old
    // vector.
    without_gil([&] { holder->with([&](ValuePtr& stored) { stored = std::move(value); }); });
    Py_RETURN_NONE;
  });
}

PyObject* shared_vector_get(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedValue holder = value_of<SharedValue>(self);
    // The pointer is copied under the mutex and converted afterwards, with the interpreter lock
    // held again.
    const ValuePtr value = without_gil([&] { return holder->with([](ValuePtr& stored) { return stored; }); });
    // A null stored value gives an empty array.
    return vector_to_pyarray(value ? View(*value) : View()).release();
  });
}

PyMethodDef shared_vector_methods[] = {
    {"set", FASTCALL(shared_vector_set), METH_FASTCALL | METH_KEYWORDS, DOC("set($self, value)")},
    {"get", shared_vector_get, METH_NOARGS, DOC("get($self)")},
    {nullptr, nullptr, 0, nullptr},
};

// ============================================================================ Writers
// Writes hold the interpreter lock throughout: building and sending a payload never blocks.

void check_write(Status status) {
  // The writer's error keeps its own kind.
  if (!status) throw UserError{status.error()};
}

PyObject* probability_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("write", args, nargs, kwnames, {"value", "timestamp"}, 2, a);
    ValuePtr value = array_like_to_vector(a[0], "value");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    // The vector pointer is moved into the probability writer.
    check_write(value_of<ProbabilityWriter>(self).write(std::move(value), timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* number_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("write", args, nargs, kwnames, {"value", "timestamp"}, 2, a);
    const ValuePtr value = array_like_to_vector(a[0], "value");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    // The number writer is given the vector itself, not the pointer.
    check_write(value_of<IpcNumberIntervalWriter>(self).write(*value, timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* boolean_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("write", args, nargs, kwnames, {"value", "timestamp"}, 2, a);
    // The value goes through to_flag.
    const bool value = to_flag(a[0], "value");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    check_write(value_of<BooleanWriter>(self).write(value, timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* density_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    parse_args("write", args, nargs, kwnames, {"distribution", "params", "timestamp"}, 3, a);
    const std::string distribution = to_text(a[0], "distribution");
    // A str is a Python sequence, but it is refused so that its characters are never read as
    // parameters.
    if (PyUnicode_Check(a[1]) || !PySequence_Check(a[1])) {
      raise(PyExc_TypeError, "argument 'params': expected a sequence of array-likes, got " +
                                 std::string(Py_TYPE(a[1])->tp_name));
    }
    // The sequence is made into a tuple once, so it can be indexed by position; a failure is
    // cleared and replaced by a TypeError.
    Ref items = Ref::steal(PySequence_Tuple(a[1]));
    if (!items) {
      PyErr_Clear();
      raise(PyExc_TypeError, "argument 'params': expected a sequence of array-likes");
    }
    std::vector<ValuePtr> params;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
      params.push_back(array_like_to_vector(PyTuple_GET_ITEM(items.get(), i), "params"));
    const std::optional<double> timestamp = to_timestamp(a[2]);
    check_write(value_of<IpcDensityIntervalWriter>(self).write(distribution, params, timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* categorical_writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_args("write", args, nargs, kwnames, {"probabilities", "timestamp"}, 2, a);
    ValuePtr probabilities = array_like_to_vector(a[0], "probabilities");
    const std::optional<double> timestamp = to_timestamp(a[1]);
    check_write(value_of<CategoricalWriter>(self).write(std::move(probabilities), timestamp));
    Py_RETURN_NONE;
  });
}

PyObject* categorical_writer_n_categories(PyObject* self, PyObject*) {
  // n_categories times value_size is the flat length the write docstring asks for.
  return PyLong_FromSize_t(value_of<CategoricalWriter>(self).n_categories);
}

PyObject* categorical_writer_value_size(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(value_of<CategoricalWriter>(self).value_size);
}

PyMethodDef probability_writer_methods[] = {
    {"write", FASTCALL(probability_writer_write), METH_FASTCALL | METH_KEYWORDS, DOC("write($self, value, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef number_writer_methods[] = {
    {"write", FASTCALL(number_writer_write), METH_FASTCALL | METH_KEYWORDS, DOC("write($self, value, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef boolean_writer_methods[] = {
    {"write", FASTCALL(boolean_writer_write), METH_FASTCALL | METH_KEYWORDS, DOC("write($self, value, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef density_writer_methods[] = {
    {"write", FASTCALL(density_writer_write), METH_FASTCALL | METH_KEYWORDS,
     DOC("write($self, distribution, params, timestamp)")},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef categorical_writer_methods[] = {
    {"write", FASTCALL(categorical_writer_write), METH_FASTCALL | METH_KEYWORDS,
     DOC("write($self, probabilities, timestamp)")},
    {"n_categories", categorical_writer_n_categories, METH_NOARGS, DOC("n_categories($self)")},
    {"value_size", categorical_writer_value_size, METH_NOARGS, DOC("value_size($self)")},
    {nullptr, nullptr, 0, nullptr},
};

// Expands to doc, dealloc and methods slots followed by the terminating {0, nullptr}, so it must
// come last in a slot array.
#define HOLDER_SLOTS(T, doc, methods)                                 \
  {Py_tp_doc, const_cast<char*>(doc)}, {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc<T>)}, \
      {Py_tp_methods, methods}, {0, nullptr}

}  // namespace

Ref make_fenlo_type() {
  // Static, because make_type requires slot arrays that last forever.
  static PyType_Slot slots[] = {HOLDER_SLOTS(ModelHandle,
                                             "A Python wrapper for the high-level `Fenlo` language compiler and runtime.",
                                             fenlo_methods)};
  return make_type<ModelHandle>("fenlo.Fenlo", slots, kNoConstructor, &g_fenlo_type);
}

Ref make_reactive_circuit_type() {
  // Only ReactiveCircuit adds tp_new and uses the default flags, which makes it the one class
  // Python code can construct.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(reactive_circuit_new)},
      HOLDER_SLOTS(RCVariant, DOC("ReactiveCircuit(value_size, update_threshold=1e-3)"), reactive_circuit_methods)};
  return make_type<RCVariant>("fenlo.ReactiveCircuit", slots, Py_TPFLAGS_DEFAULT, &g_reactive_circuit_type);
}

Ref make_shared_vector_type() {
  static PyType_Slot slots[] = {HOLDER_SLOTS(
      SharedValue, "A wrapper around a shared, mutable `Vector` for timed writers.", shared_vector_methods)};
  return make_type<SharedValue>("fenlo.SharedVector", slots, kNoConstructor, &g_shared_vector_type);
}

Ref make_probability_writer_type() {
  static PyType_Slot slots[] = {HOLDER_SLOTS(ProbabilityWriter,
                                             "Passes a probability vector straight through to the circuit.",
                                             probability_writer_methods)};
  return make_type<ProbabilityWriter>("fenlo.ProbabilityWriter", slots, kNoConstructor, &g_probability_writer_type);
}

Ref make_density_writer_type() {
  static PyType_Slot slots[] = {HOLDER_SLOTS(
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
  static PyType_Slot slots[] = {HOLDER_SLOTS(IpcNumberIntervalWriter,
                                             "Fan-out number writer.  Compares a value vector against every registered\n"
                                             "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
                                             number_writer_methods)};
  return make_type<IpcNumberIntervalWriter>("fenlo.NumberWriter", slots, kNoConstructor, &g_number_writer_type);
}

Ref make_boolean_writer_type() {
  static PyType_Slot slots[] = {HOLDER_SLOTS(BooleanWriter,
                                             "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
                                             boolean_writer_methods)};
  return make_type<BooleanWriter>("fenlo.BooleanWriter", slots, kNoConstructor, &g_boolean_writer_type);
}

Ref make_categorical_writer_type() {
  static PyType_Slot slots[] = {HOLDER_SLOTS(
      CategoricalWriter,
      "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
      "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
      "`n_categories * value_size`.",
      categorical_writer_methods)};
  return make_type<CategoricalWriter>("fenlo.CategoricalWriter", slots, kNoConstructor, &g_categorical_writer_type);
}

Ref wrap_circuit(RCVariant circuit) { return wrap(g_reactive_circuit_type, std::move(circuit)); }

Ref wrap_shared_vector(SharedValue holder) { return wrap(g_shared_vector_type, std::move(holder)); }

Ref typed_writer_to_py(TypedWriter writer) {
  // Each writer alternative picks its own global type; every such pointer must already be set by
  // its make_*_type function before this runs.
  return std::visit(
      [](auto& w) -> Ref {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, ProbabilityWriter>) return wrap(g_probability_writer_type, std::move(w));
        if constexpr (std::is_same_v<W, IpcDensityIntervalWriter>) return wrap(g_density_writer_type, std::move(w));
        if constexpr (std::is_same_v<W, IpcNumberIntervalWriter>) return wrap(g_number_writer_type, std::move(w));
        if constexpr (std::is_same_v<W, BooleanWriter>) return wrap(g_boolean_writer_type, std::move(w));
        if constexpr (std::is_same_v<W, CategoricalWriter>) return wrap(g_categorical_writer_type, std::move(w));
      },
      writer);
}

}  // namespace fenlo::py
