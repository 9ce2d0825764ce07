/*
 * Formats located messages and throws InternalFailure for violated invariants, including the
 * bounds message that check_index uses.
 */
#include "common/error.hpp"

namespace fenlo {

std::string located_message(const TextLocation& location, std::string_view message) {
  return "line " + std::to_string(location.line) + ", column " + std::to_string(location.column) + ": " +
         location.text + "\n" + std::string(message);
}

void fail(const std::string& message) { throw InternalFailure(message); }

void index_out_of_bounds(std::size_t index, std::size_t length) {
  fail("index out of bounds: the len is " + std::to_string(length) + " but the index is " + std::to_string(index));
}

}  // namespace fenlo
