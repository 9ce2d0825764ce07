// The two failure kinds of the core.
//
// InternalFailure is thrown for a violated invariant (an index outside a list, a missing
// node, a length mismatch); it is caught only at the Python boundary. Errors that a caller
// can provoke with valid calls are returned as values: Result<T> holds either a T or an
// Error carrying the kind of exception it becomes and its message.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fenlo {

class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

[[noreturn]] void index_out_of_bounds(std::size_t index, std::size_t length);

// Fails with the bounds message unless index < length.
inline void check_index(std::size_t index, std::size_t length) {
  if (index >= length) [[unlikely]]
    index_out_of_bounds(index, length);
}

// The kind of Python exception an error becomes: RuntimeError, ValueError, OSError,
// IndexError, MemoryError, TimeoutError, KeyboardInterrupt (an interrupted call),
// ConnectionError (a server refused a connection), and the module's ModelError (a mistake
// in a model text).
enum class ErrorKind { Runtime, Value, OS, Index, Memory, Timeout, Interrupted, Connection, Model };

// A place in a text: 1-based line and column, and what stands there (e.g. a statement).
struct TextLocation {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text;

  bool operator==(const TextLocation&) const = default;
};

// "line L, column C: TEXT", a newline and `message`: how every located message begins.
std::string located_message(const TextLocation& location, std::string_view message);

struct Error {
  Error() = default;
  Error(ErrorKind kind, std::string message, std::optional<TextLocation> location = std::nullopt)
      : kind(kind), message(std::move(message)), location(std::move(location)) {}

  ErrorKind kind = ErrorKind::Runtime;
  std::string message;
  std::optional<TextLocation> location;  // where in a text the error lies, when it does
  std::string file;                      // the file an OS error concerns, when one does
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

struct Ok {};
using Status = Result<Ok>;

// Returns the error of a failed Status from the enclosing function (which returns a Status
// or a Result).
#define FENLO_RETURN_IF_ERROR(expression)                    \
  do {                                                       \
    ::fenlo::Status fenlo_status_ = (expression);            \
    if (!fenlo_status_) return fenlo_status_.error();        \
  } while (false)

// Declares (or assigns) `target` from the value of a Result, or returns its error from the
// enclosing function:
//   FENLO_ASSIGN_OR_RETURN(Vector built, payload(values));
// One statement per line: the temporary is named after the line.
#define FENLO_ASSIGN_OR_RETURN(target, expression) \
  FENLO_ASSIGN_OR_RETURN_AT(FENLO_JOIN(fenlo_result_, __LINE__), target, expression)
#define FENLO_ASSIGN_OR_RETURN_AT(result, target, expression) \
  auto result = (expression);                                 \
  if (!result) return result.error();                         \
  target = std::move(result).value()
#define FENLO_JOIN(a, b) FENLO_JOIN_TOKENS(a, b)
#define FENLO_JOIN_TOKENS(a, b) a##b

}  // namespace fenlo
