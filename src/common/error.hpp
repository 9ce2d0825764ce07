// The two failure kinds of the core.
//
// InternalFailure is thrown for a violated invariant (an index outside a list, a missing
// node, a length mismatch); it is caught only at the Python boundary. Errors that a caller
// can provoke with valid calls are returned as values: Result<T> holds either a T or an
// Error carrying the kind of exception it becomes and its message.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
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

enum class ErrorKind { Runtime, Value, OS };

struct Error {
  ErrorKind kind = ErrorKind::Runtime;
  std::string message;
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

}  // namespace fenlo
