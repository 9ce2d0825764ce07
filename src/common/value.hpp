// Value vectors: one-dimensional arrays of 64-bit floats.
//
// Stored vectors (leaf values, edge values, payloads) are immutable once stored and shared
// by reference count through ValuePtr; whoever changes one replaces it. (The one exception:
// a circuit may write a node's new value over the vector only that node's incoming edges
// hold, so share() makes vectors that are not const objects.) View is a read-only window
// on a vector's slots.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace fenlo {

using Vector = std::vector<double>;
using ValuePtr = std::shared_ptr<const Vector>;
using View = std::span<const double>;
using MutView = std::span<double>;

inline ValuePtr share(Vector v) { return std::make_shared<Vector>(std::move(v)); }

// The input format of circuits: products of leaf indices, summed.
using Product = std::vector<std::uint32_t>;
using SumProduct = std::vector<Product>;

}  // namespace fenlo
