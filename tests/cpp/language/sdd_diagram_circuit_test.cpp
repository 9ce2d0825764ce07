#include "language/sdd_diagram_circuit.hpp"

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
#include "language/diagram_circuit.hpp"
#include "language/ground_program.hpp"

namespace fenlo {
namespace {

using Strings = std::vector<std::string>;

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
    {"many sources", "{s0; s1; s2; s3; s4; s5; s6; s7; s8}. t :- s0. t :- s3. t :- s8, not s4. u :- s1, s2. u :- s5, not s7.",
     {"t", "u"}, {"s0", "-s0", "s1", "-s1", "s2", "-s2", "s3", "-s3", "s4", "-s4", "s5", "-s5", "s6", "-s6", "s7", "-s7",
                  "s8", "-s8"}},
};

Diagram build(const Case& c) {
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

// One case emitted from its ordered BDDs (balanced false) or from its SDDs over the balanced
// vtree, with the leaves in the order of c.leaves.
template <Semiring S>
struct Emitted {
  Emitted(const Case& c, bool balanced) : diagram(build(c)), circuit(value_size<S>()) {
    for (const std::string& text : c.leaves) {
      const double half = 0.5;
      leaf_index[text] = circuit.add_leaf(View(&half, 1), text, 0.0);
    }
    for (const std::string& target : c.targets) topics.push_back("/" + target);
    if (balanced) {
      sdd = diagram_to_sdd(diagram, VtreeKind::Balanced, {});
      EXPECT_TRUE(emit_sdd_diagram(circuit, diagram, sdd, leaf_index, topics));
    } else {
      EXPECT_TRUE(emit_diagram(circuit, diagram, leaf_index, topics));
    }
    circuit.update_dependencies();
  }

  Diagram diagram;
  SddDiagram sdd;
  ReactiveCircuit<S> circuit;
  std::unordered_map<std::string, std::uint32_t> leaf_index;
  Strings topics;
};

// Exact where the semiring only picks among the values (Boolean, Fuzzy); 1e-12 otherwise. An
// explanation's tag (the third block of CriticalExplanation) may differ where maxima tie.
template <Semiring S>
void expect_same(const TargetValues& bdd, const TargetValues& sdd, const Strings& topics) {
  for (const std::string& topic : topics) {
    ASSERT_TRUE(bdd.contains(topic) && sdd.contains(topic)) << topic;
    const Vector& expected = bdd.at(topic);
    const Vector& got = sdd.at(topic);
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

template <class S>
class EmitSddDiagram : public ::testing::Test {};
using Semirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(EmitSddDiagram, Semirings);

// The SDDs' circuit gives every target the value of the BDDs' circuit: with random leaf
// values (0, 1 and in between), then after each leaf changes on its own, which re-evaluates
// only what reads it (the smoothing nodes included).
TYPED_TEST(EmitSddDiagram, TargetsEqualTheOrderedDiagrams) {
  using S = TypeParam;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(0.05, 0.95);
  auto draw = [&] {
    const int kind = int(random() % 4);
    return kind == 0 ? 0.0 : kind == 1 ? 1.0 : uniform(random);
  };
  // Where a pair sums to one, the two shapes leave different pairs out of a target's cone:
  // a leaf and its complement are written together, as the readers write them.
  auto write = [](const Case& c, Emitted<S>& e, const std::string& text, double value, double time) {
    update(e.circuit, e.leaf_index.at(text), View(&value, 1), time);
    const std::string partner = text.starts_with("-") ? text.substr(1) : "-" + text;
    if (S::pair_sums_to_one && std::find(c.leaves.begin(), c.leaves.end(), partner) != c.leaves.end()) {
      const double complement = 1.0 - value;
      update(e.circuit, e.leaf_index.at(partner), View(&complement, 1), time);
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Emitted<S> bdd(c, false);
    Emitted<S> sdd(c, true);
    for (const std::string& text : c.leaves) {
      const double value = draw();
      write(c, bdd, text, value, 1.0);
      write(c, sdd, text, value, 1.0);
    }
    expect_same<S>(bdd.circuit.full_update(), sdd.circuit.full_update(), bdd.topics);
    for (const std::string& text : c.leaves) {
      SCOPED_TRACE("after a change of " + text);
      const double value = uniform(random);
      write(c, bdd, text, value, 2.0);
      write(c, sdd, text, value, 2.0);
      (void)bdd.circuit.update();
      (void)sdd.circuit.update();
      expect_same<S>(bdd.circuit.values(), sdd.circuit.values(), bdd.topics);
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
TEST(EmitSddDiagramShape, AnyOfManySourcesIsShallowOverTheBalancedVtree) {
  constexpr int n = 256;
  Case c{"any of n", "", {"t"}, {}};
  for (int i = 0; i < n; ++i) {
    const std::string s = "s" + std::to_string(i);
    c.program += "{" + s + "}. t :- " + s + ". ";
    c.leaves.push_back(s);
    c.leaves.push_back("-" + s);
  }
  Emitted<LogProb> bdd(c, false);
  Emitted<LogProb> sdd(c, true);
  EXPECT_GE(depth_below(bdd.circuit, bdd.circuit.targets.at("/t")), std::size_t(n) - 1);
  EXPECT_LE(depth_below(sdd.circuit, sdd.circuit.targets.at("/t")), std::size_t(4 * 8));  // 4 log2 n
  // Same value: 1 - 0.5^n in probability, for leaves of 0.5.
  expect_same<LogProb>(bdd.circuit.full_update(), sdd.circuit.full_update(), bdd.topics);
}

}  // namespace
}  // namespace fenlo
