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
  SddLimits limits;
  std::set<std::string> free;  // choice atoms free where their choice cannot be made
  std::vector<std::pair<std::string, std::string>> free_pairs;
  std::optional<VtreeKind> vtree = VtreeKind::RightLinear;  // none: chosen from the program
};

constexpr VtreeKind kVtrees[] = {VtreeKind::RightLinear, VtreeKind::Balanced, VtreeKind::MinFill};

std::string vtree_name(VtreeKind kind) {
  return kind == VtreeKind::Balanced ? "balanced" : kind == VtreeKind::MinFill ? "min-fill" : "right-linear";
}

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
  input.vtree = inputs.vtree;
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

std::vector<SddNodeId> root_ids(const Diagram& d) {
  std::vector<SddNodeId> ids;
  for (const Sdd& root : d.roots) ids.push_back(root.id());
  return ids;
}

// The levels and the nodes of a diagram, for failure messages.
std::string describe(const Diagram& d) {
  std::string out;
  for (std::size_t level = 0; level < d.variables.size(); ++level) {
    const DiagramVariable& v = d.variables[level];
    out += "level " + std::to_string(level) + (v.auxiliary ? " (auxiliary)" : "") + ": [" + joined(v.when_true) +
           "] / [" + joined(v.when_false) + "]\n";
  }
  const SddManager& m = *d.manager;
  auto name = [&m](SddNodeId n) -> std::string {
    if (SddManager::is_terminal(n)) return n == kSddTrue ? "T" : "F";
    if (m.is_literal(n)) return (m.literal_positive(n) ? "+" : "-") + std::to_string(m.literal_variable(n));
    return "#" + std::to_string(n);
  };
  for (SddNodeId n : m.reachable(root_ids(d))) {
    if (!m.is_decision(n)) continue;
    out += "node " + name(n) + " at vtree node " + std::to_string(m.vtree_of(n)) + ":";
    for (const SddElement& e : m.elements(n)) out += " (" + name(e.prime) + ", " + name(e.sub) + ")";
    out += "\n";
  }
  for (const Sdd& root : d.roots) out += "root " + name(root.id()) + "\n";
  return out + "constants [" + joined(d.constant_literals) + "]\n";
}

