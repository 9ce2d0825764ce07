// Module entry: creates the extension module `fenlo._fenlo` once per process and registers
// its classes, each name appended to __all__ in registration order. The package `fenlo`
// (fenlo/__init__.py) re-exports everything; the classes are named "fenlo.X", so they
// report the package as their module.
#include "python_api/classes.hpp"
#include "python_api/conversions.hpp"
#include "python_api/interruptible.hpp"

#include "language/asp.hpp"

// The distribution's version, given by the build (CMakeLists.txt reads it from pyproject.toml).
#ifndef FENLO_VERSION
#error "FENLO_VERSION must be defined by the build"
#endif

namespace fenlo::py {
namespace {

PyModuleDef fenlo_module = {PyModuleDef_HEAD_INIT, "fenlo._fenlo", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;

void register_class(PyObject* module, PyObject* all, const char* name, Ref type) {
  if (!type) throw PyErrorSet{};
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object || PyList_Append(all, name_object.get()) < 0) throw PyErrorSet{};
  if (PyModule_AddObjectRef(module, name, type.get()) < 0) throw PyErrorSet{};
}

PyObject* create_module() {
  Ref module = Ref::steal(PyModule_Create(&fenlo_module));
  if (!module) throw PyErrorSet{};
  Ref internal_failure = Ref::steal(PyErr_NewExceptionWithDoc(
      "fenlo.InternalFailure", "A broken internal invariant of Fenlo; derives directly from BaseException.",
      PyExc_BaseException, nullptr));
  if (!internal_failure) throw PyErrorSet{};
  if (PyModule_AddObjectRef(module.get(), "InternalFailure", internal_failure.get()) < 0) throw PyErrorSet{};
  set_internal_failure_type(internal_failure.release());  // kept for the process
  Ref model_error = Ref::steal(PyErr_NewExceptionWithDoc(
      "fenlo.ModelError",
      "A mistake in a model text. `line` and `column` (1-based) locate the statement in the text,\n"
      "`statement` is its text; all three are None when the mistake has no place in the text.",
      PyExc_ValueError, nullptr));
  Ref model_warning = Ref::steal(PyErr_NewExceptionWithDoc(
      "fenlo.ModelWarning",
      "A statement of a model text that is probably not what was meant (it compiles, but e.g. is\n"
      "dropped, names an atom nothing defines or a probability outside [0, 1]).",
      PyExc_UserWarning, nullptr));
  if (!model_error || !model_warning) throw PyErrorSet{};
  if (PyModule_AddObjectRef(module.get(), "ModelError", model_error.get()) < 0) throw PyErrorSet{};
  if (PyModule_AddObjectRef(module.get(), "ModelWarning", model_warning.get()) < 0) throw PyErrorSet{};
  set_model_error_types(model_error.release(), model_warning.release());  // kept for the process

  Ref bases = Ref::steal(PyTuple_Pack(2, PyExc_ValueError, PyExc_RuntimeError));
  if (!bases) throw PyErrorSet{};
  Ref unknown_semiring = Ref::steal(PyErr_NewExceptionWithDoc(
      "fenlo.UnknownSemiringError",
      "A semiring name that names no semiring: a ValueError, as every wrong name a caller gives, and a\n"
      "RuntimeError, as it was first reported.",
      bases.get(), nullptr));
  if (!unknown_semiring) throw PyErrorSet{};
  if (PyModule_AddObjectRef(module.get(), "UnknownSemiringError", unknown_semiring.get()) < 0) throw PyErrorSet{};
  set_unknown_semiring_type(unknown_semiring.release());  // kept for the process

  Ref all = Ref::steal(PyList_New(0));
  if (!all) throw PyErrorSet{};
  register_class(module.get(), all.get(), "Fenlo", make_fenlo_type());
  register_class(module.get(), all.get(), "ReactiveCircuit", make_reactive_circuit_type());
  register_class(module.get(), all.get(), "SharedVector", make_shared_vector_type());
  register_class(module.get(), all.get(), "ProbabilityWriter", make_probability_writer_type());
  register_class(module.get(), all.get(), "DensityWriter", make_density_writer_type());
  register_class(module.get(), all.get(), "NumberWriter", make_number_writer_type());
  register_class(module.get(), all.get(), "BooleanWriter", make_boolean_writer_type());
  register_class(module.get(), all.get(), "CategoricalWriter", make_categorical_writer_type());
  register_class(module.get(), all.get(), "MqttBridge", make_mqtt_bridge_type());
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) throw PyErrorSet{};
  // Private: made only by Fenlo.subscribe and Fenlo.changes, for fenlo/_live.py.
  Ref inbox_type = make_inbox_type();
  if (!inbox_type || PyModule_AddObjectRef(module.get(), "_Inbox", inbox_type.get()) < 0) throw PyErrorSet{};

  // Compilations still running when the interpreter ends are stopped before the process
  // destroys the data they use.
  if (Py_AtExit(stop_running_compiles) < 0) throw PyErrorSet{};
  if (PyModule_AddStringConstant(module.get(), "__version__", FENLO_VERSION) < 0) throw PyErrorSet{};
  if (PyModule_AddStringConstant(module.get(), "_clingo_version", clingo_version_text().c_str()) < 0) throw PyErrorSet{};
  return module.release();
}

}  // namespace
}  // namespace fenlo::py

PyMODINIT_FUNC PyInit__fenlo() {
  using namespace fenlo::py;
  if (g_module != nullptr) return Ref::borrow(g_module).release();
  PyObject* module = guarded([] { return create_module(); });
  if (module != nullptr) g_module = Ref::borrow(module).release();  // the process keeps one reference
  return module;
}
