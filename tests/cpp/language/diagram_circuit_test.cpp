#include "language/diagram_circuit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/leaf.hpp"
#include "language/asp.hpp"
#include "language/ground_program.hpp"

namespace fenlo {
namespace {

using Strings = std::vector<std::string>;
using Leaves = std::map<std::string, double, std::less<>>;

// The semirings' sums and products on plain values, for the reference.
template <Semiring S>
struct Plain;
template <>
struct Plain<LogProb> {
  static double add(double a, double b) { return a + b; }
  static double multiply(double a, double b) { return a * b; }
  static constexpr double zero = 0;
};
template <>
struct Plain<MaxProduct> {
  static double add(double a, double b) { return std::max(a, b); }
  static double multiply(double a, double b) { return a * b; }
  static constexpr double zero = 0;
};
template <>
struct Plain<Fuzzy> {
  static double add(double a, double b) { return std::max(a, b); }
  static double multiply(double a, double b) { return std::min(a, b); }
  static constexpr double zero = 0;
};

// Over the stable models of `program` in which `target` holds, the semiring sum of the
// products of the leaves of their literals.
template <Semiring S>
double enumerated_value(const std::string& program, const std::string& target, const Leaves& leaves) {
  const Result<Dnf> models = solve(program + "\n:- not " + target + ".\n", std::nullopt);
  EXPECT_TRUE(models.ok()) << models.error().message;
  if (!models) return NAN;
  double sum = Plain<S>::zero;
  for (const Strings& term : models.value().texts()) {
    double product = 1;
    for (const std::string& text : term)
      if (auto it = leaves.find(text); it != leaves.end()) product = Plain<S>::multiply(product, it->second);
    sum = Plain<S>::add(sum, product);
  }
  return sum;
}

struct Case {
  const char* name;
  std::string program;
  Strings targets;
  Strings leaves;  // literal texts
  std::vector<Strings> groups = {};
};

const Case kCases[] = {
    // b is in no rule: every path skips it, and the smoothing counts both of its sides.
    {"a variable no path tests", "{a}. {b}. {c}. t :- a. t :- c.", {"t"}, {"a", "-a", "b", "-b", "c", "-c"}},
    {"an exactly-one group", "1 {x; y; z} 1. {a}. t :- x. t :- y, a. u :- not a.", {"t", "u"},
     {"x", "y", "z", "a", "-a"}, {{"x", "y", "z"}}},
    {"a derived atom with leaves", "{a}. {b}. d :- a. d :- b. t :- d. u :- b, not d.", {"t", "u"},
     {"a", "-a", "b", "-b", "d", "-d"}},
    {"a derived atom true in every model", "{a}. {b}. d :- a. d :- not a. t :- d, b.", {"t"},
     {"a", "-a", "b", "-b", "d", "-d"}},
    {"facts and a choice without leaves", "f. {a}. {e}. t :- a, f.", {"t"}, {"a", "-a", "f"}},
    {"targets sharing nodes", "{a}. {b}. {c}. {e}. t :- a, b, c. u :- e, b, c. v :- a. v :- e.", {"t", "u", "v"},
     {"a", "-a", "b", "-b", "c", "-c", "e", "-e"}},
    {"targets with no model", "{a}. t :- a. :- a.", {"t", "nowhere"}, {"a", "-a"}},
};

// Values in (0.1, 0.9) that do not add up to one for an atom's two literals, so that a
// variable summed over both its values (or not) shows in every semiring.
// The complement "-x" of a leaf text "x", or "x" of "-x".
std::string complement_of(const std::string& text) { return text.starts_with("-") ? text.substr(1) : "-" + text; }

// Random leaf values; `complementary`: a leaf and its complement sum to one, as the readers
// and the parameter fitting keep them (in a semiring where a pair sums to one, a target does
// not read the pairs of choices it does not depend on).
Leaves values_of(const Strings& texts, unsigned seed, bool complementary = false) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(0.1, 0.9);
  Leaves leaves;
  for (const std::string& text : texts) leaves[text] = value(random);
  if (complementary)
    for (auto& [text, v] : leaves)
      if (auto partner = leaves.find(complement_of(text)); partner != leaves.end() && text.starts_with("-"))
        v = 1.0 - partner->second;
  return leaves;
}

Diagram build(const Case& c) {
  Result<GroundProgram> ground = ground_program(c.program, nullptr);
  EXPECT_TRUE(ground.ok()) << ground.error().message;
  DiagramInput input;
  input.program = &ground.value();
  input.target_atoms = c.targets;
  input.groups = c.groups;
  input.conditional_negation = [](const DnfAtom&) { return false; };
  input.has_leaf = [&](std::string_view text) {
    return std::find(c.leaves.begin(), c.leaves.end(), text) != c.leaves.end();
  };
  Result<Diagram> built = build_diagram(input);
  EXPECT_TRUE(built.ok()) << built.error().message;
  return std::move(built).value();
}

template <Semiring S>
struct Emitted {
  explicit Emitted(const Case& c, const Leaves& values) : diagram(build(c)), circuit(1) {
    for (const auto& [text, value] : values) leaf_index[text] = circuit.add_leaf(View(&value, 1), text, 0.0);
    for (const std::string& target : c.targets) topics.push_back("/" + target);
    emit_diagram(circuit, diagram, leaf_index, topics);
    circuit.update_dependencies();
  }

