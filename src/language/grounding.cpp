/*
 * Matches the choice conditions of weighted clauses with variable heads against the true atoms of
 * one model, and builds the records that tie ground cause atoms back to their clauses.
 * variable_head_causes turns each weighted clause with a variable head argument into a
 * VariableHeadCause holding its base name, arity, probability, group key and condition patterns.
 * cause_of finds the record whose base and arity fit a ground atom. condition_holds binds the
 * head's variables to that atom's arguments, then satisfiable searches for a binding of the
 * positive patterns over true_atoms that no negative pattern matches.
 */
#include "language/grounding.hpp"

#include <algorithm>

#include "language/matching.hpp"

namespace fenlo {
namespace {

// An argument starting with an uppercase letter, decided per Unicode by starts_uppercase, or with
// "_" is a variable; an empty argument is not.
bool is_variable(std::string_view arg) { return !arg.empty() && (starts_uppercase(arg) || arg[0] == '_'); }

using Binding = std::map<std::string, std::string>;

// "_" matches any value and binds nothing. A constant must equal the value as text. A variable
// binds on first sight, and later uses must see the same value, so "p(X, X)" matches "p(a, a)" but
// not "p(a, b)".
bool bind(const std::string& pattern_arg, const std::string& value, Binding& binding) {
  if (pattern_arg == "_") return true;
  if (!is_variable(pattern_arg)) return pattern_arg == value;
  auto [it, inserted] = binding.try_emplace(pattern_arg, value);
  return inserted || it->second == value;
}

// Predicates must agree, and so must the presence of an argument list, so "p" never matches
// "p(a)". A failed match can leave `binding` partly extended, which is why every caller passes a
// copy.
bool match(const AtomPattern& p, const DnfAtom& atom, Binding& binding) {
  if (p.predicate != atom.predicate || p.args.has_value() != atom.has_args) return false;
  if (!p.args) return true;
  if (p.args->size() != atom.args.size()) return false;
  for (std::size_t i = 0; i < p.args->size(); ++i)
    if (!bind((*p.args)[i], atom.args[i], binding)) return false;
  return true;
}

// Depth-first search over the positive patterns in order, trying every true atom of each pattern's
// predicate under a copy of the binding. When the negatives fail under a full binding, the loop
// one level up backtracks to the next candidate. Variables that appear only in a negative pattern
// bind freely while probing, so "not q(Y)" fails whenever any q atom is true.
bool satisfiable(const std::vector<AtomPattern>& positives, std::size_t i, Binding& binding,
                 const std::vector<AtomPattern>& negatives, const TrueAtoms& atoms) {
  if (i == positives.size()) {
    for (const AtomPattern& n : negatives) {
      auto it = atoms.find(n.predicate);
      if (it == atoms.end()) continue;
      for (const DnfAtom* atom : it->second) {
        Binding probe = binding;
        if (match(n, *atom, probe)) return false;
      }
    }
    return true;
  }
  auto it = atoms.find(positives[i].predicate);
  // A positive pattern whose predicate has no true atom makes the whole condition fail at once.
  if (it == atoms.end()) return false;
  for (const DnfAtom* atom : it->second) {
    Binding next = binding;
    if (match(positives[i], *atom, next) && satisfiable(positives, i + 1, next, negatives, atoms)) return true;
  }
  return false;
}

}  // namespace

// Counts the leading "not"s so that "not not p" is positive. Any "=", "<" or ">" marks the literal
// builtin. Without parentheses, args is empty (nullopt).
AtomPattern pattern_of(std::string_view literal) {
  AtomPattern p;
  std::size_t negations = 0;
  while (const std::optional<std::string_view> rest = strip_one_negation(literal)) {
    literal = *rest;
    ++negations;
  }
  p.negated = negations % 2 == 1;
  p.builtin = literal.find_first_of("=<>") != std::string_view::npos;
  p.predicate = std::string(predicate_of(literal));
  p.args = args_of(literal);
  return p;
}

// Only the positive literals of the term count. The result points into `dnf.atoms` and keys on
// their predicate strings, so `dnf` must outlive it.
TrueAtoms true_atoms(const Dnf& dnf, const std::vector<DnfLiteral>& term) {
  TrueAtoms atoms;
  for (DnfLiteral literal : term) {
    if (!is_positive(literal)) continue;
    const DnfAtom& atom = dnf.atoms[atom_of(literal)];
    atoms[atom.predicate].push_back(&atom);
  }
  return atoms;
}

// Compares only the base name and the argument count; an atom without parentheses has no args and
// so fits arity 0.
bool VariableHeadCause::names(const DnfAtom& atom) const {
  return atom.predicate == base && atom.args.size() == arity;
}

// Head and cause arguments are bound pairwise over the shorter of the two lists. A constant head
// argument that differs from the ground atom's argument rejects it before any search.
bool VariableHeadCause::condition_holds(const DnfAtom& cause, const TrueAtoms& atoms) const {
  Binding binding;
  for (std::size_t i = 0; i < head_args.size() && i < cause.args.size(); ++i)
    if (!bind(head_args[i], cause.args[i], binding)) return false;
  return satisfiable(positives, 0, binding, negatives, atoms);
}

// k counts the weighted variable-head clauses seen so far under the same cause_counter_key,
// starting at 0. Unweighted clauses and clauses whose head has only constants are skipped before
// the counter moves.
std::vector<VariableHeadCause> variable_head_causes(const Fenlo& model) {
  std::vector<VariableHeadCause> causes;
  std::unordered_map<std::string, std::size_t> head_counters;
  const std::unordered_set<std::string> several_arities = names_of_several_arities(model.clauses);
  for (const Clause& clause : model.clauses) {
    if (!clause.probability || !has_variable_arg(clause.atom)) continue;
    const std::size_t k = head_counters[cause_counter_key(clause.atom)]++;
    VariableHeadCause cause;
    cause.base = cause_atom_base_name(clause.atom, k);
    cause.head_args = args_of(clause.atom).value_or(std::vector<std::string>{});
    cause.arity = cause.head_args.size();
    cause.p = *clause.probability;
    cause.key = group_key(clause.atom, k, several_arities);
    for (const std::string& literal : model.cause_condition(clause)) {
      AtomPattern p = pattern_of(literal);
      // Builtin comparisons are dropped, so they never restrict when the condition holds.
      if (p.builtin) continue;
      (p.negated ? cause.negatives : cause.positives).push_back(std::move(p));
    }
    // Erasing before appending leaves one record per base and arity, and the record from the
    // latest clause sits at the end.
    std::erase_if(causes, [&](const VariableHeadCause& c) { return c.base == cause.base && c.arity == cause.arity; });
    causes.push_back(std::move(cause));
  }
  return causes;
}

// Linear scan; returns nullptr when no record's base and arity fit the atom.
const VariableHeadCause* cause_of(const std::vector<VariableHeadCause>& causes, const DnfAtom& atom) {
  for (const VariableHeadCause& c : causes)
    if (c.names(atom)) return &c;
  return nullptr;
}

namespace {

std::size_t arity_of(std::string_view atom) {
  const std::optional<std::vector<std::string>> args = args_of(atom);
  return args ? args->size() : 0;
}

}  // namespace

// The first arity seen for a weighted clause's predicate is kept. Any later weighted clause with
// another arity marks the name. Example: "y <- P(0.2)." gives arity 0, then "y(a) <- P(0.7)."
// gives 1, so "y" is marked.
std::unordered_set<std::string> names_of_several_arities(const std::vector<Clause>& clauses) {
  std::unordered_map<std::string, std::size_t> arity;
  std::unordered_set<std::string> several;
  for (const Clause& clause : clauses) {
    if (!clause.probability) continue;
    const std::string name(predicate_of(clause.atom));
    const auto [it, fresh] = arity.try_emplace(name, arity_of(clause.atom));
    if (!fresh && it->second != arity_of(clause.atom)) several.insert(name);
  }
  return several;
}

// Example: head "y(a)" with k 1 gives "y/1#1" when "y" is marked, else "y#1".
std::string group_key(std::string_view head, std::size_t k, const std::unordered_set<std::string>& several_arities) {
  std::string key(predicate_of(head));
  if (several_arities.contains(key)) key += "/" + std::to_string(arity_of(head));
  return key + "#" + std::to_string(k);
}

}  // namespace fenlo
