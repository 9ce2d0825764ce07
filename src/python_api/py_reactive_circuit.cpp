// The Python class ReactiveCircuit: a live view of one reactive circuit of any semiring.
#include "python_api/classes.hpp"
#include "python_api/holder.hpp"

#include <optional>

#include "circuit/dot.hpp"
#include "circuit/gradients.hpp"

namespace fenlo::py {
namespace {

// make_type fills this in when make_reactive_circuit_type runs, and wrap_circuit passes it to
// wrap. The type therefore has to be made before any circuit is wrapped.
PyTypeObject* g_reactive_circuit_type = nullptr;

// Runs f(circuit) with the interpreter lock released and the circuit's mutex held.
template <class F>
auto with_circuit(PyObject* self, F&& f) {
  RCVariant handle = value_of<RCVariant>(self);  // keeps the circuit alive whatever other threads do
  // f is instantiated for every alternative of the variant, one per semiring. Each lambda handed
  // to with_circuit must therefore compile for every circuit type, which is why the callers take
  // `auto& circuit`. locked holds that circuit's mutex for the whole call.
  return without_gil([&] { return std::visit([&](auto& shared) { return locked(*shared, f); }, handle); });
}

// Builds the Python constructor's circuit, always of the LogProb semiring. value_size is required
// and update_threshold is optional. For example, ReactiveCircuit(2) yields a LogProb circuit of
// value size 2 with threshold 0.001.
PyObject* reactive_circuit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "ReactiveCircuit", 1, kAllPositional, "value_size", "update_threshold");
    const auto a = parse_tuple_args(kSignature, args, kwargs);
    const std::uint64_t value_size = to_count(a[0], "value_size");
    // a[1] is null only when update_threshold was not passed. In that case the threshold is 1e-3.
    const double update_threshold = a[1] ? to_float(a[1], "update_threshold") : 1e-3;
    // The size is checked before any circuit is built, so a bad size raises through take and
    // nothing is allocated.
    take(check_value_size(value_size));
    auto circuit = make_shared_circuit<LogProb>(value_size);
    // The threshold is set without the circuit's mutex because the circuit is not yet wrapped. No
    // other thread can reach it before wrap returns.
    circuit->value.update_threshold = update_threshold;
    return wrap(type, RCVariant(std::move(circuit))).release();
  });
}

// A static method, so self is unused. The circuit's semiring is whatever from_sum_product returns,
// and it is wrapped in the same ReactiveCircuit type through wrap_circuit. All three arguments are
// required.
PyObject* reactive_circuit_from_sum_product(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "from_sum_product", 3, kAllPositional, "value_size", "sum_product", "target_token");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::uint64_t value_size = to_count(a[0], "value_size");
    const SumProduct sum_product = to_index_rows(a[1], "sum_product");
    const std::string target_token = to_text(a[2], "target_token");
    return wrap_circuit(take(from_sum_product(value_size, sum_product, target_token))).release();
  });
}

PyObject* reactive_circuit_add_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "add_leaf", 3, kAllPositional, "initial_value", "initial_timestamp", "token");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const ValuePtr value = array_like_to_vector(a[0], "initial_value");
    const double timestamp = to_float(a[1], "initial_timestamp");
    std::string token = to_text(a[2], "token");
    // check_leaf and add_leaf run inside one locked call, so no other thread can change the
    // circuit between the check and the insertion. The new leaf's index is returned to Python as
    // an int.
    const std::uint32_t index = take(with_circuit(self, [&](auto& circuit) -> Result<std::uint32_t> {
      FENLO_RETURN_IF_ERROR(circuit.check_leaf(value->size()));
      return circuit.add_leaf(*value, std::move(token), timestamp);
    }));
    return PyLong_FromUnsignedLong(index);
  });
}