  Diagram diagram;
  ReactiveCircuit<S> circuit;
  std::unordered_map<std::string, std::uint32_t> leaf_index;
  Strings topics;
};

template <class S>
class EmitDiagram : public ::testing::Test {};
using Semirings = ::testing::Types<LogProb, MaxProduct, Fuzzy>;
TYPED_TEST_SUITE(EmitDiagram, Semirings);

// Every target evaluates to its value over the stable models, at first and after each leaf
// changes on its own (an update re-evaluates what reads the leaf, smoothing included).
TYPED_TEST(EmitDiagram, TargetsEvaluateToTheirStableModels) {
  using S = TypeParam;
  unsigned seed = 11;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Leaves values = values_of(c.leaves, seed++, S::pair_sums_to_one);
    Emitted<S> e(c, values);
    auto expect_values = [&](const TargetValues& got) {
      for (std::size_t i = 0; i < c.targets.size(); ++i) {
        ASSERT_TRUE(got.contains(e.topics[i])) << e.topics[i];
        ASSERT_EQ(got.at(e.topics[i]).size(), 1u);
        EXPECT_NEAR(got.at(e.topics[i])[0], enumerated_value<S>(c.program, c.targets[i], values), 1e-12) << e.topics[i];
      }
    };
    expect_values(e.circuit.full_update());
    for (auto& [text, value] : values) {
      SCOPED_TRACE("after a change of " + text);
      value *= 0.5;
      update(e.circuit, e.leaf_index.at(text), View(&value, 1), 1.0);
      if (auto partner = values.find(complement_of(text)); S::pair_sums_to_one && partner != values.end()) {
        partner->second = 1.0 - value;
        update(e.circuit, e.leaf_index.at(partner->first), View(&partner->second, 1), 1.0);
      }
      (void)e.circuit.update();
      expect_values(e.circuit.values());
    }
  }
}

// Each diagram node becomes one circuit node (in the order the manager lists them, before
// any other) with a product per branch that can reach true, one per member for an exactly-
// one group; no product reads more than one child.
TEST(EmitDiagramNodes, OneNodePerDiagramNodeWithAProductPerBranch) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Emitted<LogProb> e(c, values_of(c.leaves, 1));
    const Diagram& d = e.diagram;
    const BddManager& m = *d.manager;
    std::vector<std::uint32_t> interior(d.variables.size(), 0), group_last(d.variables.size(), 0);
    for (const std::vector<std::uint32_t>& group : d.groups) {
      for (std::size_t i = 1; i < group.size(); ++i) interior[group[i]] = 1;
      group_last[group.front()] = group.back();
    }
    std::uint32_t node = 0;
    for (BddNode n : m.reachable(d.roots)) {
      if (m.is_terminal(n) || interior[m.var_of(n)]) continue;
      const std::uint32_t level = m.var_of(n);
      std::size_t branches = 0;
      if (group_last[level] == 0) {
        branches = (m.high(n) != kBddFalse) + (m.low(n) != kBddFalse);
      } else {
        for (std::uint32_t member = level; member <= group_last[level]; ++member) {
          BddNode at = n;
          for (std::uint32_t q = level; q <= group_last[level] && at != kBddFalse; ++q)
            at = q == member ? m.high(at) : m.low(at);
          branches += at != kBddFalse;
        }
      }
      ASSERT_TRUE(e.circuit.structure.contains_node(node));
      EXPECT_EQ(e.circuit.structure.node(node).minterms.size(), branches) << "diagram node " << n;
      ++node;
    }
    for (std::uint32_t index : e.circuit.structure.node_indices()) {
      const AlgebraicCircuit& formula = e.circuit.structure.node(index);
      for (const Minterm& product : formula.minterms) {
        EXPECT_LE(std::count_if(product.begin(), product.end(),
                                [&](std::size_t column) { return !formula.columns[column].is_leaf(); }),
                  1)
            << "node " << index;
      }
    }
  }
}

}  // namespace
}  // namespace fenlo
