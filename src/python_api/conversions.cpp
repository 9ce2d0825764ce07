/*
 * Converts between Python objects and the model's native values, and turns native failures into
 * Python exceptions. Each converter either returns a value or leaves a Python exception set and
 * throws PyErrorSet, and its messages name the argument it was given.
 * set_error_from_current_exception, called inside a catch block, turns whatever was thrown into
 * the pending Python exception. The custom exception types are globals stored through the set_*
 * functions and stay null until set. NumPy's C interface and numpy.asarray are loaded on first use
 * and kept for the process.
 */
#include "python_api/conversions.hpp"

// Defining this before the header hides the NumPy C API deprecated since NumPy 1.7.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fenlo::py {
namespace {

// Exception types stored by the set_* functions below without taking a reference, so they must
// outlive every use; until set they are null.
PyObject* g_internal_failure = nullptr;
PyObject* g_model_error = nullptr;
PyObject* g_model_warning = nullptr;
PyObject* g_unknown_semiring = nullptr;

// Builds messages such as "argument 'x': expected a float, got str"; raise always throws after
// setting the error.
[[noreturn]] void type_error(const char* name, const std::string& what) {
  raise(PyExc_TypeError, std::string("argument '") + name + "': " + what);
}

// The text of an error message. Bytes that do not decode as UTF-8 (a tool's message that
// quotes part of a multi-byte character) become U+FFFD: the error raised is always the one
// meant, never a UnicodeDecodeError about its message.
Ref message_to_py(std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  // Decoding can still fail, for instance on memory; that error is left set and carried up by
  // PyErrorSet.
  if (!text) throw PyErrorSet{};
  return text;
}

// Sets an exception of `type` with `message`.
void set_error(PyObject* type, std::string_view message) {
  try {
    PyErr_SetObject(type, message_to_py(message).get());
  } catch (const PyErrorSet&) {  // the decoder's own error (MemoryError) stays set
  }
}

[[noreturn]] void string_as_list(const char* name) {
  type_error(name, "a string cannot be taken as a list");
}

// Loads NumPy's C interface on first use; its absence is an internal failure.
void ensure_numpy() {
  // The flag turns true only after a successful import, so a failed import is tried again on the
  // next call.
  static bool loaded = false;
  if (loaded) return;
  if (_import_array() < 0) {
    // Clears NumPy's import error so that only the failure reported by fail is pending.
    PyErr_Clear();
    fail("NumPy's C interface is not available");
  }
  loaded = true;
}

// numpy.asarray, looked up once per process.
PyObject* numpy_asarray() {
  static PyObject* asarray = nullptr;
  if (asarray == nullptr) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) {
      PyErr_Clear();
      fail("NumPy's C interface is not available");
    }
    asarray = PyObject_GetAttrString(numpy.get(), "asarray");  // kept for the process
    // On a missing attribute the AttributeError stays set and asarray stays null, so the next call
    // looks it up again.
    if (asarray == nullptr) throw PyErrorSet{};
  }
  return asarray;
}

// Only 1-D, float64, native-byte-order arrays qualify; a byte-swapped or integer 1-D array is
// instead read item by item in sequence_of_floats.
bool is_float64_vector(PyObject* object) {
  if (!PyArray_Check(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  return PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array);
}

// Precondition: object passed is_float64_vector. Contiguous data, or fewer than two items, takes
// one memcpy; otherwise items are copied one at a time, e.g. a[::2] of a float64 array has stride
// 16 and item i is read at data + 16*i.
Vector copy_float64_vector(PyObject* object) {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  const char* data = static_cast<const char*>(PyArray_DATA(array));
  Vector out(static_cast<std::size_t>(n));
  if (stride == npy_intp(sizeof(double)) || n < 2) {
    if (n > 0) std::memcpy(out.data(), data, std::size_t(n) * sizeof(double));
  } else {
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&out[std::size_t(i)], data + i * stride, sizeof(double));
  }
  return out;
}

