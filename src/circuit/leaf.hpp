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
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tracking/estimator.hpp"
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
  std::set<std::uint32_t> dependents;  // the nodes that read it; an update also re-evaluates their ancestors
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

// The raw vector a leaf update encodes: ProbGradient widens a short vector to value_size
// (slot 0 kept); CriticalExplanation fills block P from n values, from one, or from a whole
// value_size vector. A length that evaluable_length refuses is an internal failure.
template <Semiring S>
Vector prepare_update(View value, std::size_t value_size) {
  if constexpr (S::shape == ValueShape::ValueAndGradients) {
    if (!evaluable_length<S>(value.size(), value_size)) check_index(0, value.size());  // slot 0 is read
    if (value.size() >= value_size) return Vector(value.begin(), value.end());
    Vector widened(value_size, 0.0);
    widened[0] = value[0];
    return widened;
  } else if constexpr (S::shape == ValueShape::ExplanationBlocks) {
    const std::size_t n = full_length<S>(value_size);
    if (!evaluable_length<S>(value.size(), value_size)) {
      fail("broadcast failure: a CriticalExplanation update needs " + std::to_string(n) + " values or 1, got " +
           std::to_string(value.size()));
    }
    Vector prepared(value_size, 0.0);
    if (value.size() == 1) {
      std::fill_n(prepared.begin(), n, value[0]);
    } else {
      std::copy_n(value.begin(), n, prepared.begin());
    }
    return prepared;
  } else {
    static_assert(!sizeof(S), "only the value-and-gradients and explanation-block shapes reshape updates");
  }
}

template <Semiring S>
inline constexpr bool kReshapesUpdates = S::shape != ValueShape::SlotWise;

// The stored form of a raw value for a leaf of a circuit of `value_size`: prepared as above,
// or, in the slot-wise semirings, a single entry spread over every slot.
template <Semiring S>
Vector encode_for_leaf(View value, std::size_t value_size, std::uint32_t leaf_index) {
  if constexpr (kReshapesUpdates<S>) {
    return S::encode_leaf_vec(prepare_update<S>(value, value_size), leaf_index);
  } else if (value.size() == 1 && value_size != 1) {
    // A scalar (a boolean write, a single probability) stands for every slot.
    return S::encode_leaf_vec(Vector(value_size, value[0]), leaf_index);
  } else {
    return S::encode_leaf_vec(value, leaf_index);
  }
}

// The caller's errors of a leaf update, found before anything changes: a leaf index outside
// the circuit (Index) or a value whose length the semiring cannot evaluate (Value).
template <class Circuit>
Status check_update(const Circuit& circuit, std::uint32_t leaf_index, std::size_t length) {
  using S = typename Circuit::semiring_type;
  if (leaf_index >= circuit.leafs.size()) {
    return Error{ErrorKind::Index, "leaf index " + std::to_string(leaf_index) + " is out of range: the circuit has " +
                                       std::to_string(circuit.leafs.size()) + " leaves"};
  }
  if (!evaluable_length<S>(length, circuit.value_size)) {
    return Error{ErrorKind::Value, "a value of " + std::to_string(length) + " entries cannot be stored in a leaf of this " +
                                       S::name + " circuit of value_size " + std::to_string(circuit.value_size) +
                                       ": it takes " + accepted_lengths_text<S>(circuit.value_size)};
  }
  return Ok{};
}

// One leaf's part of a joint leaf update: the leaf and its new raw value.
struct LeafValue {
  std::uint32_t leaf = 0;
  View value;
};

// The leaf update of leaves fed by one input (a source's leaf and its negation, the
// interval leaves of a number, the categories of a categorical source, a cause and its
// negation), judged together: when some slot of some leaf changes beyond the threshold,
// every leaf whose value changed at all is stored, re-estimated and marked; otherwise none
// is. Judged one by one the leaves could disagree, and a pair would stop summing to one
// (in LogProb a change of x from 0 to 0.0009 passes, that of its negation from 1 to 0.9991
// does not). Internal failure, with nothing changed, for a leaf index out of range.
template <class Circuit>
void update_leaves(Circuit& circuit, std::span<const LeafValue> values, double timestamp) {
  using S = typename Circuit::semiring_type;
  for (const LeafValue& v : values) check_index(v.leaf, circuit.leafs.size());
  std::vector<Vector> encoded;
  encoded.reserve(values.size());
  bool changed = false;
  for (const LeafValue& v : values) {
    const auto& leaf = circuit.leafs[v.leaf];
    encoded.push_back(encode_for_leaf<S>(v.value, circuit.value_size, leaf.index));
    changed = changed || differs(*leaf.value, encoded.back(), circuit.update_threshold);
  }
  if (!changed) return;
  std::vector<std::pair<std::uint32_t, ValuePtr>> fresh;
  fresh.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (differs(*circuit.leafs[values[i].leaf].value, encoded[i], 0.0))
      fresh.emplace_back(values[i].leaf, share(std::move(encoded[i])));
  // Marked before any value is stored: running out of memory while marking leaves the
  // leaves as they were, with at most some harmless extra marks.
  for (const auto& [index, value] : fresh)
    circuit.invalid_nodes.insert(circuit.leafs[index].dependents.begin(), circuit.leafs[index].dependents.end());
  for (auto& [index, value] : fresh) {
    auto& leaf = circuit.leafs[index];
    if (!differs(*leaf.value, *value, 0.0)) continue;  // a leaf named twice, with one value
    leaf.value = std::move(value);
    leaf.frequency = leaf.estimator.update(timestamp);
  }
}

// The leaf update. Circuit: a reactive circuit (leafs, value_size, update_threshold,
// invalid_nodes); the caller holds its lock.
template <class Circuit>
void update(Circuit& circuit, std::uint32_t leaf_index, View value, double timestamp) {
  using S = typename Circuit::semiring_type;
  check_index(leaf_index, circuit.leafs.size());
  auto& leaf = circuit.leafs[leaf_index];
  Vector encoded = encode_for_leaf<S>(value, circuit.value_size, leaf.index);
  if (!differs(*leaf.value, encoded, circuit.update_threshold)) return;
  ValuePtr fresh = share(std::move(encoded));
  // Marked before the value is stored: running out of memory while marking leaves the leaf
  // as it was, with at most some harmless extra marks.
  circuit.invalid_nodes.insert(leaf.dependents.begin(), leaf.dependents.end());
  leaf.value = std::move(fresh);
  leaf.frequency = leaf.estimator.update(timestamp);
}

}  // namespace fenlo
