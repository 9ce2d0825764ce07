// The shape of every Python class of the module: a heap type whose instances hold one C++
// value, built in place when the object is made and destroyed in tp_dealloc.
//
// Each class lives in a file of its own (py_reactive_circuit.cpp, py_fenlo.cpp,
// py_writers.cpp); this header gives them the common pieces: the holder layout, wrapping a
// value into a new object, making the type, the method-table macros and the dispatch from
// a semiring tag to its type.
#pragma once

#include "python_api/conversions.hpp"

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "circuit/semiring.hpp"
#include "common/breakable_mutex.hpp"

namespace fenlo::py {

// A Python object holding one native value.
template <class T>
struct Holder {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Holder<T>*>(self)->value;
}

template <class T>
void holder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  value_of<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new object of `type` (a Holder<T> type) holding `value`.
template <class T>
Ref wrap(PyTypeObject* type, T value) {
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) throw PyErrorSet{};
  new (&value_of<T>(self.get())) T(std::move(value));
  return self;
}

// Creates a heap type for Holder<T>; `slots` must end with {0, nullptr} and live forever.
template <class T>
Ref make_type(const char* name, PyType_Slot* slots, unsigned flags, PyTypeObject** store) {
  static PyType_Spec spec{name, int(sizeof(Holder<T>)), 0, flags, slots};  // one type per holder
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (type) *store = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

inline constexpr unsigned kNoConstructor = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// A fast-call method function as the method table stores it.
#define FENLO_PY_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
// A docstring whose first line is the text signature.
#define FENLO_PY_DOC(signature) signature "\n--\n\n"
// The slots every holder type has, closing a slot table.
#define FENLO_PY_HOLDER_SLOTS(T, doc, methods)                                                    \
  {Py_tp_doc, const_cast<char*>(doc)}, {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc<T>)}, \
      {Py_tp_methods, methods}, {0, nullptr}

}  // namespace fenlo::py