// Items of a non-str sequence converted as floats; nothing when one does not convert.
std::optional<Vector> sequence_of_floats(PyObject* object) {
  // A str is refused because it is a sequence of one-character strings, not of numbers.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  // A NumPy array of another shape or type is left to numpy.asarray.
  if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != 1) return std::nullopt;
  // A tuple snapshot holds its items: a conversion hook cannot pull them away.
  Ref items = Ref::steal(PySequence_Tuple(object));
  // A failing __iter__ or __len__ is cleared and the object falls through to numpy.asarray.
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  Vector out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Accepts anything with __float__ or __index__, e.g. [1, 2.5, True] gives 1.0, 2.5, 1.0; -1.0
    // counts as failure only with an error pending, since -1.0 is also a valid value.
    const double v = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), i));
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    out[std::size_t(i)] = v;
  }
  return out;
}

// A tuple snapshot of a non-str sequence's items, for the list kinds; the snapshot holds
// its items, so conversion hooks that change the sequence cannot pull them away.
Ref list_items(PyObject* object, const char* name) {
  if (PyUnicode_Check(object)) string_as_list(name);
  // The message names the rejected type.
  if (!PySequence_Check(object)) type_error(name, "expected a sequence, got " + std::string(Py_TYPE(object)->tp_name));
  Ref items = Ref::steal(PySequence_Tuple(object));
  if (!items) {
    // The sequence's own error is replaced by a TypeError that names the argument.
    PyErr_Clear();
    type_error(name, "expected a sequence");
  }
  return items;
}

}  // namespace

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::OS: return PyExc_OSError;
    case ErrorKind::Index: return PyExc_IndexError;
    case ErrorKind::Memory: return PyExc_MemoryError;
    case ErrorKind::Timeout: return PyExc_TimeoutError;
    case ErrorKind::Interrupted: return PyExc_KeyboardInterrupt;
    case ErrorKind::Connection: return PyExc_ConnectionError;
    case ErrorKind::Model: return g_model_error;
  }
  return PyExc_RuntimeError;
}

PyObject* model_error_type() { return g_model_error; }

void set_unknown_semiring_type(PyObject* type) { g_unknown_semiring = type; }

// A name that semiring_from_name rejects raises the unknown-semiring type with that result's
// message.
SemiringTag semiring_tag(const std::optional<std::string>& name) {
  Result<SemiringTag> tag = semiring_from_name(name);
  if (!tag) raise(g_unknown_semiring, tag.error().message);
  return tag.value();
}
PyObject* model_warning_type() { return g_model_warning; }
void set_model_error_types(PyObject* error, PyObject* warning) {
  g_model_error = error;
  g_model_warning = warning;
}

Ref model_error(const Error& error) {
  Ref message = message_to_py(error.message);
  Ref exception = Ref::steal(PyObject_CallOneArg(g_model_error, message.get()));
  if (!exception) throw PyErrorSet{};
  Ref line = error.location ? Ref::steal(PyLong_FromSize_t(error.location->line)) : Ref::borrow(Py_None);
  Ref column = error.location ? Ref::steal(PyLong_FromSize_t(error.location->column)) : Ref::borrow(Py_None);
  Ref statement = error.location ? message_to_py(error.location->text) : Ref::borrow(Py_None);
  // Checks line and column for allocation failure; message_to_py throws on its own failure.
  if (!line || !column || PyObject_SetAttrString(exception.get(), "line", line.get()) < 0 ||
      PyObject_SetAttrString(exception.get(), "column", column.get()) < 0 ||
      PyObject_SetAttrString(exception.get(), "statement", statement.get()) < 0) {
    throw PyErrorSet{};
  }
  return exception;
}

PyObject* internal_failure_type() { return g_internal_failure; }
void set_internal_failure_type(PyObject* type) { g_internal_failure = type; }

// Always throws; if the message cannot be decoded, the decoder's error is what propagates instead.
void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw PyErrorSet{};
}

namespace {

// Adds `note` to the exception being raised (shown below its message in a traceback; its
// text, str(exception), stays as it is). A note that cannot be added is left out.
void add_note(const std::string& note) {
#if PY_VERSION_HEX >= 0x030C0000
  // From Python 3.12 the pending exception comes as one normalized object with its traceback
  // attached.
  PyObject* value = PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Before 3.12 the three parts are fetched and normalized, and the traceback is put back on the
  // value so re-raising keeps it.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  // Nothing pending, nothing to annotate.
  if (value == nullptr) return;
  Ref exception = Ref::steal(value);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(note.data(), Py_ssize_t(note.size()), "replace"));
  // BaseException.add_note exists from Python 3.11; on older versions the call fails, its error is
  // cleared, and the note is left out.
  Ref added = text ? Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "O", text.get())) : Ref();
  if (!added) PyErr_Clear();
  // Re-raises the same exception object, so the caller sees the original exception with the note
  // added.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

}  // namespace

