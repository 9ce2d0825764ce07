#include "language/diagram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "language/asp.hpp"
#include "language/ground_program.hpp"

namespace fenlo {
namespace {

using Strings = std::vector<std::string>;
// Leaf literal texts with their values.
using Leaves = std::map<std::string, double, std::less<>>;

// The leaves of atoms: both literals of each, with values in (0.1, 0.9) that do not add up to
// one, so that a variable summed over where it should not be (or the reverse) shows.
Leaves leaves_of(const Strings& atoms, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(0.1, 0.9);
  Leaves leaves;
  for (const std::string& atom : atoms) {
    leaves[atom] = value(random);
    leaves["-" + atom] = value(random);
  }
  return leaves;
}

Leaves unit(const Leaves& leaves) {
  Leaves ones = leaves;
  for (auto& [text, value] : ones) value = 1.0;
  return ones;
}

struct Inputs {
  Strings targets;
  std::vector<Strings> groups;
  Leaves leaves;
  std::set<std::string> conditional;  // choice atoms whose false literal is conditional
  BddLimits limits;
  std::set<std::string> free;  // choice atoms free where their choice cannot be made
  std::vector<std::pair<std::string, std::string>> free_pairs;
};

Result<Diagram> build(std::string_view program, const Inputs& inputs) {
  Result<GroundProgram> ground = ground_program(program, nullptr);
  if (!ground) return ground.error();
  DiagramInput input;
  input.program = &ground.value();
  input.target_atoms = inputs.targets;
  input.groups = inputs.groups;
  input.conditional_negation = [&](const DnfAtom& atom) { return inputs.conditional.contains(atom.text); };
  input.free_choice = [&](const DnfAtom& atom) { return inputs.free.contains(atom.text); };
  input.free_pairs = inputs.free_pairs;
  input.has_leaf = [&](std::string_view text) { return inputs.leaves.contains(text); };
  input.limits = inputs.limits;
  return build_diagram(input);
}

double product(const Strings& texts, const Leaves& leaves) {
  double p = 1;
  for (const std::string& text : texts) {
    auto it = leaves.find(text);
    if (it == leaves.end()) {
      ADD_FAILURE() << "'" << text << "' is no leaf";
      continue;
    }
    p *= it->second;
  }
  return p;
}

std::string joined(const Strings& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

// The levels and the nodes of a diagram, for failure messages.
std::string describe(const Diagram& d) {
  std::string out;
  for (std::size_t level = 0; level < d.variables.size(); ++level) {
    const DiagramVariable& v = d.variables[level];
    out += "level " + std::to_string(level) + (v.auxiliary ? " (auxiliary)" : "") + ": [" + joined(v.when_true) +
           "] / [" + joined(v.when_false) + "]\n";
  }
  const BddManager& m = *d.manager;
  for (BddNode n : m.reachable(d.roots)) {
    if (m.is_terminal(n)) continue;
    out += "node " + std::to_string(n) + ": level " + std::to_string(m.var_of(n)) + " ? " + std::to_string(m.high(n)) +
           " : " + std::to_string(m.low(n)) + "\n";
  }
  for (BddNode root : d.roots) out += "root " + std::to_string(root) + "\n";
  return out + "constants [" + joined(d.constant_literals) + "]\n";
}

// A target's value as the diagram defines it: over the paths of its diagram to true, the
// product of the leaves of each decision, a skipped choice variable counting as the sum of
// its two sides; times the constant literals.
double diagram_value(const Diagram& d, std::size_t target, const Leaves& leaves) {
  const BddManager& m = *d.manager;
  const auto levels = std::uint32_t(d.variables.size());
  std::unordered_map<BddNode, double> memo;
  std::function<double(BddNode)> node;
  auto enter = [&](std::uint32_t level, BddNode n) {
    if (n == kBddFalse) return 0.0;
    const std::uint32_t end = m.is_terminal(n) ? levels : m.var_of(n);
    double factor = 1;
    for (std::uint32_t skipped = level; skipped < end; ++skipped) {
      const DiagramVariable& v = d.variables[skipped];
      if (v.auxiliary) {
        EXPECT_TRUE(v.when_true.empty() && v.when_false.empty()) << "a path skips the auxiliary level " << skipped;
        continue;
      }
      factor *= product(v.when_true, leaves) + product(v.when_false, leaves);
    }
    return factor * node(n);
  };
  node = [&](BddNode n) -> double {
    if (m.is_terminal(n)) return n == kBddTrue ? 1 : 0;
    if (auto it = memo.find(n); it != memo.end()) return it->second;
    const DiagramVariable& v = d.variables[m.var_of(n)];
    const double value = product(v.when_true, leaves) * enter(m.var_of(n) + 1, m.high(n)) +
                         product(v.when_false, leaves) * enter(m.var_of(n) + 1, m.low(n));
    return memo[n] = value;
  };
  return product(d.constant_literals, leaves) * enter(0, d.roots.at(target));
}

// The same by enumeration: over the explanations in which `target` holds, the product of
// their leaves; stable models that name the same leaves are one explanation.
double enumerated_value(std::string_view program, const std::string& target, const Leaves& leaves) {
  const Result<Dnf> models = solve(std::string(program) + "\n:- not " + target + ".\n", std::nullopt);
  EXPECT_TRUE(models.ok()) << models.error().message;
  if (!models) return NAN;
  std::set<Strings> explanations;
  for (const Strings& term : models.value().texts()) {
    Strings named;
    for (const std::string& text : term)
      if (leaves.contains(text)) named.push_back(text);
    std::sort(named.begin(), named.end());
    explanations.insert(named);
  }
  double sum = 0;
  for (const Strings& named : explanations) sum += product(named, leaves);
  return sum;
}

// Each target's diagram, weighted by the leaves, against enumerating the stable models: by
// count (every leaf 1) and by value (random leaves).
TEST(BuildDiagram, TargetsMatchTheirStableModels) {
  struct Case {
    const char* name;
    const char* program;
    Strings targets;
    std::vector<double> models;  // by target
    Strings leaf_atoms;
    std::vector<Strings> groups = {};
    std::size_t auxiliary = 0;  // levels for derived atoms with leaves
  };
  const Case cases[] = {
      {"disjunction", "{a}. {b}. t :- a. t :- b.", {"t"}, {3}, {"a", "b"}},
      {"conjunction beside a free choice", "{a}. {b}. {c}. t :- a, b.", {"t"}, {2}, {"a", "b", "c"}},
      {"negation", "{a}. {b}. d :- a. t :- b, not d.", {"t"}, {1}, {"a", "b"}},
      {"positive loop", "{a}. {b}. p :- q. q :- p. p :- a. q :- b. t :- p.", {"t"}, {3}, {"a", "b"}},
      {"unfounded loop under negation", "{a}. p :- q. q :- p. p :- a. t :- not p.", {"t"}, {1}, {"a"}},
      {"reachability around a cycle",
       "{s}. {e12}. {e23}. {e31}. r1 :- s. r2 :- r1, e12. r3 :- r2, e23. r1 :- r3, e31. t :- r3.",
       {"t"}, {2}, {"s", "e12", "e23", "e31"}},
      {"integrity constraint", "{a}. {b}. :- a, b. t :- a.", {"t"}, {1}, {"a", "b"}},
      {"weight rule", "{a}. {b}. {c}. t :- 2 {a; b; c}.", {"t"}, {4}, {"a", "b", "c"}},
      {"exactly-one group", "1 {x; y; z} 1. {a}. t :- x. t :- y, a.", {"t"}, {3}, {"x", "y", "z", "a"},
       {{"x", "y", "z"}}},
      {"derived atom with leaves", "{a}. {b}. d :- a. d :- b. t :- d.", {"t"}, {3}, {"a", "b", "d"}, {}, 1},
      {"derived atom with leaves under negation", "{a}. {b}. d :- a. t :- not d.", {"t"}, {2}, {"a", "b", "d"}, {}, 1},
      {"derived atom with leaves in every model", "{a}. {b}. d :- a. d :- not a. t :- d, b.", {"t"}, {2},
       {"a", "b", "d"}, {}, 1},
      {"fact with leaves", "f. {a}. t :- a, f.", {"t"}, {1}, {"a", "f"}},
      {"target that is a fact", "t. {a}.", {"t"}, {2}, {"a"}},
      {"choice under a condition", "{a}. {b} :- a. t :- not b.", {"t"}, {2}, {"a", "b"}},
      {"two targets sharing choices", "{a}. {b}. t :- a. u :- not a, b.", {"t", "u"}, {2, 1}, {"a", "b"}},
      // Two stable models where a holds, alike in every leaf: one explanation.
      {"even cycle through negation that nothing reads", "{a}. {b}. q :- not r. r :- not q, a. t :- b.", {"t"},
       {2}, {"a", "b"}},
      {"target in no rule", "{a}.", {"nowhere"}, {0}, {"a"}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs{c.targets, c.groups, leaves_of(c.leaf_atoms, seed++)};
    const Result<Diagram> built = build(c.program, inputs);
    ASSERT_TRUE(built.ok()) << built.error().message;
    const Diagram& d = built.value();
    SCOPED_TRACE(describe(d));
    ASSERT_EQ(d.roots.size(), c.targets.size());
    const auto auxiliary = [](const DiagramVariable& v) { return v.auxiliary; };
    EXPECT_EQ(std::count_if(d.variables.begin(), d.variables.end(), auxiliary), std::ptrdiff_t(c.auxiliary));
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      SCOPED_TRACE(c.targets[i]);
      EXPECT_EQ(enumerated_value(c.program, c.targets[i], unit(inputs.leaves)), c.models[i]);
      EXPECT_EQ(diagram_value(d, i, unit(inputs.leaves)), c.models[i]);
      const double expected = enumerated_value(c.program, c.targets[i], inputs.leaves);
      EXPECT_NEAR(diagram_value(d, i, inputs.leaves), expected, 1e-12 * std::max(1.0, expected));
    }
  }
}

// A choice whose false literal is conditional contributes it only where the choice could
// have been made; a choice that can always be made keeps it as its own false side.
TEST(BuildDiagram, ConditionalNegationCountsOnlyWhereTheChoiceWasOpen) {
  struct Case {
    const char* program;
    // The value of t in terms of the leaves of s and c.
    std::function<double(const Leaves&)> expected;
  };
  const Case cases[] = {
      {"{s}. {c} :- s. t :- not c.", [](const Leaves& l) { return l.at("-s") + l.at("s") * l.at("-c"); }},
      {"{s}. {c} :- s. t :- c.", [](const Leaves& l) { return l.at("s") * l.at("c"); }},
      {"{s}. {c}. t :- not c.", [](const Leaves& l) { return (l.at("s") + l.at("-s")) * l.at("-c"); }},
      {"{s}. {c}. t :- c, s.", [](const Leaves& l) { return l.at("s") * l.at("c"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Inputs inputs{{"t"}, {}, leaves_of({"s", "c"}, 7), {"c"}};
    const Result<Diagram> built = build(c.program, inputs);
    ASSERT_TRUE(built.ok()) << built.error().message;
    SCOPED_TRACE(describe(built.value()));
    EXPECT_NEAR(diagram_value(built.value(), 0, inputs.leaves), c.expected(inputs.leaves), 1e-12);
  }
}

// The members of an exactly-one group get adjacent levels in the group's order, however the
// program mixes them with other atoms; a group with fewer than two choice atoms is none.
TEST(BuildDiagram, ExactlyOneGroupsAreContiguousInTheirOrder) {
  Inputs inputs{{"t"}, {{"z", "x", "nowhere", "y"}, {"a", "nowhere"}}, leaves_of({"x", "y", "z", "a", "b"}, 3)};
  const Result<Diagram> built = build("1 {x; y; z} 1. {a}. {b}. t :- x, a. t :- b, z. t :- y, not a.", inputs);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const Diagram& d = built.value();
  ASSERT_EQ(d.groups.size(), 1u);
  const std::vector<std::uint32_t>& levels = d.groups[0];
  ASSERT_EQ(levels.size(), 3u);
  Strings members;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(levels[i], levels[i - 1] + 1);
    }
    const DiagramVariable& v = d.variables.at(levels[i]);
    EXPECT_EQ(v.group, std::optional<std::size_t>(0));
    members.insert(members.end(), v.when_true.begin(), v.when_true.end());
  }
  EXPECT_EQ(members, (Strings{"z", "x", "y"}));
  for (const DiagramVariable& v : d.variables) {
    if (v.when_true == Strings{"a"}) {
      EXPECT_FALSE(v.group.has_value());
    }
  }
}

// What a diagram cannot represent exactly is refused, naming the atoms or the construct.
TEST(BuildDiagram, RefusesWhatChoicesDoNotFix) {
  struct Case {
    const char* program;
    const char* message;
    Strings atoms;
  };
  const Case cases[] = {
      {"{c}. a :- c, not a. t :- a.", "cycle through negation", {"a"}},
      {"p(1) :- not p(2). p(2) :- p(3). p(3) :- p(1). {s}. t :- s.", "cycle through negation",
       {"p(1)", "p(2)", "p(3)"}},
      {"{s}. a :- s, not b. b :- not a. t :- a.", "cycle through negation", {"a", "b"}},
      // Read by no target, but where the condition of a choice reads it.
      {"{s}. a :- s, not b. b :- not a. {c} :- a. t :- s.", "cycle through negation", {"a", "b"}},
      // Read by nothing, but odd: where s holds there is no stable model.
      {"{s}. p :- not p, s. t :- s.", "cycle through negation", {"p"}},
      {"{s}. a ; b :- s. t :- a.", "the diagram method cannot compile a disjunctive rule (head: a, b)", {}},
      {"{s}. t :- s. #minimize{1:s}.", "the diagram method cannot compile a program with a minimize statement", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Result<Diagram> built = build(c.program, Inputs{{"t"}, {}, leaves_of({"s", "c"}, 1)});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind, ErrorKind::Value);
    const std::string& message = built.error().message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (c.atoms.empty()) continue;
    // The atoms are listed after "involved: ", separated by ", ".
    const std::size_t listed = message.find("involved: ");
    ASSERT_NE(listed, std::string::npos) << message;
    std::set<std::string> named;
    for (std::size_t at = listed + 10; at < message.size();) {
      const std::size_t comma = std::min(message.find(", ", at), message.size());
      named.insert(message.substr(at, comma - at));
      at = comma + 2;
    }
    EXPECT_EQ(named, std::set<std::string>(c.atoms.begin(), c.atoms.end())) << message;
  }
}

// Pairs and choices that every explanation decides although the program does not: a free
// pair is a level of its own at the top, summed over by every path; a free choice takes
// both values where its condition fails, and its atom holds only where the choice is made.
TEST(BuildDiagram, FreePairsAndFreeChoicesAreDecidedEverywhere) {
  Inputs inputs{{"t"}, {}, leaves_of({"s", "c", "u"}, 5)};
  inputs.free = {"c"};
  inputs.free_pairs = {{"u", "-u"}};
  const Result<Diagram> built = build("{s}. {c} :- s. t :- not c.", inputs);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const Diagram& d = built.value();
  SCOPED_TRACE(describe(d));
  EXPECT_EQ(d.variables.at(0).when_true, Strings{"u"});
  EXPECT_EQ(d.variables.at(0).when_false, Strings{"-u"});
  const Leaves& l = inputs.leaves;
  const double expected = (l.at("u") + l.at("-u")) * (l.at("s") * l.at("-c") + l.at("-s") * (l.at("c") + l.at("-c")));
  EXPECT_NEAR(diagram_value(d, 0, l), expected, 1e-12);
}

std::string chain(std::size_t n) {
  std::string text = "{s(0)}.\n";
  for (std::size_t i = 0; i < n; ++i)
    text += "{c(" + std::to_string(i) + ")}. s(" + std::to_string(i + 1) + ") :- c(" + std::to_string(i) + "), s(" +
            std::to_string(i) + ").\n";
  return text;
}

// A chain of rules each adding one choice to the last, fed by the source s(0). The order
// finishes every atom after what it depends on, so the source is the first variable: a
// change to it re-evaluates one node of the circuit, not the chain. The price is the build:
// each link's diagram is made under the links before it, about n²/2 nodes in all (guarded
// here against anything worse).
TEST(BuildDiagram, ChainOfRulesKeepsItsSourceFirst) {
  constexpr std::size_t kRules = 1000;
  const std::string target = "s(" + std::to_string(kRules) + ")";
  Inputs inputs{{target}};
  inputs.leaves = {{"s(0)", 0.5}, {"-s(0)", 0.5}};
  const Result<Diagram> built = build(chain(kRules), inputs);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const Diagram& d = built.value();
  EXPECT_EQ(d.variables.size(), kRules + 1);
  EXPECT_EQ(d.variables.front().when_true, Strings{"s(0)"});
  EXPECT_LT(d.manager->node_count(), kRules * kRules);
  // The target holds exactly when every choice is made: one path, a node per variable.
  EXPECT_EQ(d.manager->reachable(d.roots).size(), kRules + 1 + 2);
}

// Node limits end the build by BddLimitExceeded.
TEST(BuildDiagram, NodeLimitPassesThrough) {
  Inputs inputs{{"s(200)"}};
  inputs.limits.max_nodes = 100;
  EXPECT_THROW((void)build(chain(200), inputs), BddLimitExceeded);
}

// Each p(i) is influenced by the next two around a ring: positive recursion through a band
// of rules, whose diagrams stay small only when the atoms each rule joins stay close.
TEST(BuildDiagram, RingOfMutualInfluenceStaysSmall) {
  constexpr int kPeople = 20;
  std::string text;
  for (int i = 0; i < kPeople; ++i) {
    const std::string n = std::to_string(i);
    text += "{s(" + n + ")}. p(" + n + ") :- s(" + n + ").\n";
  }
  for (int i = 0; i < kPeople; ++i) {
    for (int j : {(i + 1) % kPeople, (i + 2) % kPeople}) {
      const std::string edge = "c(" + std::to_string(i) + "," + std::to_string(j) + ")";
      text += "{" + edge + "}. p(" + std::to_string(i) + ") :- " + edge + ", p(" + std::to_string(j) + ").\n";
    }
  }
  const Result<Diagram> built = build(text, Inputs{{"p(0)"}});
  ASSERT_TRUE(built.ok()) << built.error().message;
  const Diagram& d = built.value();
  EXPECT_EQ(d.variables.size(), std::size_t(3 * kPeople));
  // About 600 nodes; an order that kept each rule's atoms apart made 10^5 and more.
  EXPECT_LT(d.manager->reachable(d.roots).size(), 5000u);
  // The least fixpoint's passes leave most of the manager's nodes (about 460,000 here).
  EXPECT_LT(d.manager->node_count(), 2000000u);
}

}  // namespace
}  // namespace fenlo
