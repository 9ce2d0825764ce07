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

#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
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

// True when this thread may touch Python objects: it holds the interpreter lock, and the
// interpreter is not being finalised. A daemon thread that tries to take the lock back
// while the interpreter ends is stopped inside that attempt (pthread_exit) and unwinds
// through our frames without the lock; it must leave every object alone.
inline bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyGILState_Check() && !Py_IsFinalizing();
#else
  return PyGILState_Check() && !_Py_IsFinalizing();
#endif
}

// One owned reference. Made only through steal() (takes over a new reference) or
// borrow() (adds one); never converts back to PyObject* implicitly. Released without the
// interpreter lock (a daemon thread unwinding at exit), the reference is leaked instead:
// the process is ending.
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
      drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { drop(); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  void drop() {
    if (object_ != nullptr && holds_interpreter_lock()) Py_DECREF(object_);
    object_ = nullptr;
  }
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
// fenlo.UnknownSemiringError, made by the module: a ValueError (as every wrong name the
// caller gives) and a RuntimeError (as an unknown semiring was before).
void set_unknown_semiring_type(PyObject* type);
// The semiring named `name` (LogProb for none); raises UnknownSemiringError otherwise.
SemiringTag semiring_tag(const std::optional<std::string>& name);

PyObject* internal_failure_type();
void set_internal_failure_type(PyObject* type);

[[noreturn]] void raise(PyObject* type, const std::string& message);

// True inside a handler (catch (...)) of an exception that is no C++ exception: the forced
// unwind by which the interpreter ends a daemon thread at exit (pthread_exit while
// retaking the lock), or another runtime's exception. Such an exception has no exception
// object, so it must not be caught by a typed handler (that binds a reference to null),
// and abi::__cxa_current_exception_type() reads past its header; std::current_exception()
// checks the exception's class and is empty for it. The handler must rethrow it:
// swallowing a forced unwind aborts the process.
inline bool handling_foreign_exception() { return !std::current_exception(); }

// Sets the Python error for the C++ exception being handled; rethrows a foreign one.
void set_error_from_current_exception();

// Catches every C++ exception and sets the matching Python error. A foreign exception (the
// forced unwind of a daemon thread at exit) is let through.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    if (handling_foreign_exception()) throw;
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
      if (!error) throw;  // a foreign exception
    }
    PyEval_RestoreThread(state);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(f)());
    } catch (...) {
      error = std::current_exception();
      if (!error) throw;  // a foreign exception
    }
    PyEval_RestoreThread(state);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// The parameters of one method: its name, its parameters' names in order, how many of them
// (from the first) are required and how many may be given by position (the others are
// keyword-only). Made by signature(), whose argument list sizes the table; parsing returns
// an array of that size, so that a table and its arguments cannot disagree.
template <std::size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  std::size_t required;
  std::size_t positional;
};
inline constexpr std::size_t kAllPositional = std::size_t(-1);

template <class... Names>
constexpr Signature<sizeof...(Names)> signature(const char* function, std::size_t required, std::size_t positional,
                                                Names... names) {
  return {function, {names...}, required, positional};
}

// The arguments of a call, one per name of its signature: borrowed, NULL when an optional
// one was not given.
template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

// Fast-call argument parsing: fills out[i] (borrowed) for each name, by position or by
// keyword; names past `required` are optional and stay NULL when not given.
// Names from position `positional` on are keyword-only.
void parse_args_into(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<const char* const> names, std::size_t required, std::size_t positional, PyObject** out);
// The same for a tuple and a dict (constructors).
void parse_tuple_args_into(const char* function, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                           std::size_t required, PyObject** out);

template <std::size_t N>
Arguments<N> parse_args(const Signature<N>& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<N> out{};
  parse_args_into(s.function, args, nargs, kwnames, s.names, s.required, s.positional, out.data());
  return out;
}

template <std::size_t N>
Arguments<N> parse_tuple_args(const Signature<N>& s, PyObject* args, PyObject* kwargs) {
  Arguments<N> out{};
  parse_tuple_args_into(s.function, args, kwargs, s.names, s.required, out.data());
  return out;
}

// Argument kinds; `name` is the parameter named in TypeError messages.
std::uint64_t to_count(PyObject* object, const char* name);
std::uint32_t to_index(PyObject* object, const char* name);
double to_float(PyObject* object, const char* name);
bool to_flag(PyObject* object, const char* name);
std::string to_text(PyObject* object, const char* name);
std::optional<std::string> to_optional_text(PyObject* object, const char* name);
// A file name: a str or an os.PathLike of one; None (or not given) is none.
std::optional<std::string> to_optional_path(PyObject* object, const char* name);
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
