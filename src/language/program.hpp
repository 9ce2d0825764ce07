// Program: a compiled model, free of any semiring, channel or thread.
//
// The compiler (compile.hpp) turns model text into a Program; a running model (model/)
// is made from one in any semiring, and a Program is saved to and loaded from a file
// (program_file.hpp) without the text. It holds:
// - the leaf table: every leaf of the circuit in index order (a leaf's id is its index in
//   the circuit), what it stands for (its role), the source or parameter group it belongs
//   to, its complement's id where it has one, and its raw value (0 or 1 for a source's
//   leaves as they start, the current probability of a cause);
// - the sources in declaration order (the categorical ones after the others), each with
//   its leaf ids, the sorted thresholds of its comparisons and its categories;
// - the targets, the parameter groups (the cause leaves sharing one P(...)) and the
//   circuit plans (circuit/plan.hpp) of the targets, by flavour: a semiring where a leaf
//   and its complement sum to one reads the plan of PairsSumToOne, the others that of
//   PairsOpen, whose products decide every pair they leave open;
// - the diagnostics of the text, and what the text compiled with (the recipe) so that the
//   plan of the other flavour can be made when the program is saved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/plan.hpp"
#include "language/diagnostics.hpp"
#include "language/diagram.hpp"
#include "language/source_kinds.hpp"

namespace fenlo {

inline constexpr std::uint32_t kNoLeaf = UINT32_MAX;

// What a leaf stands for. Source leaves belong to a source (ProgramLeaf::owner indexes
// Program::sources), cause leaves to a parameter group (Program::parameter_groups).
enum class LeafRole : std::uint8_t {
  SourceValue = 0,       // a Probability or Boolean source's atom
  SourceComplement = 1,  // its complement, "-atom"
  Interval = 2,          // one interval between a Number or Density source's thresholds
  Category = 3,          // one category of a categorical source
  Cause = 4,             // the cause of a weighted clause (one grounding of it)
  CauseComplement = 5,   // its complement
};
inline constexpr std::size_t kLeafRoles = 6;

// "source value", "source complement", "interval", "category", "cause", "cause complement".
std::string_view leaf_role_name(LeafRole role);

struct ProgramLeaf {
  std::string name;
  LeafRole role = LeafRole::SourceValue;
  std::uint32_t owner = 0;             // its source's or parameter group's index
  std::uint32_t complement = kNoLeaf;  // the leaf of its complement, if it has one
  double value = 0.0;                  // the raw value it starts with (a probability)

  bool operator==(const ProgramLeaf&) const = default;
};

struct ProgramSource {
  DataType kind = DataType::Probability;
  std::string atom;  // empty for a categorical source
  std::string channel;
  // Pair: the atom's leaf, then its complement's; Intervals: one per interval, lowest
  // first (none when the model compares the source with nothing); Categories: one per
  // category, in order.
  std::vector<std::uint32_t> leaves;
  std::vector<double> thresholds;       // Intervals: ascending, as the writer splits values
  std::vector<std::string> categories;  // Categories

  bool operator==(const ProgramSource&) const = default;
};

struct ProgramTarget {
  std::string channel;
  std::string atom;

  bool operator==(const ProgramTarget&) const = default;
};

// The cause leaves sharing one P(...): key "<head predicate>#<k>" ("<predicate>/<arity>#<k>"
// where one name heads weighted clauses of several arities), the positive leaves' ids.
struct ParameterGroup {
  std::string key;
  std::vector<std::uint32_t> leaves;

  bool operator==(const ParameterGroup&) const = default;
};

// Which plan a semiring reads: whether a leaf and its complement sum to its one.
enum class PlanFlavour : std::uint8_t { PairsSumToOne = 0, PairsOpen = 1 };
inline constexpr std::size_t kPlanFlavours = 2;
constexpr PlanFlavour plan_flavour(bool pair_sums_to_one) {
  return pair_sums_to_one ? PlanFlavour::PairsSumToOne : PlanFlavour::PairsOpen;
}

// How targets become circuits: one product per stable model, or a decision diagram per
// target over the program's choices, emitted node by node (compile.hpp).
enum class CompileMethod : std::uint8_t { Models, Diagram };

// What a program was compiled from, kept so that a plan of another flavour can be made.
struct CompileRecipe {
  std::string text;
  CompileMethod method = CompileMethod::Models;
  std::optional<std::size_t> max_models;
  std::optional<VtreeKind> vtree;
  std::optional<std::size_t> memory_budget;
};

struct Program {
  std::vector<ProgramLeaf> leaves;
  std::vector<ProgramSource> sources;
  std::vector<ProgramTarget> targets;
  std::vector<ParameterGroup> parameter_groups;  // in the order their first leaf was made
  std::array<std::optional<CircuitPlan>, kPlanFlavours> plans;
  std::vector<Diagnostic> diagnostics;
  std::optional<CompileRecipe> recipe;  // none for a program loaded from a file

  const std::optional<CircuitPlan>& plan(PlanFlavour flavour) const { return plans[std::size_t(flavour)]; }
  std::optional<CircuitPlan>& plan(PlanFlavour flavour) { return plans[std::size_t(flavour)]; }

  // The first source whose atom or channel is `name`, else the first categorical source on
  // channel `name`; none otherwise.
  const ProgramSource* source_named(std::string_view name) const;
};

}  // namespace fenlo