PyObject* reactive_circuit_update_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "update_leaf", 3, kAllPositional, "leaf_index", "new_value", "timestamp");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::uint32_t leaf_index = to_index(a[0], "leaf_index");
    const ValuePtr value = array_like_to_vector(a[1], "new_value");
    const double timestamp = to_float(a[2], "timestamp");
    // As with add_leaf, check_update runs under the same lock as update, so the leaf index and
    // value size are still valid when update runs. A failed check leaves the circuit untouched and
    // raises once the lock is released.
    take(with_circuit(self, [&](auto& circuit) -> Status {
      FENLO_RETURN_IF_ERROR(check_update(circuit, leaf_index, value->size()));
      update(circuit, leaf_index, *value, timestamp);
      return Ok{};
    }));
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_add_sum_product(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "add_sum_product", 2, kAllPositional, "sum_product", "target_token");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const SumProduct sum_product = to_index_rows(a[0], "sum_product");
    const std::string target_token = to_text(a[1], "target_token");
    // check_sum_product runs before add_sum_product under the same lock. A rejected row set raises
    // through take without changing the circuit.
    take(with_circuit(self, [&](auto& circuit) -> Status {
      FENLO_RETURN_IF_ERROR(circuit.check_sum_product(sum_product));
      circuit.add_sum_product(sum_product, target_token);
      return Ok{};
    }));
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_update(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The TargetValues are copied out while the lock is held. They are converted to a dict only
    // after without_gil has returned and the interpreter lock is held again.
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.update(); });
    return target_values_to_dict(values).release();
  });
}

PyObject* reactive_circuit_full_update(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Same path as update, but it calls full_update on the circuit.
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.full_update(); });
    return target_values_to_dict(values).release();
  });
}

PyObject* reactive_circuit_values(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only reads what earlier updates stored; converted to a dict the same way as update.
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.values(); });
    return target_values_to_dict(values).release();
  });
}

// "<fenlo.ReactiveCircuit LogProb, value_size 1: 9 leaves, 4 nodes, 1 target ('/alarm')>"
PyObject* reactive_circuit_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    // The summary string is built under the circuit's mutex. The "<fenlo.ReactiveCircuit ...>"
    // wrapper is added after the interpreter lock is taken back.
    const std::string summary = with_circuit(self, [](const auto& circuit) { return circuit.summary(); });
    return text_to_py("<fenlo.ReactiveCircuit " + summary + ">").release();
  });
}

// The SVG drawing a notebook shows; None for a circuit too large to draw quickly.
PyObject* reactive_circuit_repr_svg(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // notebook_svg yields an error or an optional string. take raises the error after the mutex is
    // released, and an empty optional becomes None.
    std::optional<std::string> svg = take(with_circuit(self, [](const auto& circuit) { return notebook_svg(circuit); }));
    if (!svg) Py_RETURN_NONE;
    return text_to_py(*svg).release();
  });
}

// Converts unpacked gradients: token → {"probability": float, "gradients": {leaf: float}}.
Ref gradients_to_py(const UnpackedGradients& unpacked) {
  // Runs with the interpreter lock held, after the gradient update has returned. Any failed
  // allocation throws PyErrorSet, and the Refs built so far release their objects as the exception
  // unwinds.
  Ref outer = Ref::steal(PyDict_New());
  if (!outer) throw PyErrorSet{};
  for (const auto& [token, target] : unpacked) {
    Ref inner = Ref::steal(PyDict_New());
    Ref probability = Ref::steal(PyFloat_FromDouble(target.probability));
    if (!inner || !probability) throw PyErrorSet{};
    set_item(inner.get(), "probability", probability.get());
    set_item(inner.get(), "gradients", float_dict_to_py(target.gradients).get());
    set_item(outer.get(), token, inner.get());
  }
  return outer;
}

// The circuit of a ProbGradient view, or RuntimeError "<method> requires the ProbGradient semiring".
SharedCircuit<ProbGradient> gradient_circuit(PyObject* self, const char* method) {
  // Only a ProbGradient circuit passes. Any other alternative raises RuntimeError, including the
  // LogProb circuit made by the constructor. The shared pointer is copied out, so the circuit
  // stays alive after the interpreter lock is released.
  const RCVariant& handle = value_of<RCVariant>(self);
  if (const auto* circuit = std::get_if<SharedCircuit<ProbGradient>>(&handle)) return *circuit;
  throw UserError{Error{ErrorKind::Runtime, std::string(method) + " requires the ProbGradient semiring"}};
}

// kFull is passed straight to gradient_update: false for gradient_update and true for
// full_gradient_update. locked is called directly on the ProbGradient circuit rather than through
// with_circuit, because with_circuit would instantiate the lambda for every semiring.
template <bool kFull>
PyObject* gradient_update_impl(PyObject* self, const char* method) {
  return guarded([&]() -> PyObject* {
    // The semiring check runs while the interpreter lock is still held, so a wrong semiring raises
    // before any work or locking.
    SharedCircuit<ProbGradient> circuit = gradient_circuit(self, method);
    const UnpackedGradients unpacked =
        without_gil([&] { return locked(*circuit, [](auto& c) { return gradient_update(c, kFull); }); });
    return gradients_to_py(unpacked).release();
  });
}

