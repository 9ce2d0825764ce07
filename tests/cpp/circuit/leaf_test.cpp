/*
 * Tests how a leaf update in a ReactiveCircuit is judged and stored. A fresh value is compared
 * with the stored one under update_threshold. Only a change that passes replaces the value
 * pointer, marks the dependent nodes in invalid_nodes and moves the leaf's frequency. Leaves
 * written in one update_leaves call are judged together: if any one passes, every changed leaf
 * among them is stored. The tests also cover how short inputs are widened for ProbGradient and
 * CriticalExplanation, and how Category pairs a leaf with its negation. Most tests clear
 * invalid_nodes before updating, so only the update's own marks remain.
 */
#include "circuit/leaf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "circuit/category.hpp"
#include "circuit/reactive.hpp"

namespace fenlo {
namespace {

// Used as the stored value, the fresh value and the threshold; in every such case below, NaN
// counts as a change.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A LogProb circuit with one leaf read by one node, so marking is visible.
struct OneLeaf : ::testing::Test {
  void SetUp() override {
    circuit.update_threshold = 0.001;
    circuit.add_leaf(Vector{0.5}, "a", 5.0);
    circuit.add_sum_product({{0}}, "t");
    // The add_sum_product call marked the new node; clearing here leaves only the marks made by
    // the update under test.
    circuit.invalid_nodes.clear();
  }
  ReactiveCircuit<LogProb> circuit{1};
};

TEST_F(OneLeaf, ThresholdAppliesToTheStoredForm) {
  const ValuePtr before = circuit.leafs[0].value;
  update(circuit, 0, Vector{0.5004}, 6.0);  // log difference 0.0008
  EXPECT_EQ(circuit.leafs[0].value, before);
  EXPECT_TRUE(circuit.invalid_nodes.empty());
  EXPECT_EQ(circuit.leafs[0].frequency, 5.0);
  // log(0.501 / 0.5) is about 0.002, beyond 0.001. The comparison is with the kept 0.5, because
  // the first update stored nothing.
  update(circuit, 0, Vector{0.501}, 7.0);
  EXPECT_NE(circuit.leafs[0].value, before);
  EXPECT_EQ(circuit.invalid_nodes.size(), 1u);
}

// The frequency drops to 0.0 on the first stored change. After the second it equals an estimator
// made at time 5.0 and then fed 6.0 and 7.0, the times passed to add_leaf and the two updates.
TEST_F(OneLeaf, FrequencyLifecycle) {
  EXPECT_EQ(circuit.leafs[0].frequency, 5.0);
  update(circuit, 0, Vector{0.9}, 6.0);
  EXPECT_EQ(circuit.leafs[0].frequency, 0.0);
  update(circuit, 0, Vector{0.1}, 7.0);
  FoCEstimator expected = FoCEstimator::make(5.0);
  expected.update(6.0);
  EXPECT_EQ(circuit.leafs[0].frequency, expected.update(7.0));
}

// One row for differs: the stored and fresh vectors in stored form, the threshold, and whether a
// change is expected.
struct ChangeCase {
  const char* name;
  Vector stored;
  Vector fresh;
  double threshold;
  bool changed;
};

// Fixes the rules of differs: equal -inf never changes, even at threshold 0; NaN anywhere is a
// change; differing lengths change; one slot beyond the threshold is enough; a negative threshold
// still treats equal values as unchanged.
TEST(Leaf, WhatCountsAsAChange) {
  const ChangeCase cases[] = {
      {"identical with zero threshold", {0.25}, {0.25}, 0.0, false},
      {"zero probability resent", {-kInf}, {-kInf}, 0.001, false},
      {"zero probability resent, zero threshold", {-kInf}, {-kInf}, 0.0, false},
      {"infinity to finite", {-kInf}, {-1.0}, 0.001, true},
      {"nan stored", {kNaN}, {0.0}, 0.001, true},
      {"nan fresh", {0.0}, {kNaN}, 0.001, true},
      {"nan both", {kNaN}, {kNaN}, 0.001, true},
      {"other length", {0.0}, {0.0, 0.0}, 0.001, true},
      {"within threshold in one slot, beyond in another", {0.0, 0.0}, {0.0005, 0.5}, 0.001, true},
      {"negative threshold, equal", {0.1}, {0.1}, -1.0, false},
      {"nan threshold, different", {0.1}, {0.2}, kNaN, true},
  };
  for (const auto& c : cases) EXPECT_EQ(differs(c.stored, c.fresh, c.threshold), c.changed) << c.name;
}

// Re-sending probability 0 must not re-mark dependents or move the frequency.
TEST(Leaf, RepeatedZeroIsNoChange) {
  // LogProb stores probability 0 as -inf, so the resend compares -inf with -inf, which differs
  // treats as equal.
  ReactiveCircuit<LogProb> circuit(2);
  circuit.add_leaf(Vector{0.0, 0.0}, "off", 0.0);
  circuit.add_sum_product({{0}}, "t");
  // This evaluation clears the marks left by add_sum_product, so the empty check below sees only
  // what the resend did.
  circuit.update();
  update(circuit, 0, Vector{0.0, 0.0}, 1.0);
  EXPECT_TRUE(circuit.invalid_nodes.empty());
  EXPECT_EQ(circuit.leafs[0].frequency, 0.0);
}

// stored says, leaf by leaf, whether the new raw value is expected to replace the old one.
struct JointCase {
  const char* name;
  Vector before;  // the raw values of the leaves
  Vector after;
  std::vector<bool> stored;
};

// Leaves fed by one input are judged together, in LogProb with the default threshold.
TEST(Leaf, JointUpdateStoresEveryChangedLeafWhenOnePasses) {
  // In "none passes", log(0.5004/0.5) and log(0.4996/0.5) are both about ±0.0008, inside 0.001.
  // The last two cases show that a leaf sent its identical value keeps its old stamp even when
  // another leaf passes.
  const JointCase cases[] = {
      // Judged alone, -a (log 1 to log 0.9991) would stay and the pair sum to 1.0009.
      {"the first passes", {0.0, 1.0}, {0.0009, 0.9991}, {true, true}},
      {"the second passes", {1.0, 0.0}, {0.9991, 0.0009}, {true, true}},
      {"none passes", {0.5, 0.5}, {0.5004, 0.4996}, {false, false}},
      {"an unchanged leaf is not re-stamped", {0.5, 0.5, 0.2}, {0.6, 0.4, 0.2}, {true, true, false}},
      {"a NaN passes", {0.5, 0.5}, {kNaN, 0.5}, {true, false}},
  };
  for (const auto& c : cases) {
    ReactiveCircuit<LogProb> circuit(1);
    circuit.update_threshold = 0.001;
    std::vector<Vector> raw;
    std::vector<LeafValue> values;
    // One leaf and one target per slot, so whether target "t<i>" is marked shows whether leaf i
    // was stored.
    for (std::uint32_t i = 0; i < c.before.size(); ++i) {
      circuit.add_leaf(Vector{c.before[i]}, "l" + std::to_string(i), 5.0);
      circuit.add_sum_product({{i}}, "t" + std::to_string(i));
      raw.push_back(Vector{c.after[i]});
    }
    for (std::uint32_t i = 0; i < raw.size(); ++i) values.push_back({i, raw[i]});
    circuit.invalid_nodes.clear();
    update_leaves(circuit, std::span<const LeafValue>(values), 6.0);
    for (std::uint32_t i = 0; i < raw.size(); ++i) {
      const Leaf<LogProb>& leaf = circuit.leafs[i];
      // A stored leaf has frequency 0.0, as after the first change in FrequencyLifecycle; an
      // unstored one keeps the 5.0 it was added with.
      EXPECT_EQ(leaf.frequency, c.stored[i] ? 0.0 : 5.0) << c.name << ", leaf " << i;
      const double expected = std::log(c.stored[i] ? c.after[i] : c.before[i]);
      // NaN never equals itself, so EXPECT_EQ cannot compare it.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan((*leaf.value)[0])) << c.name;
      } else {
        EXPECT_EQ((*leaf.value)[0], expected) << c.name << ", leaf " << i;
      }
      EXPECT_EQ(circuit.invalid_nodes.contains(circuit.targets.at("t" + std::to_string(i))), c.stored[i]) << c.name;
    }
  }
}

TEST(Leaf, JointUpdateChecksEveryIndexFirst) {
  ReactiveCircuit<LogProb> circuit(1);
  circuit.add_leaf(Vector{0.0}, "a", 5.0);
  const Vector value{0.5};
  const LeafValue values[] = {{0, value}, {1, value}};
  // Index 1 is out of range, yet leaf 0 at index 0 comes first; it must stay -inf (log 0), so the
  // whole list is checked before anything is written.
  EXPECT_THROW(update_leaves(circuit, std::span<const LeafValue>(values), 6.0), InternalFailure);
  EXPECT_EQ((*circuit.leafs[0].value)[0], -kInf);  // nothing changed
}

TEST(Leaf, OutOfRangeIndexFails) {
  ReactiveCircuit<Fuzzy> circuit(1);
  circuit.add_leaf(Vector{0.5}, "a", 0.0);
  EXPECT_THROW(update(circuit, 1, Vector{0.5}, 0.0), InternalFailure);
}

TEST(Leaf, GetValueDecodes) {
  // LogProb stores log 0.3 and decodes it with exp, which need not round-trip exactly. Fuzzy keeps
  // 1.7 as given, above 1.
  EXPECT_DOUBLE_EQ(Leaf<LogProb>::make(Vector{0.3}, "a", 0, 0.0).get_value()[0], 0.3);
  EXPECT_EQ(Leaf<Fuzzy>::make(Vector{1.7}, "a", 0, 0.0).get_value()[0], 1.7);
}

// In ProbGradient, slot 0 holds the probability and slot 1+i the gradient for leaf i. Updating
// leaf 2 keeps only the first input entry, zeroes the other slots and sets slot 3 to 1. With five
// input entries, the expected vector keeps five slots. Empty input is refused.
TEST(Leaf, ProbGradientUpdatesAreWidened) {
  ReactiveCircuit<ProbGradient> circuit(4);
  for (int i = 0; i < 3; ++i) circuit.add_leaf(Vector{0.1, 0, 0, 0}, "l", 0.0);
  update(circuit, 2, Vector{0.7}, 1.0);
  EXPECT_EQ(*circuit.leafs[2].value, (Vector{0.7, 0, 0, 1}));
  update(circuit, 2, Vector{0.7, 9, 9, 9, 9}, 2.0);
  EXPECT_EQ(*circuit.leafs[2].value, (Vector{0.7, 0, 0, 1, 0}));
  EXPECT_THROW(update(circuit, 2, Vector{}, 3.0), InternalFailure);
}

// A one-entry input writes its log into every slot except 4 and 5, which hold 1. A second entry
// lands in slot 1. Three entries are refused.
TEST(Leaf, CriticalExplanationUpdatesFillBlockP) {
  ReactiveCircuit<CriticalExplanation> circuit(8);
  circuit.add_leaf(Vector(8, 0.1), "a", 0.0);
  circuit.add_leaf(Vector(8, 0.1), "b", 0.0);
  update(circuit, 1, Vector{0.5}, 1.0);
  const double p = std::log(0.5);
  EXPECT_EQ(*circuit.leafs[1].value, (Vector{p, p, p, p, 1, 1, p, p}));
  update(circuit, 1, Vector{0.5, 0.25}, 2.0);
  EXPECT_EQ((*circuit.leafs[1].value)[1], std::log(0.25));
  EXPECT_THROW(update(circuit, 1, Vector{0.1, 0.2, 0.3}, 3.0), InternalFailure);
}

TEST(Category, PairsALeafWithItsNegation) {
  auto log_prob = Category<LogProb>::make("a", Vector{0.2});
  ASSERT_EQ(log_prob.leafs.size(), 2u);
  EXPECT_EQ(log_prob.leafs[0].name, "a");
  EXPECT_EQ(log_prob.leafs[1].name, "-a");
  // The values are stored as logs, so they are compared after exp, within rounding.
  EXPECT_NEAR(std::exp((*log_prob.leafs[0].value)[0]), 0.2, 1e-15);
  EXPECT_NEAR(std::exp((*log_prob.leafs[1].value)[0]), 0.8, 1e-15);
  EXPECT_EQ(log_prob.leafs[0].index, 0u);
  EXPECT_EQ(log_prob.leafs[1].index, 1u);
  EXPECT_EQ(log_prob.leafs[0].frequency, 0.0);

  // The negation holds 1 - value as a reader stores it: both 1 in Boolean, where 0.2 and
  // 0.8 are both possible (the complement of the encoded 1 was 0: "not a" could never hold).
  auto boolean = Category<Boolean>::make("a", Vector{0.2});
  EXPECT_EQ(*boolean.leafs[0].value, Vector{1.0});
  EXPECT_EQ(*boolean.leafs[1].value, Vector{1.0});
  EXPECT_EQ(*Category<Boolean>::make("a", Vector{1.0}).leafs[1].value, Vector{0.0});
  auto fuzzy = Category<Fuzzy>::make("a", Vector{1.3});
  EXPECT_EQ((*fuzzy.leafs[0].value)[0], 1.3);
  // 1 - 1.3 is kept without clamping; it is not exactly -0.3 in doubles, hence the tolerance.
  EXPECT_NEAR((*fuzzy.leafs[1].value)[0], -0.3, 1e-15);
}

}  // namespace
}  // namespace fenlo
