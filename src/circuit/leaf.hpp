// Leaf: one input of a reactive circuit, and the leaf update through which new input
// values reach a circuit.
//
// A leaf stores its value encoded for the circuit's semiring, estimates how often it
// changes and lists the nodes to re-evaluate when it does. The leaf update is called with
// the circuit's lock held; it stores, re-estimates and marks, but never evaluates.
#pragma once

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>

#include "channels/estimator.hpp"
#include "circuit/semiring.hpp"
#include "circuit/value_length.hpp"
#include "common/error.hpp"
#include "common/value.hpp"

namespace fenlo {

template <Semiring S>
struct Leaf {
  // `value` is the raw input; `index` the position the leaf takes in its circuit.
  static Leaf make(View value, std::string name, std::uint32_t index, double timestamp) {
    return Leaf{FoCEstimator::make(timestamp), std::move(name), share(S::encode_leaf_vec(value, index)),
                timestamp, index, {}};
  }

  // The decoded value (probabilities again for the log semirings).
  Vector get_value() const { return S::decode_vec(*value); }

  FoCEstimator estimator;
  std::string name;
  ValuePtr value;
  double frequency = 0.0;
  std::uint32_t index = 0;
  std::set<std::uint32_t> dependents;
};

// True when the encoded vectors differ beyond `threshold` in some slot. Equal slots (equal
// infinities included) are unchanged; NaN always counts as a change.
inline bool differs(View stored, View fresh, double threshold) {
  if (stored.size() != fresh.size()) return true;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const double a = stored[k];
    const double b = fresh[k];
    if (std::isnan(a) || std::isnan(b)) return true;
    if (a != b && !(std::fabs(a - b) <= threshold)) return true;
  }
  return false;
}

// The raw vector a leaf update encodes: the slot-wise semirings widen a one-entry vector to
// value_size (in update below); ProbGradient widens a short vector to value_size;
// CriticalExplanation fills block P from n values or from one.
template <Semiring S>
Vector prepare_update(View value, std::size_t value_size) {
  if constexpr (std::is_same_v<S, ProbGradient>) {
    if (!evaluable_length<S>(value.size(), value_size)) check_index(0, value.size());  // slot 0 is read
    if (value.size() >= value_size) return Vector(value.begin(), value.end());
    Vector widened(value_size, 0.0);
    widened[0] = value[0];
    return widened;
  } else if constexpr (std::is_same_v<S, CriticalExplanation>) {
    const std::size_t n = full_length<S>(value_size);
    if (!evaluable_length<S>(value.size(), value_size)) {
      fail("broadcast failure: a CriticalExplanation update needs " + std::to_string(n) +
           " values or 1, got " + std::to_string(value.size()));
    }
    Vector prepared(value_size, 0.0);
    if (value.size() == n) {
      std::copy(value.begin(), value.end(), prepared.begin());
    } else {
      std::fill_n(prepared.begin(), n, value[0]);
    }
    return prepared;
  } else {
    static_assert(!sizeof(S), "only ProbGradient and CriticalExplanation reshape updates");
  }
}

template <Semiring S>
inline constexpr bool kReshapesUpdates =
    std::is_same_v<S, ProbGradient> || std::is_same_v<S, CriticalExplanation>;

// The leaf update. Circuit: a reactive circuit (leafs, value_size, update_threshold,
// invalid_nodes); the caller holds its lock.
template <class Circuit>
void update(Circuit& circuit, std::uint32_t leaf_index, View value, double timestamp) {
  using S = typename Circuit::semiring_type;
  check_index(leaf_index, circuit.leafs.size());
  auto& leaf = circuit.leafs[leaf_index];
  Vector encoded;
  if constexpr (kReshapesUpdates<S>) {
    encoded = S::encode_leaf_vec(prepare_update<S>(value, circuit.value_size), leaf.index);
  } else if (value.size() == 1 && circuit.value_size != 1) {
    // A scalar (a boolean write, a single probability) stands for every slot.
    encoded = S::encode_leaf_vec(Vector(circuit.value_size, value[0]), leaf.index);
  } else {
    encoded = S::encode_leaf_vec(value, leaf.index);
  }
  if (!differs(*leaf.value, encoded, circuit.update_threshold)) return;
  leaf.value = share(std::move(encoded));
  leaf.frequency = leaf.estimator.update(timestamp);
  circuit.invalid_nodes.insert(leaf.dependents.begin(), leaf.dependents.end());
}

}  // namespace fenlo
