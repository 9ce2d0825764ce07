#include "language/diagram_circuit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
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
  std::vector<std::pair<std::string, std::string>> free_pairs = {};
  std::set<std::string> conditional = {};  // choice atoms whose false literal counts where the choice is possible
  std::set<std::string> free = {};         // choice atoms free where the choice is impossible
};

const Case kCases[] = {
    {"negation and several targets", "{a}. {b}. {c}. t :- a. t :- b, not c. u :- not a, not b.", {"t", "u"},
     {"a", "-a", "b", "-b", "c", "-c"}},
    {"an exactly-one group", "1 {x; y; z} 1. {a}. t :- x. t :- y, a. u :- not a.", {"t", "u"},
     {"x", "y", "z", "a", "-a"}, {{"x", "y", "z"}}},
    {"two groups and a choice", "1 {x; y; z} 1. 1 {lo; mid; hi; top} 1. {a}. t :- x, lo. t :- y, hi, a. t :- z, not a. u :- mid.",
     {"t", "u"}, {"x", "y", "z", "lo", "mid", "hi", "top", "a", "-a"}, {{"x", "y", "z"}, {"lo", "mid", "hi", "top"}}},
    {"a derived atom with leaves", "{a}. {b}. d :- a. d :- b. t :- d. u :- b, not d.", {"t", "u"},
     {"a", "-a", "b", "-b", "d", "-d"}},
    {"a derived atom true in every model", "{a}. {b}. d :- a. d :- not a. t :- d, b.", {"t"},
     {"a", "-a", "b", "-b", "d", "-d"}},
    {"facts and a choice without leaves", "f. {a}. {e}. t :- a, f.", {"t"}, {"a", "-a", "f"}},
    {"positive recursion", "{a}. {b}. {c}. p :- a. p :- q, b. q :- p, c. q :- c, not a. t :- q. u :- p.", {"t", "u"},
     {"a", "-a", "b", "-b", "c", "-c"}},
    {"integrity constraints", "{a}. {b}. {c}. :- a, b. :- not a, not b, not c. t :- a. t :- c. u :- b, not c.",
     {"t", "u"}, {"a", "-a", "b", "-b", "c", "-c"}},
    {"a choice whose false side counts where it can be made", "{a}. {b}. {c} :- a. t :- c. t :- not c, b.", {"t"},
     {"a", "-a", "b", "-b", "c", "-c"}, {}, {}, {"c"}},
    {"a choice that can always be made, counted once", "{c}. {a}. t :- c. t :- a.", {"t"}, {"a", "-a", "c", "-c"},
     {}, {}, {"c"}},
    {"a free choice", "{a}. {c} :- a. t :- c. u :- not a.", {"t", "u"}, {"a", "-a", "c", "-c"}, {}, {}, {}, {"c"}},
    {"free pairs", "{a}. t :- a.", {"t"}, {"a", "-a", "s", "-s", "r", "-r"}, {}, {{"s", "-s"}, {"r", "-r"}}},
    {"targets with no model or every model", "{a}. f. t :- a. :- a. v :- f.", {"t", "nowhere", "v"}, {"a", "-a", "f"}},
    // b is in no rule: every path skips it, and the smoothing counts both of its sides.
    {"a variable no path tests", "{a}. {b}. {c}. t :- a. t :- c.", {"t"}, {"a", "-a", "b", "-b", "c", "-c"}},
    {"targets sharing nodes", "{a}. {b}. {c}. {e}. t :- a, b, c. u :- e, b, c. v :- a. v :- e.", {"t", "u", "v"},
     {"a", "-a", "b", "-b", "c", "-c", "e", "-e"}},
    {"many sources", "{s0; s1; s2; s3; s4; s5; s6; s7; s8}. t :- s0. t :- s3. t :- s8, not s4. u :- s1, s2. u :- s5, not s7.",
     {"t", "u"}, {"s0", "-s0", "s1", "-s1", "s2", "-s2", "s3", "-s3", "s4", "-s4", "s5", "-s5", "s6", "-s6", "s7", "-s7",
                  "s8", "-s8"}},
};

// The complement "-x" of a leaf text "x", or "x" of "-x".
std::string complement_of(const std::string& text) { return text.starts_with("-") ? text.substr(1) : "-" + text; }

Diagram build(const Case& c, VtreeKind vtree) {
  Result<GroundProgram> ground = ground_program(c.program, nullptr);
  EXPECT_TRUE(ground.ok()) << ground.error().message;
  DiagramInput input;
  input.program = &ground.value();
  input.target_atoms = c.targets;
  input.groups = c.groups;
  input.free_pairs = c.free_pairs;
  input.conditional_negation = [&](const DnfAtom& atom) { return c.conditional.contains(atom.text); };
  input.free_choice = [&](const DnfAtom& atom) { return c.free.contains(atom.text); };
  input.has_leaf = [&](std::string_view text) {
    return std::find(c.leaves.begin(), c.leaves.end(), text) != c.leaves.end();
  };
  input.vtree = vtree;
  Result<Diagram> built = build_diagram(input);
  EXPECT_TRUE(built.ok()) << built.error().message;
  return std::move(built).value();
}