PyObject* reactive_circuit_gradient_update(PyObject* self, PyObject*) {
  return gradient_update_impl<false>(self, "gradient_update");
}

PyObject* reactive_circuit_full_gradient_update(PyObject* self, PyObject*) {
  return gradient_update_impl<true>(self, "full_gradient_update");
}

// All five arguments are required. The step runs under the circuit's mutex inside undoable, like
// adapt, lift_leaf and drop_leaf. Only ProbGradient circuits are accepted.
PyObject* reactive_circuit_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "fit", 5, kAllPositional, "gradients", "lr", "loss", "atoms", "timestamp");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const double lr = to_float(a[1], "lr");
    const double loss = to_float(a[2], "loss");
    std::optional<std::vector<std::string>> atoms;
    // a[3] is never null because atoms is required. Passing None leaves atoms as an empty
    // optional, while a list is converted to strings.
    if (a[3] != Py_None) atoms = to_text_list(a[3], "atoms");
    const double timestamp = to_float(a[4], "timestamp");
    SharedCircuit<ProbGradient> circuit = gradient_circuit(self, "fit");
    without_gil([&] {
      locked(*circuit, [&](ReactiveCircuit<ProbGradient>& c) {
        c.undoable([&] { fit(c, gradients, lr, loss, atoms, timestamp); });
      });
    });
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_adapt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "adapt", 2, kAllPositional, "bin_size", "number_bins", "dag");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const double bin_size = to_float(a[0], "bin_size");
    const std::uint64_t number_bins = to_count(a[1], "number_bins");
    // dag defaults to true when omitted. The circuit receives its negation, so dag=True passes
    // false and dag=False passes true.
    const bool dag = a[2] ? to_flag(a[2], "dag") : true;
    // Unlike fit, this goes through with_circuit, so adapt and undoable must exist for every
    // semiring.
    with_circuit(self, [&](auto& circuit) { circuit.undoable([&] { circuit.adapt(bin_size, number_bins, !dag); }); });
    Py_RETURN_NONE;
  });
}

// kLift picks both the method name reported by parse_args and whether lift_leaf or drop_leaf runs.
// The if is on a template constant, but both branches are compiled for every semiring.
template <bool kLift>
PyObject* move_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a =
        parse_args(signature(kLift ? "lift_leaf" : "drop_leaf", 1, kAllPositional, "index", "dag"), args, nargs, kwnames);
    const std::uint32_t index = to_index(a[0], "index");
    // The default and negation of dag match adapt: dag=True passes false to the circuit.
    const bool dag = a[1] ? to_flag(a[1], "dag") : true;
    with_circuit(self, [&](auto& circuit) {
      circuit.undoable([&] {
        if (kLift) {
          circuit.lift_leaf(index, !dag);
        } else {
          circuit.drop_leaf(index, !dag);
        }
      });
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

// Appended to the docstrings of adapt, lift_leaf and drop_leaf by adjacent string-literal
// concatenation.
#define FENLO_PY_DAG_DOC "`dag=True` merges equivalent sub-circuits; `dag=False` keeps a tree."

// Rendering only reads the circuit. File and tool errors come back as values and become
// OSError once the circuit's mutex is released, so they leave the circuit usable.
PyObject* reactive_circuit_to_dot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("to_dot", 1, kAllPositional, "path"), args, nargs, kwnames);
    const std::string path = to_text(a[0], "path");
    take(with_circuit(self, [&](const auto& circuit) { return to_dot(circuit, path); }));
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_to_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("to_svg", 2, kAllPositional, "path", "keep_dot"), args, nargs, kwnames);
    const std::string path = to_text(a[0], "path");
    // keep_dot has no default, so both arguments must be given.
    const bool keep_dot = to_flag(a[1], "keep_dot");
    take(with_circuit(self, [&](const auto& circuit) { return to_svg(circuit, path, keep_dot); }));
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_to_combined_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("to_combined_svg", 1, kAllPositional, "path"), args, nargs, kwnames);
    const std::string path = to_text(a[0], "path");
    // Like to_dot and to_svg, this reads the circuit under its mutex and raises any returned error
    // only after the mutex is released.
    take(with_circuit(self, [&](const auto& circuit) { return to_combined_svg(circuit, path); }));
    Py_RETURN_NONE;
  });
}

