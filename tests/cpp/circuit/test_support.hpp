// Helpers shared by the circuit tests.
#pragma once

#include <cmath>
#include <vector>

#include "circuit/algebraic.hpp"
#include "circuit/semiring.hpp"

namespace fenlo::testing {

// Evaluates `products` (lists of column indices) over columns holding the given stored
// vectors, in semiring S.
template <Semiring S>
Vector evaluate_columns(const std::vector<Minterm>& products, const std::vector<Vector>& columns,
                        std::size_t value_size) {
  AlgebraicCircuit circuit(value_size);
  for (std::size_t i = 0; i < columns.size(); ++i) circuit.ensure_leaf(std::uint32_t(i));
  for (const auto& m : products) circuit.push_minterm(m);
  return evaluate<S>(circuit, [&](const Column& c) -> View { return columns.at(c.index); });
}

inline Vector encode_all(const Vector& probabilities) {
  Vector out;
  for (double p : probabilities) out.push_back(std::log(p));
  return out;
}

}  // namespace fenlo::testing
