/*
 * Checks how weighted clauses with variable heads become named causes. pattern_of splits a body
 * literal into a predicate, an optional argument list and a negation flag. variable_head_causes
 * gives each such clause a cause with an atom base name and a parameter-group key. cause_of finds
 * a ground cause atom's entry by predicate and argument count, and condition_holds tests that
 * clause's body against true atoms grouped by predicate.
 */
#include "language/grounding.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace fenlo {
namespace {

// Builds a ground atom whose last flag is true only when args is non-empty, so an atom with no
// arguments has it false.
DnfAtom atom(std::string text, std::string predicate, std::vector<std::string> args) {
  const bool has_args = !args.empty();
  return DnfAtom{std::move(text), std::move(predicate), std::move(args), has_args};
}

// Two leading nots cancel, so "not  not p" reads as plain p. "nothing" is the predicate itself,
// not a negated "hing". Atoms without parentheses have no argument list.
TEST(Grounding, PatternsOfBodyLiterals) {
  struct Case {
    const char* literal;
    const char* predicate;
    std::optional<std::vector<std::string>> args;
    bool negated;
  } cases[] = {
      {"room(X)", "room", std::vector<std::string>{"X"}, false},
      {"not room(X, kitchen)", "room", std::vector<std::string>{"X", "kitchen"}, true},
      {"not  not p", "p", std::nullopt, false},
      {"nothing", "nothing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const AtomPattern p = pattern_of(c.literal);
    EXPECT_EQ(p.predicate, c.predicate) << c.literal;
    EXPECT_EQ(p.args, c.args) << c.literal;
    EXPECT_EQ(p.negated, c.negated) << c.literal;
  }
}

TEST(Grounding, CausesOfVariableHeadsAndTheirConditions) {
  const Fenlo model = Fenlo::from_str(
      "a(k) <- source(\"/a\", Probability)."
      " hot(X) <- P(0.7) if a(X) and room(X) and not closed(X)."
      " hot(Y) <- P(0.2) if near(Y, Z) and room(Z)."
      " cold(X) <- P(0.4) if a(X).");
  const std::vector<VariableHeadCause> causes = variable_head_causes(model);
  // The source declaration a(k) is not a cause, so three remain. The number in each base name
  // counts clauses per head, which gives hot 0 and 1 but cold 0.
  ASSERT_EQ(causes.size(), 3u);
  EXPECT_EQ(causes[0].base, "hot_cause_0");
  EXPECT_EQ(causes[0].key, "hot#0");
  EXPECT_EQ(causes[1].base, "hot_cause_1");
  EXPECT_EQ(causes[2].base, "cold_cause_0");

  const DnfAtom cause = atom("hot_cause_0(k)", "hot_cause_0", {"k"});
  EXPECT_EQ(cause_of(causes, cause), &causes[0]);
  // A cause is found only with its head's arity: two arguments give nullptr, and the head
  // predicate hot is not a cause.
  EXPECT_EQ(cause_of(causes, atom("hot_cause_0(k,j)", "hot_cause_0", {"k", "j"})), nullptr);
  EXPECT_EQ(cause_of(causes, atom("hot(k)", "hot", {"k"})), nullptr);

  // The condition of the first clause is room(X), not closed(X): the source atom a(X) is left out.
  const DnfAtom room_k = atom("room(k)", "room", {"k"});
  const DnfAtom room_j = atom("room(j)", "room", {"j"});
  const DnfAtom closed_k = atom("closed(k)", "closed", {"k"});
  const DnfAtom near_k_j = atom("near(k,j)", "near", {"k", "j"});
  // Groups the listed atoms by predicate into TrueAtoms, the form condition_holds reads; any atom
  // not listed counts as false.
  auto holds = [&](const VariableHeadCause& c, const DnfAtom& g, std::vector<const DnfAtom*> true_atoms) {
    TrueAtoms atoms;
    for (const DnfAtom* a : true_atoms) atoms[a->predicate].push_back(a);
    return c.condition_holds(g, atoms);
  };
  // The ground cause binds X to k, so room(k) satisfies the condition while closed(k) is absent.
  // Adding closed(k) breaks the negation, and room(j) does not match k.
  EXPECT_TRUE(holds(causes[0], cause, {&room_k}));
  EXPECT_FALSE(holds(causes[0], cause, {&room_k, &closed_k}));
  EXPECT_FALSE(holds(causes[0], cause, {&room_j}));
  // A variable bound only inside the condition is found by search.
  const DnfAtom second = atom("hot_cause_1(k)", "hot_cause_1", {"k"});
  // Z is bound by searching near(k, Z), which gives j, so room(j) is needed and room(k) does not
  // serve.
  EXPECT_TRUE(holds(causes[1], second, {&near_k_j, &room_j}));
  EXPECT_FALSE(holds(causes[1], second, {&near_k_j, &room_k}));
}

// Weighted clauses of different predicates never share a parameter group: a name that heads
// them with several arities gets the arity in its keys; the others keep "<predicate>#<k>".
TEST(Grounding, GroupKeysTellPredicatesApart) {
  const Fenlo model = Fenlo::from_str(
      "y <- P(0.2). y(a) <- P(0.7). y(X, Y) <- P(0.1) if e(X, Y). w(a) <- P(0.3). w(X) <- P(0.4) if e(X, X)."
      " z if y. z(a) if y.");
  const std::unordered_set<std::string> several = names_of_several_arities(model.clauses);
  EXPECT_EQ(several, std::unordered_set<std::string>{"y"});  // z has no weighted clause
  // Names in the set get "<name>/<arity>#<k>", with the arity counted from the atom text and k
  // taken from the second argument.
  EXPECT_EQ(group_key("y", 0, several), "y/0#0");
  EXPECT_EQ(group_key("y(a)", 0, several), "y/1#0");
  EXPECT_EQ(group_key("y(X, Y)", 1, several), "y/2#1");
  EXPECT_EQ(group_key("w(a)", 0, several), "w#0");
  const std::vector<VariableHeadCause> causes = variable_head_causes(model);
  ASSERT_EQ(causes.size(), 2u);
  // The variable-head causes are numbered from 0 for both y and w, even though each follows ground
  // weighted clauses of the same name.
  EXPECT_EQ(causes[0].key, "y/2#0");
  EXPECT_EQ(causes[1].key, "w#0");
}

}  // namespace
}  // namespace fenlo
