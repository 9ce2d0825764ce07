#include "circuit/semiring.hpp"

namespace fenlo::semiring_detail {

void broadcast_failure(std::size_t column, std::size_t value_size) {
  fail("broadcast failure: a column of length " + std::to_string(column) +
       " cannot be broadcast to value_size " + std::to_string(value_size));
}

void length_mismatch(std::size_t column, std::size_t value_size) {
  fail("length mismatch: a column of length " + std::to_string(column) +
       " in a circuit of value_size " + std::to_string(value_size));
}

}  // namespace fenlo::semiring_detail