// Must run inside a catch block, since it rethrows the current exception to sort it. When
// handling_foreign_exception reports true, the exception is rethrown unchanged instead of becoming
// a Python error.
void set_error_from_current_exception() {
  if (handling_foreign_exception()) throw;
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(g_internal_failure, "an error was reported without an exception");
  } catch (const UserError& e) {
    if (e.error.kind == ErrorKind::Interrupted && PyErr_Occurred()) return;  // the signal handler's exception
    if (e.error.kind == ErrorKind::Model) {
      try {
        Ref exception = model_error(e.error);
        // Raising the built instance keeps its line, column and statement attributes; if building
        // it failed, the error from that attempt is the one left set.
        PyErr_SetObject(g_model_error, exception.get());
      } catch (const PyErrorSet&) {
      }
      return;
    }
    set_error(exception_type(e.error.kind), e.error.message);
    // A note is added only when the error names a file; e.g. file "out.csv" adds "while writing
    // the file 'out.csv'" below the unchanged message.
    if (!e.error.file.empty()) add_note("while writing the file '" + e.error.file + "'");
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory: an allocation failed; the object is left as it was");
  } catch (const std::exception& e) {
    set_error(g_internal_failure, e.what());
  } catch (...) {
    PyErr_SetString(g_internal_failure, "unknown internal failure");
  }
}

// Uses the vectorcall layout: args holds nargs positional values and then the keyword values in
// kwnames order. out gets one slot per name, left null when absent. E.g. names a, b, c with
// required 1 and positional 2: f(1, c=3) gives 1, null, 3, and f(1, 2, 3) raises "takes at most 2
// positional arguments (3 given)".
void parse_args_into(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<const char* const> names, std::size_t required, std::size_t positional, PyObject** out) {
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  const std::size_t most = std::min(n, positional);
  if (std::size_t(nargs) > most) {
    raise(PyExc_TypeError, std::string(function) + "() takes at most " + std::to_string(most) +
                               " positional arguments (" + std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* key_text = PyUnicode_AsUTF8(key);
    if (key_text == nullptr) throw PyErrorSet{};
    // slot stays n when no name matches the keyword.
    std::size_t slot = n;
    std::size_t i = 0;
    for (const char* name : names) {
      if (std::strcmp(name, key_text) == 0) slot = i;
      ++i;
    }
    if (slot == n) {
      raise(PyExc_TypeError,
            std::string(function) + "() got an unexpected keyword argument '" + key_text + "'");
    }
    // A keyword naming a slot already filled, positionally or by an earlier keyword, is refused as
    // Python does.
    if (out[slot] != nullptr) {
      raise(PyExc_TypeError,
            std::string(function) + "() got multiple values for argument '" + key_text + "'");
    }
    // Keyword values follow the positional ones in args.
    out[slot] = args[nargs + k];
  }
  std::size_t i = 0;
  for (const char* name : names) {
    // Only the first `required` names are checked; later ones stay null when not given.
    if (i < required && out[i] == nullptr) {
      raise(PyExc_TypeError, std::string(function) + "() missing required argument '" + name + "'");
    }
    ++i;
  }
}

// Rebuilds a tuple-and-dict call in the vectorcall layout: the positional items, then the dict's
// values, with a kwnames tuple in the same dict order. The stack borrows from args and kwargs, so
// both must stay alive during the call; every name may be passed positionally.
void parse_tuple_args_into(const char* function, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                           std::size_t required, PyObject** out) {
  std::vector<PyObject*> stack;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  // An empty dict leaves kwnames null, the same as no keywords.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) throw PyErrorSet{};
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, std::string(function) + "() keywords must be strings");
      // PyTuple_SET_ITEM takes over a reference, so the borrowed key gets a new one first.
      PyTuple_SET_ITEM(kwnames.get(), k++, Ref::borrow(key).release());
      stack.push_back(value);
    }
  }
  parse_args_into(function, stack.data(), nargs, kwnames.get(), names, required, kAllPositional, out);
}

