// Decision diagrams of the targets of a ground program, without enumerating its models.
//
// Every stable model of a program without a cycle through negation is fixed by the choices
// made for its choice atoms: the least model of the program under those choices, kept when
// every chosen atom is derived and no unchosen one is. build_diagram() makes one sentential
// decision diagram (SDD, diagrams/sdd.hpp) per target over variables for the choice atoms
// (and a few auxiliary ones, see DiagramVariable): the choices under which the target holds
// in a stable model. The vtree is made over the variables in level order, each exactly-one
// group one subtree of its own: right-linear, the SDDs are ordered BDDs (a change of a
// variable deep in the order re-evaluates every node above it, and "any of n" is a chain of
// n nodes); balanced, they have depth O(log n) for such functions. Either way a decision's
// primes are mutually exclusive, so the circuits made from them are exact in every semiring.
// Atoms are defined bottom-up over the dependency order, negation as complement, positive
// recursion as a least fixpoint, integrity constraints conjoined. Only the atoms that the
// targets, the constraints, the choices and the leaves depend on are defined. A cycle through
// negation among them, or one elsewhere that can leave the choices without a stable model (an odd
// cycle, such as "p :- not p."), or a construct of the ground program a diagram cannot
// represent exactly, is a Value error naming it. (Elsewhere a cycle without an odd number
// of negations is harmless: a finite normal program without odd cycles through negation has
// a stable model, so every choice keeps at least one, and nothing read differs between them.)
//
// A target's value in a semiring is then the sum, over the paths of its diagram to true, of
// the product of the leaf literals each decision on the path stands for, with the variables a
// path skips summed over both their values (see diagram_circuit.hpp). That equals the sum
// over the target's stable models of the products of their leaf literals, the meaning of the
// circuit that enumerating the models builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/progress.hpp"
#include "diagrams/primal_graph.hpp"
#include "diagrams/sdd.hpp"
#include "language/dnf.hpp"
#include "language/ground_program.hpp"

namespace fenlo {

// The shape of the vtree the diagrams are made over.
enum class VtreeKind {
  RightLinear,  // ordered BDDs
  Balanced,     // depth O(log n)
  // From a min-fill elimination of the program's primal graph (an atom a vertex, each rule a
  // clique): the variables of a subtree meet the rest through few atoms.
  MinFill,
};

// "right-linear", "balanced" or "min-fill"; anything else is a Value error listing the names.
Result<VtreeKind> vtree_from_name(std::string_view name);

struct DiagramInput {
  const GroundProgram* program = nullptr;
  // The atom of each target compiled from this program (as clingo prints it).
  std::vector<std::string> target_atoms;
  // Exactly-one groups of the model (threshold intervals, categories), each its atoms in order.
  std::vector<std::vector<std::string>> groups;
  // By group (missing: false): whether its leaves always sum to one, as a number's intervals
  // do (the writers send one-hot values or a distribution over them).
  std::vector<bool> groups_sum_to_one;
  // Whether the false literal of this choice atom counts only where its choice could have
  // been made (the causes of weighted clauses with variable heads, in semirings where a
  // leaf pair sums to one).
  std::function<bool(const DnfAtom&)> conditional_negation;
  // Whether this choice atom's variable is free even where its choice cannot be made, both
  // of its sides counting there; the atom itself holds only where the choice is made (the
  // causes of weighted clauses with variable heads, in the other semirings).
  std::function<bool(const DnfAtom&)> free_choice;
  // Leaf pairs (a literal text and its negation's) that no atom of the program stands for
  // but that every explanation decides (a source no rule mentions, in semirings where a
  // pair does not sum to one): each a free variable of its own, at the top of the order.
  std::vector<std::pair<std::string, std::string>> free_pairs;
  // Whether a literal text ("a", "-a") names a leaf of the circuit.
  std::function<bool(std::string_view)> has_leaf;
  // None: min-fill, unless the atoms read are defined by positive recursion, whose least
  // fixpoints take many passes of large intermediate diagrams over a balanced or min-fill
  // vtree (the ordered ones stay small there): then right-linear.
  std::optional<VtreeKind> vtree;
  SddLimits limits;
  Progress* progress = nullptr;  // given the decision nodes held as the atoms are defined
};

// One level of the diagrams. A choice atom's variable is the atom's truth; an auxiliary
// variable stands for a function of the others (a derived atom that names leaves, or "this
// choice could have been made but was not"), tied to it by a constraint, so that every
// literal a stable model multiplies is the true or false side of exactly one variable.
struct DiagramVariable {
  std::vector<std::string> when_true;   // literal texts whose leaves multiply on the true side
  std::vector<std::string> when_false;  // and on the false side
  bool auxiliary = false;               // determined by the others: never skipped by a path
  std::optional<std::size_t> group;     // the exactly-one group of the variable
};

struct Diagram {
  std::unique_ptr<SddManager> manager;     // declared first: the roots go before it
  VtreeKind vtree = VtreeKind::Balanced;   // the shape of the manager's vtree
  std::vector<DiagramVariable> variables;  // by level: the SDD variables
  // The levels of each exactly-one group: contiguous, in the group's order. A root that
  // does not read a group leaves its exactly-one constraint out: its paths skip the group,
  // which then counts as the sum over its members (the constraint is over variables of its
  // own, so it factors out of the sum over the models).
  std::vector<std::vector<std::uint32_t>> groups;
  // By group: every member of an input group that sums to one (DiagramInput::groups_sum_to_one).
  std::vector<bool> groups_sum_to_one;
  std::vector<Sdd> roots;  // by target, as in DiagramInput::target_atoms
  // Literal texts true in every stable model (facts): their leaves multiply every target.
  std::vector<std::string> constant_literals;
};

// Errors: a program the diagram method cannot represent exactly (Value, naming the atoms or
// the construct). SddLimitExceeded and SddCancelled pass through.
Result<Diagram> build_diagram(const DiagramInput& input);

}  // namespace fenlo
