// The common ground of the Python layer: owned references, argument parsing and
// conversion, result conversion, the interpreter-lock release and the mapping of every
// failure to a Python exception.
//
// Entry points are written as `return guarded([&] { ... });`: inside, a conversion that
// fails throws PyErrorSet with a Python error already set, a core Error travels as
// UserError, and InternalFailure becomes the module's internal-failure exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/reactive.hpp"
#include "common/error.hpp"
#include "common/value.hpp"

namespace fenlo::py {

// One owned reference. Made only through steal() (takes over a new reference) or
// borrow() (adds one); never converts back to PyObject* implicitly.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A Python error is set; unwind to the entry point and return NULL.
struct PyErrorSet {};

// A core error a caller can provoke; becomes RuntimeError, ValueError or OSError.
struct UserError {
  Error error;
};

// Throws UserError when the result holds an error, else returns its value.
template <class T>
T take(Result<T> result) {
  if (!result) throw UserError{result.error()};
  return std::move(result).value();
}

// The Python exception type an error of `kind` becomes.
PyObject* exception_type(ErrorKind kind);

// The module's ModelError (derives from ValueError) and ModelWarning (from UserWarning).
PyObject* model_error_type();
PyObject* model_warning_type();
void set_model_error_types(PyObject* error, PyObject* warning);

// The ModelError for a mistake in a model text, with the attributes line, column and
// statement when the error is located (None otherwise).
Ref model_error(const Error& error);

// The module's internal-failure exception type (derives from BaseException).
PyObject* internal_failure_type();
void set_internal_failure_type(PyObject* type);

[[noreturn]] void raise(PyObject* type, const std::string& message);

// Sets the Python error for the exception being handled.
void set_error_from_current_exception();

// Catches every C++ exception and sets the matching Python error. The forced unwind by
// which the interpreter ends a daemon thread at exit (pthread_exit while retaking the
// lock) is let through: swallowing it would abort the process.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Runs f() with the interpreter lock released. The lock is taken back in plain code, not
// in a destructor, so that the interpreter may end the thread there during finalisation;
// an exception from f() is rethrown once the lock is held again.
template <class F>
auto without_gil(F&& f) {
  using R = decltype(std::forward<F>(f)());
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(f)();
    } catch (...) {
      error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(f)());
    } catch (...) {
      error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Fast-call argument parsing: fills out[i] (borrowed) for each name, by position or by
// keyword; names past `required` are optional and stay NULL when not given.
// Names from position `positional` on are keyword-only.
void parse_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out,
                std::size_t positional = std::size_t(-1));
// The same for a tuple and a dict (constructors).
void parse_tuple_args(const char* function, PyObject* args, PyObject* kwargs,
                      std::initializer_list<const char*> names, std::size_t required, PyObject** out);

// Argument kinds; `name` is the parameter named in TypeError messages.
std::uint64_t to_count(PyObject* object, const char* name);
std::uint32_t to_index(PyObject* object, const char* name);
double to_float(PyObject* object, const char* name);
bool to_flag(PyObject* object, const char* name);
std::string to_text(PyObject* object, const char* name);
std::optional<std::string> to_optional_text(PyObject* object, const char* name);
std::vector<std::string> to_text_list(PyObject* object, const char* name);
SumProduct to_index_rows(PyObject* object, const char* name);
std::unordered_map<std::string, double> to_float_dict(PyObject* object, const char* name);
// A copy of an array-like's elements as a new shared vector.
ValuePtr array_like_to_vector(PyObject* object, const char* name);

// Results.
Ref vector_to_pyarray(View vector);
Ref target_values_to_dict(const TargetValues& values);
Ref text_to_py(std::string_view text);
Ref text_list_to_py(const std::vector<std::string>& texts);
Ref float_dict_to_py(const std::unordered_map<std::string, double>& values);
// dict[key] = value.
void set_item(PyObject* dict, std::string_view key, PyObject* value);

}  // namespace fenlo::py