// Accepts any object with __index__ (int, bool, NumPy integers) and refuses floats; -1 or 2**64
// raise OverflowError in place of the conversion's own error.
std::uint64_t to_count(PyObject* object, const char* name) {
  if (!PyIndex_Check(object)) type_error(name, "expected an integer, got " + std::string(Py_TYPE(object)->tp_name));
  Ref number = Ref::steal(PyNumber_Index(object));
  if (!number) throw PyErrorSet{};
  const unsigned long long v = PyLong_AsUnsignedLongLong(number.get());
  // The all-ones result is 2**64-1, a valid count, so only a pending error marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, std::string("argument '") + name + "': integer out of range 0 to 2**64-1");
  }
  return v;
}

std::uint32_t to_index(PyObject* object, const char* name) {
  if (!PyIndex_Check(object)) type_error(name, "expected an integer, got " + std::string(Py_TYPE(object)->tp_name));
  Ref number = Ref::steal(PyNumber_Index(object));
  if (!number) throw PyErrorSet{};
  const unsigned long long v = PyLong_AsUnsignedLongLong(number.get());
  // Also refuses values above 32 bits, e.g. 2**32 gives 4294967296 > 0xFFFFFFFF and raises
  // OverflowError; clearing with nothing pending does nothing.
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > 0xFFFFFFFFull) {
    PyErr_Clear();
    raise(PyExc_OverflowError, std::string("argument '") + name + "': index out of range 0 to 4294967295");
  }
  return std::uint32_t(v);
}

double to_float(PyObject* object, const char* name) {
  // Held across the conversion: the object's own __float__ may drop every other reference
  // to it (e.g. delete it from the dict it came from), and the message reads its type.
  const Ref held = Ref::borrow(object);
  const double v = PyFloat_AsDouble(held.get());
  // Ints and objects with __float__ or __index__ convert; an error raised inside __float__ is
  // replaced by this TypeError.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    type_error(name, "expected a float, got " + std::string(Py_TYPE(held.get())->tp_name));
  }
  return v;
}

// Only True and False pass: 1 or a NumPy bool are refused.
bool to_flag(PyObject* object, const char* name) {
  if (!PyBool_Check(object)) type_error(name, "expected a bool, got " + std::string(Py_TYPE(object)->tp_name));
  return object == Py_True;
}

std::string to_text(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) type_error(name, "expected a str, got " + std::string(Py_TYPE(object)->tp_name));
  Py_ssize_t size = 0;
  // The size is taken explicitly so embedded NUL characters are kept; a str with lone surrogates
  // cannot be encoded and its error propagates.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) throw PyErrorSet{};
  return std::string(data, std::size_t(size));
}

std::optional<std::string> to_optional_text(PyObject* object, const char* name) {
  // null (argument not given) and None both mean absent.
  if (object == nullptr || object == Py_None) return std::nullopt;
  return to_text(object, name);
}

std::optional<std::string> to_optional_path(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  // PyOS_FSPath accepts str, bytes and os.PathLike; a bytes path then fails to_text with "expected
  // a str".
  Ref path = Ref::steal(PyOS_FSPath(object));
  if (!path) {
    PyErr_Clear();
    type_error(name, "expected a str or an os.PathLike, got " + std::string(Py_TYPE(object)->tp_name));
  }
  return to_text(path.get(), name);
}

std::vector<std::string> to_text_list(PyObject* object, const char* name) {
  // Every item must be a str; a single str is refused rather than split into characters.
  Ref items = list_items(object, name);
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_text(PyTuple_GET_ITEM(items.get(), i), name));
  return out;
}

// Turns a sequence of index sequences into products, e.g. [[0, 2], [1]] gives two products {0, 2}
// and {1}; empty rows give empty products, and every error names the outer argument.
SumProduct to_index_rows(PyObject* object, const char* name) {
  Ref rows = list_items(object, name);
  const Py_ssize_t n = PyTuple_GET_SIZE(rows.get());
  SumProduct out;
  out.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref row = list_items(PyTuple_GET_ITEM(rows.get(), i), name);
    const Py_ssize_t m = PyTuple_GET_SIZE(row.get());
    Product product;
    product.reserve(std::size_t(m));
    for (Py_ssize_t j = 0; j < m; ++j) product.push_back(to_index(PyTuple_GET_ITEM(row.get(), j), name));
    out.push_back(std::move(product));
  }
  return out;
}

