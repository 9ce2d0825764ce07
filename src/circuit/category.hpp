// Category: the positive leaf of one category of a categorical source and its negation.
#pragma once

#include <string>
#include <vector>

#include "circuit/leaf.hpp"

namespace fenlo {

template <Semiring S>
struct Category {
  // Leaves at group positions 0 ("name") and 1 ("-name", the complement of `value`: 1 −
  // value, encoded as the readers store the negated leaf of a source).
  static Category make(std::string name, View value) {
    Leaf<S> positive = Leaf<S>::make(value, name, 0, 0.0);
    Leaf<S> negated{FoCEstimator::make(0.0), "-" + name, share(S::complement(value)), 0.0, 1, {}};
    Category out;
    out.name = std::move(name);
    out.leafs.push_back(std::move(positive));
    out.leafs.push_back(std::move(negated));
    return out;
  }

  std::string name;
  std::vector<Leaf<S>> leafs;
};

}  // namespace fenlo
