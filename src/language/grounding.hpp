// The causes of weighted clauses whose heads have variables, as the solver grounds them.
//
// Such a clause "h(X) <- P(p) if body." gets a cause atom per grounding of its head
// (h_cause_k(a), h_cause_k(b), ...), chosen only where the clause's choice condition holds.
// The compiler meets these ground atoms in the solved models; this unit tells which clause
// a ground cause atom belongs to, and whether its choice condition held in a given model,
// by matching the condition's literals (patterns with variables) against the model's true
// atoms.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "language/dnf.hpp"
#include "language/fenlo.hpp"

namespace fenlo {

// A body literal of a model text as a pattern: an argument that starts with an uppercase
// letter or "_" is a variable.
struct AtomPattern {
  std::string predicate;
  std::optional<std::vector<std::string>> args;
  bool negated = false;  // an odd number of leading "not"s
  bool builtin = false;  // an arithmetic comparison such as "X != Y": not checked
};

AtomPattern pattern_of(std::string_view literal);

// The true atoms of one stable model, by predicate.
using TrueAtoms = std::unordered_map<std::string_view, std::vector<const DnfAtom*>>;

// The true atoms of `term`, a term of `dnf`.
TrueAtoms true_atoms(const Dnf& dnf, const std::vector<DnfLiteral>& term);

struct VariableHeadCause {
  std::string base;  // cause_atom_base_name(head, k)
  std::size_t arity = 0;
  double p = 0.0;
  std::string key;  // its parameter group
  std::vector<std::string> head_args;
  std::vector<AtomPattern> positives;  // the choice condition
  std::vector<AtomPattern> negatives;

  // Whether `atom` is a grounding of this clause's cause.
  bool names(const DnfAtom& atom) const;
  // Whether the choice condition of the grounding `cause` holds among `atoms`.
  bool condition_holds(const DnfAtom& cause, const TrueAtoms& atoms) const;
};

// The variable-head causes of a model's weighted clauses, in clause order; a later clause
// with the same cause predicate and arity replaces an earlier one.
std::vector<VariableHeadCause> variable_head_causes(const Fenlo& model);

// The clause a ground atom is a cause of, if any.
const VariableHeadCause* cause_of(const std::vector<VariableHeadCause>& causes, const DnfAtom& atom);

// The predicate names that head weighted clauses of several arities ("y" for "y <- P(0.2)."
// beside "y(a) <- P(0.7).").
std::unordered_set<std::string> names_of_several_arities(const std::vector<Clause>& clauses);

// The parameter group key of the k-th weighted clause with head `head`: "<predicate>#<k>", or
// "<predicate>/<arity>#<k>" when the predicate's name is in `several_arities`, so that
// weighted clauses of different predicates never share a parameter.
std::string group_key(std::string_view head, std::size_t k, const std::unordered_set<std::string>& several_arities);

}  // namespace fenlo
