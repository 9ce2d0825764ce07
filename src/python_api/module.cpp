#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <clingo.h>

#include <string>

namespace {

PyModuleDef fenlo_module = {PyModuleDef_HEAD_INIT, "fenlo", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_fenlo() {
  PyObject* module = PyModule_Create(&fenlo_module);
  if (module == nullptr) return nullptr;
  int major = 0, minor = 0, revision = 0;
  clingo_version(&major, &minor, &revision);
  std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
  if (PyModule_AddStringConstant(module, "_clingo_version", version.c_str()) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
