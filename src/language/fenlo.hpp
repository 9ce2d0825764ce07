// The model record: the statements of a parsed model and the tables read when it is
// translated to answer-set programs.
//
// Fenlo::from_str reads model text into the four statement lists. Before translation the
// comparison registry is filled (per Number or Density source, its threshold comparisons);
// Fenlo::to_asp then writes one program per target. The record knows nothing of circuits
// or channels; the compiled model holds one and adds those.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/concepts.hpp"

namespace fenlo {

// One comparison of a Number or Density source against a threshold.
struct ComparisonEntry {
  double threshold = 0.0;
  bool greater = false;  // the operator is '>'
  std::string name;      // the comparison's canonical name

  bool operator==(const ComparisonEntry&) const = default;
};

// Source atom text -> its comparisons, without duplicate names.
using ComparisonRegistry = std::unordered_map<std::string, std::vector<ComparisonEntry>>;

// Group key "<head predicate>#<k>" ("<predicate>/<arity>#<k>" where one name heads weighted
// clauses of several arities) -> positive cause leaf names sharing one P(...).
using ParameterGroups = std::unordered_map<std::string, std::vector<std::string>>;

// The thresholds ascending, each value closer than 1e-12 to the last one kept dropped, so
// every threshold of `entries` lies within 1e-12 of exactly one result value.
std::vector<double> sorted_thresholds(std::span<const ComparisonEntry> entries);

// The text by which weighted clause heads are counted: a head with variables has them
// renamed in order of appearance, so p(X) and p(Y) count as one head.
std::string cause_counter_key(std::string_view head);

// The forms a statement of a model text can take; a statement that takes none is dropped.
enum class StatementKind { CategoricalSource, Source, Target, Clause, Dropped };

// One statement of a model text: what it became (its kind and its position in the list of
// that kind) and where it stands in the text (line, column and the statement itself).
struct Statement {
  StatementKind kind = StatementKind::Dropped;
  std::size_t index = 0;
  TextLocation location;
  // Where the statement goes on to a further line of the text: (byte offset into
  // location.text, that line's number), in order. Lines are joined with one space, which
  // stands just before each offset.
  std::vector<std::pair<std::size_t, std::size_t>> line_starts;
};

// Which statement a line of a generated program was made for.
struct StatementRef {
  StatementKind kind = StatementKind::Dropped;
  std::size_t index = 0;
};

struct Fenlo {
  std::vector<Clause> clauses;
  std::vector<Source> sources;
  std::vector<CategoricalSource> categorical_sources;
  std::vector<Target> targets;
  ComparisonRegistry comparison_registry;
  ParameterGroups parameter_groups;
  // Every statement of the text, in order, dropped ones included (text after the last
  // period is the last of them).
  std::vector<Statement> statements;

  // The statement that became the index-th record of its kind, if any.
  const Statement* statement_of(StatementKind kind, std::size_t index) const;

  // An error located in a program generated from this model (its location a program line,
  // `origins` that program's statement per line) moved to the model statement that line was
  // made for: the statement's line, column and text lead the message.
  Error located_in_model(const std::vector<StatementRef>& origins, Error error) const;

  // Reads model text into the statement lists; tables stay empty. Never fails: statements
  // that match no form are dropped. Polls `cancellation` (throwing Cancelled) and counts the
  // statements read on `progress`.
  static Fenlo from_str(std::string_view text, const Cancellation* cancellation = nullptr,
                        Progress* progress = nullptr);

  // The leaf names of the threshold intervals of an Intervals source (Number, Density),
  // lowest first; none when the model compares it with nothing. Reads the registry.
  std::vector<std::string> interval_names(const Source& source) const;

  // The condition of the cause choice of a weighted clause with a variable head: its body
  // literals other than source atoms and comparisons, or its whole body when those leave a
  // head variable unbound (the choice would be unsafe).
  std::vector<std::string> cause_condition(const Clause& clause) const;

  // The answer-set program for the target at `target_index`, each statement ending in ".\n".
  // Internal failure for an index outside `targets`, a source of type Categorical, or a
  // registry threshold missing from its own sorted thresholds.
  // `origins`, when given, receives the statement each line of the program was made for.
  std::string to_asp(std::size_t target_index, std::vector<StatementRef>* origins = nullptr) const;

  // The rules every target's program shares: to_asp without the final constraint. A
  // Probability or Boolean source whose atom is `target_atom` is a free choice as well (a
  // target's program needs one for its own atom).
  std::string rules_asp(std::optional<std::string_view> target_atom,
                        std::vector<StatementRef>* origins = nullptr) const;
};

}  // namespace fenlo