std::unordered_map<std::string, double> to_float_dict(PyObject* object, const char* name) {
  if (!PyDict_Check(object)) type_error(name, "expected a dict, got " + std::string(Py_TYPE(object)->tp_name));
  // A snapshot of the items, which holds every key and value: a value's __float__ may
  // change the dict (delete its own entry, clear it) while the walk goes on.
  Ref items = Ref::steal(PyDict_Items(object));
  if (!items) throw PyErrorSet{};
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::unordered_map<std::string, double> out;
  out.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Keys must be str and values go through to_float.
    std::string key = to_text(PyTuple_GET_ITEM(item, 0), name);
    const double value = to_float(PyTuple_GET_ITEM(item, 1), name);
    out[std::move(key)] = value;
  }
  return out;
}

// Tries in order: an exact float64 1-D array, then a non-str sequence item by item, then
// numpy.asarray, accepted only if it gives a float64 1-D array. E.g. [[1.0]] fails the first two,
// asarray returns 2-D, and a TypeError follows. The values are copied, so later changes to the
// caller's array do not reach the result.
ValuePtr array_like_to_vector(PyObject* borrowed, const char* name) {
  // Held across the conversion hooks it may call (__len__, __iter__, __float__, __array__),
  // which may drop every other reference to it; the message reads its type at the end.
  const Ref held = Ref::borrow(borrowed);
  PyObject* object = held.get();
  ensure_numpy();
  if (is_float64_vector(object)) return share(copy_float64_vector(object));
  if (auto floats = sequence_of_floats(object)) return share(std::move(*floats));
  Ref array = Ref::steal(PyObject_CallOneArg(numpy_asarray(), object));
  if (!array) {
    PyErr_Clear();
  } else if (is_float64_vector(array.get())) {
    return share(copy_float64_vector(array.get()));
  }
  // Reached only when every route failed; the type name is read from the held object.
  type_error(name, "expected a one-dimensional array of floats, got " + std::string(Py_TYPE(object)->tp_name));
}

// Makes a new float64 array of the same length holding a copy; an empty vector gives a zero-length
// array and skips the copy.
Ref vector_to_pyarray(View vector) {
  ensure_numpy();
  npy_intp size = npy_intp(vector.size());
  Ref array = Ref::steal(PyArray_SimpleNew(1, &size, NPY_DOUBLE));
  if (!array) throw PyErrorSet{};
  if (!vector.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), vector.data(),
                vector.size() * sizeof(double));
  }
  return array;
}

Ref target_values_to_dict(const TargetValues& values) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw PyErrorSet{};
  // Each token becomes a str key and each value a new array.
  for (const auto& [token, value] : values) set_item(dict.get(), token, vector_to_pyarray(value).get());
  return dict;
}

// Decodes strictly, unlike message_to_py: invalid UTF-8 raises UnicodeDecodeError.
Ref text_to_py(std::string_view text) {
  Ref object = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  if (!object) throw PyErrorSet{};
  return object;
}

Ref text_list_to_py(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(texts.size())));
  if (!list) throw PyErrorSet{};
  // PyList_SET_ITEM takes over the released reference; if a later item fails, the list is freed
  // with its unfilled slots still null, which list deallocation allows.
  for (std::size_t i = 0; i < texts.size(); ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), text_to_py(texts[i]).release());
  return list;
}

Ref float_dict_to_py(const std::unordered_map<std::string, double>& values) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw PyErrorSet{};
  for (const auto& [key, value] : values) {
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    if (!number) throw PyErrorSet{};
    set_item(dict.get(), key, number.get());
  }
  return dict;
}

void set_item(PyObject* dict, std::string_view key, PyObject* value) {
  // PyDict_SetItem takes its own references, so the temporary key is released after the call and
  // the caller keeps its reference to value.
  if (PyDict_SetItem(dict, text_to_py(key).get(), value) < 0) throw PyErrorSet{};
}

}  // namespace fenlo::py