template <Semiring S>
constexpr std::size_t value_size() {
  if constexpr (std::is_same_v<S, ProbGradient>) return 1;
  if constexpr (std::is_same_v<S, CriticalExplanation>) return 4;
  return 2;
}

// One case emitted over the vtree of the given kind, every leaf 0.5, in the order of c.leaves.
template <Semiring S>
struct Emitted {
  Emitted(const Case& c, VtreeKind vtree) : diagram(build(c, vtree)), circuit(value_size<S>()) {
    circuit.update_threshold = 0.0;  // every write reaches the targets, however small
    for (const std::string& text : c.leaves) {
      const double half = 0.5;
      leaf_index[text] = circuit.add_leaf(View(&half, 1), text, 0.0);
    }
    for (const std::string& target : c.targets) topics.push_back("/" + target);
    CircuitPlan plan;
    EXPECT_TRUE(plan_diagram(plan, diagram, leaf_index, topics, S::pair_sums_to_one));
    EXPECT_TRUE(build_from_plan(circuit, plan));
    circuit.update_dependencies();
  }

  Diagram diagram;
  ReactiveCircuit<S> circuit;
  std::unordered_map<std::string, std::uint32_t> leaf_index;
  Strings topics;
};

// Writes a leaf and, where a pair sums to one, its complement as the readers do (a target
// leaves the pairs it does not depend on out of its cone).
template <Semiring S>
void write(const Case& c, Emitted<S>& e, const std::string& text, double value, double time) {
  update(e.circuit, e.leaf_index.at(text), View(&value, 1), time);
  const std::string partner = complement_of(text);
  if (S::pair_sums_to_one && std::find(c.leaves.begin(), c.leaves.end(), partner) != c.leaves.end()) {
    const double complement = 1.0 - value;
    update(e.circuit, e.leaf_index.at(partner), View(&complement, 1), time);
  }
}

// Exact where the semiring only picks among the values (Boolean, Fuzzy); 1e-12 otherwise. An
// explanation's tag (the third block of CriticalExplanation) may differ where maxima tie.
template <Semiring S>
void expect_same(const TargetValues& expected_values, const TargetValues& got_values, const Strings& topics) {
  for (const std::string& topic : topics) {
    ASSERT_TRUE(expected_values.contains(topic) && got_values.contains(topic)) << topic;
    const Vector& expected = expected_values.at(topic);
    const Vector& got = got_values.at(topic);
    ASSERT_EQ(expected.size(), got.size()) << topic;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (std::is_same_v<S, CriticalExplanation> && k / (expected.size() / 4) == 2) continue;
      if constexpr (std::is_same_v<S, Boolean> || std::is_same_v<S, Fuzzy>) {
        EXPECT_EQ(got[k], expected[k]) << topic << " slot " << k;
      } else if (std::isinf(expected[k])) {
        EXPECT_EQ(got[k], expected[k]) << topic << " slot " << k;
      } else {
        EXPECT_NEAR(got[k], expected[k], 1e-12 * std::max(1.0, std::abs(expected[k]))) << topic << " slot " << k;
      }
    }
  }
}

// The cases whose meaning is the stable models' alone (no conditional or free choices, no
// free pairs), for comparison with enumeration.
bool plain_case(const Case& c) { return c.conditional.empty() && c.free.empty() && c.free_pairs.empty(); }

template <class S>
class EmitDiagram : public ::testing::Test {};
using PlainSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy>;
TYPED_TEST_SUITE(EmitDiagram, PlainSemirings);