// The table ends at the all-null sentinel entry. from_sum_product carries METH_STATIC, so it is
// called on the class rather than on an instance.
PyMethodDef reactive_circuit_methods[] = {
    {"from_sum_product", FENLO_PY_FASTCALL(reactive_circuit_from_sum_product), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     FENLO_PY_DOC("from_sum_product(value_size, sum_product, target_token)")},
    {"add_leaf", FENLO_PY_FASTCALL(reactive_circuit_add_leaf), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("add_leaf($self, initial_value, initial_timestamp, token)")},
    {"update_leaf", FENLO_PY_FASTCALL(reactive_circuit_update_leaf), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("update_leaf($self, leaf_index, new_value, timestamp)")},
    {"add_sum_product", FENLO_PY_FASTCALL(reactive_circuit_add_sum_product), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("add_sum_product($self, sum_product, target_token)")},
    {"adapt", FENLO_PY_FASTCALL(reactive_circuit_adapt), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("adapt($self, bin_size, number_bins, dag=True)") FENLO_PY_DAG_DOC},
    {"update", reactive_circuit_update, METH_NOARGS, FENLO_PY_DOC("update($self)")},
    {"full_update", reactive_circuit_full_update, METH_NOARGS, FENLO_PY_DOC("full_update($self)")},
    {"gradient_update", reactive_circuit_gradient_update, METH_NOARGS,
     FENLO_PY_DOC("gradient_update($self)") "Reactive update with gradients unpacked by leaf name.\n"
                                   "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"full_gradient_update", reactive_circuit_full_gradient_update, METH_NOARGS,
     FENLO_PY_DOC("full_gradient_update($self)") "Full (invalidating) update with gradients unpacked by leaf name.\n"
                                        "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"fit", FENLO_PY_FASTCALL(reactive_circuit_fit), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("fit($self, gradients, lr, loss, atoms, timestamp)") "One gradient-descent step over leaf probabilities.\n"
                                                              "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"lift_leaf", FENLO_PY_FASTCALL(reactive_circuit_lift_leaf), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("lift_leaf($self, index, dag=True)") FENLO_PY_DAG_DOC},
    {"drop_leaf", FENLO_PY_FASTCALL(reactive_circuit_drop_leaf), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("drop_leaf($self, index, dag=True)") FENLO_PY_DAG_DOC},
    {"to_dot", FENLO_PY_FASTCALL(reactive_circuit_to_dot), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("to_dot($self, path)")},
    {"to_svg", FENLO_PY_FASTCALL(reactive_circuit_to_svg), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("to_svg($self, path, keep_dot)")},
    {"to_combined_svg", FENLO_PY_FASTCALL(reactive_circuit_to_combined_svg), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("to_combined_svg($self, path)")},
    {"values", reactive_circuit_values, METH_NOARGS,
     FENLO_PY_DOC("values($self)") "Every target's value as of the last update that evaluated it (targets that no\n"
                                   "update has evaluated yet are missing). Nothing is evaluated."},
    {"_repr_svg_", reactive_circuit_repr_svg, METH_NOARGS,
     FENLO_PY_DOC("_repr_svg_($self)") "The circuit drawn by Graphviz's `dot` as SVG text, which notebooks display; None\n"
                                       "for a circuit of more than 500 nodes.\n"
                                       "\n"
                                       "Raises:\n"
                                       "    OSError: Graphviz cannot be run or fails."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Unlike the holder types made with kNoConstructor, this type has a Py_tp_new slot, so
// ReactiveCircuit(...) can be called from Python. The slots array is static, so it outlives
// make_type's use of it.
Ref make_reactive_circuit_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(reactive_circuit_new)},
      {Py_tp_repr, reinterpret_cast<void*>(reactive_circuit_repr)},
      FENLO_PY_HOLDER_SLOTS(RCVariant, FENLO_PY_DOC("ReactiveCircuit(value_size, update_threshold=1e-3)"), reactive_circuit_methods)};
  // make_type records the created type in g_reactive_circuit_type, which wrap_circuit reads
  // afterwards.
  return make_type<RCVariant>("fenlo.ReactiveCircuit", slots, Py_TPFLAGS_DEFAULT, &g_reactive_circuit_type);
}

// Wraps a circuit of any semiring in this type; from_sum_product returns through it.
Ref wrap_circuit(RCVariant circuit) { return wrap(g_reactive_circuit_type, std::move(circuit)); }

}  // namespace fenlo::py
