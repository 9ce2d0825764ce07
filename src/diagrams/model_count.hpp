// Weighted model counts of SDDs, for checking diagrams against enumeration.
//
// The count of a function over a set of variables is the sum, over its models (assignments
// of exactly those variables), of the product of the weights of their literals. A decision
// node's elements split the variables of its vtree node between prime and sub; a prime or
// sub that mentions fewer variables than its side of the split counts the missing ones over
// both their values (smoothing), so the counts of a diagram and of its enumeration agree.
#pragma once

#include <cstdint>
#include <vector>

#include "diagrams/sdd.hpp"

namespace fenlo {

struct LiteralWeights {
  std::vector<double> positive;  // by variable: the weight of "v is true"
  std::vector<double> negative;  // and of "v is false"
};

// The count of f over every variable of the manager's vtree. Weights need one entry per
// variable (an internal failure otherwise); large counts overflow to infinity.
double weighted_model_count(const SddManager& m, const Sdd& f, const LiteralWeights& weights);

// The number of models of f over every variable of the vtree (all weights 1).
double model_count(const SddManager& m, const Sdd& f);

}  // namespace fenlo