// Every target evaluates to its value over the stable models, over either vtree, at first
// and after each leaf changes (an update re-evaluates what reads the leaf, smoothing
// included).
TYPED_TEST(EmitDiagram, TargetsEvaluateToTheirStableModels) {
  using S = TypeParam;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> uniform(0.1, 0.9);
  for (const Case& c : kCases) {
    if (!plain_case(c)) continue;
    for (VtreeKind vtree : {VtreeKind::RightLinear, VtreeKind::Balanced, VtreeKind::MinFill}) {
      SCOPED_TRACE(std::string(c.name) + ", vtree " + std::to_string(int(vtree)));
      Emitted<S> e(c, vtree);
      Leaves values;
      auto set = [&](const std::string& text, double value) {
        write(c, e, text, value, 1.0);
        values[text] = value;
        if (S::pair_sums_to_one && values.contains(complement_of(text))) values[complement_of(text)] = 1.0 - value;
      };
      for (const std::string& text : c.leaves) {
        values[text] = 0.5;
        set(text, uniform(random));
      }
      auto expect_values = [&](const TargetValues& got) {
        for (std::size_t i = 0; i < c.targets.size(); ++i) {
          ASSERT_TRUE(got.contains(e.topics[i])) << e.topics[i];
          EXPECT_NEAR(got.at(e.topics[i])[0], enumerated_value<S>(c.program, c.targets[i], values), 1e-12)
              << e.topics[i];
        }
      };
      expect_values(e.circuit.full_update());
      for (const std::string& text : c.leaves) {
        SCOPED_TRACE("after a change of " + text);
        set(text, uniform(random));
        (void)e.circuit.update();
        expect_values(e.circuit.values());
      }
    }
  }
}

template <class S>
class EmitDiagramAcrossVtrees : public ::testing::Test {};
using Semirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(EmitDiagramAcrossVtrees, Semirings);

// The circuits over the two vtrees give every target the same value, in every semiring and
// with the choices' special cases: with random leaf values (0, 1 and in between), then after
// each leaf changes on its own, which re-evaluates only what reads it.
TYPED_TEST(EmitDiagramAcrossVtrees, TargetsAgree) {
  using S = TypeParam;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(0.05, 0.95);
  auto draw = [&] {
    const int kind = int(random() % 4);
    return kind == 0 ? 0.0 : kind == 1 ? 1.0 : uniform(random);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Emitted<S> linear(c, VtreeKind::RightLinear);
    Emitted<S> balanced(c, VtreeKind::Balanced);
    for (const std::string& text : c.leaves) {
      const double value = draw();
      write(c, linear, text, value, 1.0);
      write(c, balanced, text, value, 1.0);
    }
    expect_same<S>(linear.circuit.full_update(), balanced.circuit.full_update(), linear.topics);
    for (const std::string& text : c.leaves) {
      SCOPED_TRACE("after a change of " + text);
      const double value = uniform(random);
      write(c, linear, text, value, 2.0);
      write(c, balanced, text, value, 2.0);
      (void)linear.circuit.update();
      (void)balanced.circuit.update();
      expect_same<S>(linear.circuit.values(), balanced.circuit.values(), linear.topics);
    }
  }
}

// The most edges on a path from the node of `root` down to any node.
template <Semiring S>
std::size_t depth_below(const ReactiveCircuit<S>& circuit, std::uint32_t root) {
  std::unordered_map<std::uint32_t, std::size_t> depth;
  std::vector<std::uint32_t> order;  // children before parents
  std::vector<std::pair<std::uint32_t, bool>> stack{{root, false}};
  std::set<std::uint32_t> seen;
  while (!stack.empty()) {
    const auto [n, done] = stack.back();
    stack.pop_back();
    if (done) {
      order.push_back(n);
      continue;
    }
    if (!seen.insert(n).second) continue;
    stack.push_back({n, true});
    for (std::uint32_t e : circuit.structure.outgoing(n)) stack.push_back({circuit.structure.target(e), false});
  }
  for (std::uint32_t n : order) {
    std::size_t d = 0;
    for (std::uint32_t e : circuit.structure.outgoing(n)) d = std::max(d, depth.at(circuit.structure.target(e)) + 1);
    depth[n] = d;
  }
  return depth.at(root);
}

// "Any of n" sources: the ordered BDD is a chain as long as the order, the SDD over the
// balanced vtree stays within a few levels per halving.
TEST(EmitDiagramShape, AnyOfManySourcesIsShallowOverTheBalancedVtree) {
  constexpr int n = 256;
  Case c{"any of n", "", {"t"}, {}};
  for (int i = 0; i < n; ++i) {
    const std::string s = "s" + std::to_string(i);
    c.program += "{" + s + "}. t :- " + s + ". ";
    c.leaves.push_back(s);
    c.leaves.push_back("-" + s);
  }
  Emitted<LogProb> linear(c, VtreeKind::RightLinear);
  Emitted<LogProb> balanced(c, VtreeKind::Balanced);
  EXPECT_GE(depth_below(linear.circuit, linear.circuit.targets.at("/t")), std::size_t(n) - 1);
  EXPECT_LE(depth_below(balanced.circuit, balanced.circuit.targets.at("/t")), std::size_t(4 * 8));  // 4 log2 n
  // Same value: 1 - 0.5^n in probability, for leaves of 0.5.
  expect_same<LogProb>(linear.circuit.full_update(), balanced.circuit.full_update(), linear.topics);
}

}  // namespace
}  // namespace fenlo