// A target's value as the diagram defines it: over the elements of its decisions, the product
// of the leaves of the literals they reach, each variable of a vtree subtree that a part
// skips counting as the sum of its two sides (nothing for an auxiliary one, which has no
// leaves to skip); times the constant literals.
double diagram_value(const Diagram& d, std::size_t target, const Leaves& leaves) {
  const SddManager& m = *d.manager;
  const Vtree& vtree = m.vtree();
  auto smoothing = [&](VtreeNode u) {
    double factor = 1;
    if (u == kNoVtreeNode) return factor;
    for (std::uint32_t var : vtree.variables(u)) {
      const DiagramVariable& v = d.variables[var];
      if (v.auxiliary) {
        EXPECT_TRUE(v.when_true.empty() && v.when_false.empty()) << "a part skips the auxiliary level " << var;
        continue;
      }
      factor *= product(v.when_true, leaves) + product(v.when_false, leaves);
    }
    return factor;
  };
  std::unordered_map<SddNodeId, double> memo;
  std::function<double(SddNodeId, VtreeNode)> part = [&](SddNodeId f, VtreeNode u) -> double {
    if (f == kSddFalse) return 0;
    if (f == kSddTrue) return smoothing(u);
    VtreeNode at;
    double value;
    if (m.is_literal(f)) {
      const DiagramVariable& v = d.variables[m.literal_variable(f)];
      value = product(m.literal_positive(f) ? v.when_true : v.when_false, leaves);
      at = vtree.leaf(m.literal_variable(f));
    } else {
      at = m.vtree_of(f);
      if (auto it = memo.find(f); it != memo.end()) {
        value = it->second;
      } else {
        value = 0;
        for (const SddElement& e : m.elements(f)) value += part(e.prime, vtree.left(at)) * part(e.sub, vtree.right(at));
        memo[f] = value;
      }
    }
    for (; at != u; at = vtree.parent(at)) {
      const VtreeNode parent = vtree.parent(at);
      value *= smoothing(vtree.left(parent) == at ? vtree.right(parent) : vtree.left(parent));
    }
    return value;
  };
  return product(d.constant_literals, leaves) * part(d.roots.at(target).id(), vtree.root());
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
      {"positive loop beside negation", "{a}. {b}. {c}. p :- a. p :- q, b. q :- p, c. q :- c, not a. t :- q. u :- p.",
       {"t", "u"}, {4, 5}, {"a", "b", "c"}},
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
    for (VtreeKind kind : kVtrees) {
      SCOPED_TRACE(std::string(c.name) + " over the " + vtree_name(kind) + " vtree");
      Inputs inputs{c.targets, c.groups, leaves_of(c.leaf_atoms, seed++)};
      inputs.vtree = kind;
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
    for (VtreeKind kind : kVtrees) {
      SCOPED_TRACE(std::string(c.program) + " over the " + vtree_name(kind) + " vtree");
      Inputs inputs{{"t"}, {}, leaves_of({"s", "c"}, 7), {"c"}};
      inputs.vtree = kind;
      const Result<Diagram> built = build(c.program, inputs);
      ASSERT_TRUE(built.ok()) << built.error().message;
      SCOPED_TRACE(describe(built.value()));
      EXPECT_NEAR(diagram_value(built.value(), 0, inputs.leaves), c.expected(inputs.leaves), 1e-12);
    }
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
  for (VtreeKind kind : kVtrees) {
    SCOPED_TRACE("over the " + vtree_name(kind) + " vtree");
    Inputs inputs{{"t"}, {}, leaves_of({"s", "c", "u"}, 5)};
    inputs.free = {"c"};
    inputs.free_pairs = {{"u", "-u"}};
    inputs.vtree = kind;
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
}

std::string chain(std::size_t n) {
  std::string text = "{s(0)}.\n";
  for (std::size_t i = 0; i < n; ++i)
    text += "{c(" + std::to_string(i) + ")}. s(" + std::to_string(i + 1) + ") :- c(" + std::to_string(i) + "), s(" +
            std::to_string(i) + ").\n";
  return text;
}

// A chain of rules each adding one choice to the last, fed by the source s(0). The order
// finishes every atom after what it depends on, so the source is the first variable: over
// the right-linear vtree a change to it re-evaluates one node of the circuit, not the chain.
// The price there is the build: each link's diagram is made under the links before it,
// about n²/2 nodes made, of which collections keep a few links' worth; over the balanced
// vtree a link costs O(log n) nodes.
TEST(BuildDiagram, ChainOfRulesKeepsItsSourceFirst) {
  constexpr std::size_t kRules = 1000;
  const std::string target = "s(" + std::to_string(kRules) + ")";
  for (VtreeKind kind : kVtrees) {
    SCOPED_TRACE("over the " + vtree_name(kind) + " vtree");
    Inputs inputs{{target}};
    inputs.leaves = {{"s(0)", 0.5}, {"-s(0)", 0.5}};
    inputs.vtree = kind;
    const Result<Diagram> built = build(chain(kRules), inputs);
    ASSERT_TRUE(built.ok()) << built.error().message;
    const Diagram& d = built.value();
    EXPECT_EQ(d.variables.size(), kRules + 1);
    EXPECT_EQ(d.variables.front().when_true, Strings{"s(0)"});
    // The target holds exactly when every choice is made: a conjunction of kRules + 1
    // variables, one decision per inner vtree node (and over the balanced vtree the
    // negations of the left parts as the primes of their false elements).
    if (kind == VtreeKind::RightLinear) {
      EXPECT_EQ(d.manager->node_count(root_ids(d)), kRules);
    } else {
      EXPECT_LE(d.manager->node_count(root_ids(d)), 2 * kRules);
    }
    // Finished links are dropped as the chain grows: what is held stays within a small
    // multiple of the links (the first collection waits for 16,384 nodes).
    EXPECT_LT(d.manager->stats().peak_nodes, std::max<std::size_t>(16 * kRules, 1 << 15));
  }
}

// Node limits end the build by SddLimitExceeded.
TEST(BuildDiagram, NodeLimitPassesThrough) {
  for (VtreeKind kind : kVtrees) {
    Inputs inputs{{"s(200)"}};
    inputs.limits.max_nodes = 100;
    inputs.vtree = kind;
    EXPECT_THROW((void)build(chain(200), inputs), SddLimitExceeded);
  }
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
  // Positive recursion: the vtree chosen is right-linear (over a balanced one the passes of
  // the fixpoint make far larger diagrams).
  Inputs inputs{{"p(0)"}};
  inputs.vtree = std::nullopt;
  const Result<Diagram> built = build(text, inputs);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const Diagram& d = built.value();
  EXPECT_EQ(d.vtree, VtreeKind::RightLinear);
  EXPECT_EQ(d.variables.size(), std::size_t(3 * kPeople));
  // About 600 nodes; an order that kept each rule's atoms apart made 10^5 and more.
  EXPECT_LT(d.manager->reachable(root_ids(d)).size(), 5000u);
  // The least fixpoint's passes make many nodes that nothing holds afterwards.
  EXPECT_LT(d.manager->stats().peak_nodes, 200000u);
}

// Without a vtree asked for, min-fill; right-linear where the atoms read are defined by
// positive recursion (a fixpoint's passes stay small over ordered diagrams).
TEST(BuildDiagram, ChoosesTheVtreeFromTheProgram) {
  struct Case {
    const char* program;
    VtreeKind expected;
  };
  const Case cases[] = {
      {"{a}. {b}. t :- a. t :- b.", VtreeKind::MinFill},
      {"{a}. {b}. p :- q. q :- p. p :- a. t :- p.", VtreeKind::RightLinear},
      {"{a}. p :- p, a. p :- a. t :- p.", VtreeKind::RightLinear},
      // A loop that nothing read depends on leaves the choice alone.
      {"{a}. p :- q. q :- p. t :- a.", VtreeKind::MinFill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Inputs inputs{{"t"}, {}, leaves_of({"a", "b"}, 2)};
    inputs.vtree = std::nullopt;
    const Result<Diagram> built = build(c.program, inputs);
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_EQ(built.value().vtree, c.expected);
  }
}

TEST(VtreeFromName, KnowsItsNamesAndListsThemOtherwise) {
  EXPECT_EQ(vtree_from_name("right-linear").value(), VtreeKind::RightLinear);
  EXPECT_EQ(vtree_from_name("balanced").value(), VtreeKind::Balanced);
  EXPECT_EQ(vtree_from_name("min-fill").value(), VtreeKind::MinFill);
  for (const char* wrong : {"Balanced", "right_linear", "min_fill", ""}) {
    const Result<VtreeKind> refused = vtree_from_name(wrong);
    ASSERT_FALSE(refused.ok()) << wrong;
    EXPECT_EQ(refused.error().kind, ErrorKind::Value);
    EXPECT_EQ(refused.error().message,
              "vtree must be \"right-linear\", \"balanced\" or \"min-fill\", got \"" + std::string(wrong) + "\"");
  }
}

}  // namespace
}  // namespace fenlo
