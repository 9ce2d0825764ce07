#include "python_api/classes.hpp"

#include <new>

namespace fenlo::py {
namespace {

PyTypeObject* g_reactive_circuit_type = nullptr;

RCVariant& handle_of(PyObject* self) { return reinterpret_cast<PyReactiveCircuit*>(self)->circuit; }

// Runs f(circuit) with the interpreter lock released and the circuit's mutex held.
template <class F>
auto with_circuit(PyObject* self, F&& f) {
  RCVariant handle = handle_of(self);  // keeps the circuit alive whatever other threads do
  return without_gil([&] {
    return std::visit([&](auto& shared) { return shared->with(f); }, handle);
  });
}

PyObject* reactive_circuit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    parse_tuple_args("ReactiveCircuit", args, kwargs, {"value_size", "update_threshold"}, 1, a);
    const std::uint64_t value_size = to_count(a[0], "value_size");
    const double update_threshold = a[1] ? to_float(a[1], "update_threshold") : 1e-3;
    auto circuit = make_shared_circuit<LogProb>(value_size);
    circuit->value.update_threshold = update_threshold;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) throw PyErrorSet{};
    new (&handle_of(self.get())) RCVariant(std::move(circuit));
    return self.release();
  });
}

void reactive_circuit_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  handle_of(self).~RCVariant();
  type->tp_free(self);
  Py_DECREF(type);
}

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
    const ValuePtr value = array_like_to_vector(a[0], "initial_value");
    const double timestamp = to_float(a[1], "initial_timestamp");
    std::string token = to_text(a[2], "token");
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
    with_circuit(self, [&](auto& circuit) { circuit.add_sum_product(sum_product, target_token); });
    Py_RETURN_NONE;
  });
}

PyObject* reactive_circuit_update(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.update(); });
    return target_values_to_dict(values).release();
  });
}

PyObject* reactive_circuit_full_update(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const TargetValues values = with_circuit(self, [](auto& circuit) { return circuit.full_update(); });
    return target_values_to_dict(values).release();
  });
}

#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef reactive_circuit_methods[] = {
    {"from_sum_product", FASTCALL(reactive_circuit_from_sum_product), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_sum_product(value_size, sum_product, target_token)\n--\n\n"},
    {"add_leaf", FASTCALL(reactive_circuit_add_leaf), METH_FASTCALL | METH_KEYWORDS,
     "add_leaf($self, initial_value, initial_timestamp, token)\n--\n\n"},
    {"update_leaf", FASTCALL(reactive_circuit_update_leaf), METH_FASTCALL | METH_KEYWORDS,
     "update_leaf($self, leaf_index, new_value, timestamp)\n--\n\n"},
    {"add_sum_product", FASTCALL(reactive_circuit_add_sum_product), METH_FASTCALL | METH_KEYWORDS,
     "add_sum_product($self, sum_product, target_token)\n--\n\n"},
    {"update", reactive_circuit_update, METH_NOARGS, "update($self)\n--\n\n"},
    {"full_update", reactive_circuit_full_update, METH_NOARGS, "full_update($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef FASTCALL

}  // namespace

Ref make_reactive_circuit_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("ReactiveCircuit(value_size, update_threshold=1e-3)\n--\n\n")},
      {Py_tp_new, reinterpret_cast<void*>(reactive_circuit_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(reactive_circuit_dealloc)},
      {Py_tp_methods, reactive_circuit_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"fenlo.ReactiveCircuit", sizeof(PyReactiveCircuit), 0, Py_TPFLAGS_DEFAULT, slots};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (type) g_reactive_circuit_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

Ref wrap_circuit(RCVariant circuit) {
  PyTypeObject* type = g_reactive_circuit_type;
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) throw PyErrorSet{};
  new (&handle_of(self.get())) RCVariant(std::move(circuit));
  return self;
}

}  // namespace fenlo::py
