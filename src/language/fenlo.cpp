#include "language/fenlo.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_set>

#include "common/error.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

constexpr double kThresholdTolerance = 1e-12;

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

std::vector<double> sorted_thresholds(std::span<const ComparisonEntry> entries) {
  std::vector<double> values;
  values.reserve(entries.size());
  for (const ComparisonEntry& entry : entries) values.push_back(entry.threshold);
  // A total order, so that a NaN cannot break the sort.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> kept;
  for (double value : values) {
    if (kept.empty() || !(std::fabs(value - kept.back()) < kThresholdTolerance)) {
      kept.push_back(value);
    }
  }
  return kept;
}

namespace {

// The interval boundary of each registry threshold among the sorted thresholds: the first
// one within the tolerance, found by bisection. Under the total order NaNs sit at both ends
// and match nothing; between them t - x grows with t, so the thresholds within tolerance
// of x form one run, which starts where t - x first exceeds -tolerance.
class ThresholdIndex {
 public:
  explicit ThresholdIndex(const std::vector<double>& sorted) : sorted_(sorted) {
    while (begin_ < sorted_.size() && std::isnan(sorted_[begin_])) ++begin_;
    end_ = sorted_.size();
    while (end_ > begin_ && std::isnan(sorted_[end_ - 1])) --end_;
  }

  std::optional<std::size_t> boundary_of(double x) const {
    const auto first = sorted_.begin() + std::ptrdiff_t(begin_);
    const auto last = sorted_.begin() + std::ptrdiff_t(end_);
    const auto run = std::partition_point(first, last, [&](double t) { return !(t - x > -kThresholdTolerance); });
    if (run == last || !(std::fabs(*run - x) < kThresholdTolerance)) return std::nullopt;
    return std::size_t(run - sorted_.begin());
  }

 private:
  const std::vector<double>& sorted_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Characters (UTF-8 code points; a stray byte counts as one) in `text`.
std::size_t characters(std::string_view text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A stretch of the joined statement text and where it came from in the model text.
struct JoinedLine {
  std::size_t offset;  // where it starts in the joined text
  std::size_t line;    // 1-based line of the model text
  std::size_t column;  // 1-based column of its first character there
  std::string_view text;
};

}  // namespace

Fenlo Fenlo::from_str(std::string_view text, const Cancellation* cancellation, Progress* progress) {
  std::string joined;
  std::vector<JoinedLine> lines;
  std::size_t start = 0;
  for (std::size_t number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    const std::string_view uncommented = raw.substr(0, raw.find('#'));
    const std::string_view line = trim(uncommented);
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      const std::size_t leading = std::size_t(line.data() - uncommented.data());
      lines.push_back({joined.size(), number, 1 + characters(uncommented.substr(0, leading)), line});
      joined.append(line);
    }
    start = end + 1;
  }
  // The model line and column of an offset into the joined text. Statements come in text
  // order, so the characters before an offset are counted on from the last statement's
  // offset: a model of many statements on one line costs one pass over it, not one per
  // statement.
  std::size_t located_line = 0;   // index into `lines` of the last offset located
  std::size_t counted_bytes = 0;  // bytes of that line counted so far
  std::size_t counted = 0;        // characters in those bytes
  auto locate = [&](std::size_t offset) {
    auto it = std::upper_bound(lines.begin(), lines.end(), offset,
                               [](std::size_t o, const JoinedLine& l) { return o < l.offset; });
    const std::size_t index = std::size_t(std::prev(it) - lines.begin());
    const JoinedLine& line = lines[index];
    const std::size_t within = std::min(offset - line.offset, line.text.size());
    if (index != located_line || within < counted_bytes) {
      located_line = index;
      counted_bytes = 0;
      counted = 0;
    }
    counted += characters(line.text.substr(counted_bytes, within - counted_bytes));
    counted_bytes = within;
    return std::pair{line.line, line.column + counted};
  };

  // The lines after the first that a statement at `offset` of `size` bytes runs on to.
  auto line_starts = [&](std::size_t offset, std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> starts;
    auto it = std::upper_bound(lines.begin(), lines.end(), offset,
                               [](std::size_t o, const JoinedLine& l) { return o < l.offset; });
    for (; it != lines.end() && it->offset < offset + size; ++it) starts.emplace_back(it->offset - offset, it->line);
    return starts;
  };

  Fenlo model;
  std::size_t searched = 0;
  for (const std::string& raw : split_statements(joined)) {
    stop_if_cancelled(cancellation);
    if (progress != nullptr) progress->count(model.statements.size());
    const std::string_view statement = trim(raw);
    const std::size_t offset = joined.find(statement, searched);
    searched = offset == std::string::npos ? searched : offset + statement.size();
    StatementKind kind = StatementKind::Dropped;
    std::size_t index = 0;
    if (auto categorical = CategoricalSource::from_str(statement)) {
      kind = StatementKind::CategoricalSource;
      index = model.categorical_sources.size();
      model.categorical_sources.push_back(std::move(*categorical));
    } else if (auto source = Source::from_str(statement)) {
      kind = StatementKind::Source;
      index = model.sources.size();
      model.sources.push_back(std::move(*source));
    } else if (auto target = Target::from_str(statement)) {
      kind = StatementKind::Target;
      index = model.targets.size();
      model.targets.push_back(std::move(*target));
    } else if (auto clause = Clause::from_str(statement)) {
      kind = StatementKind::Clause;
      index = model.clauses.size();
      model.clauses.push_back(std::move(*clause));
    }
    const auto [line, column] = offset == std::string::npos ? std::pair<std::size_t, std::size_t>{0, 0} : locate(offset);
    model.statements.push_back(Statement{kind, index, TextLocation{line, column, std::string(statement)},
                                         offset == std::string::npos ? decltype(line_starts(0, 0)){}
                                                                     : line_starts(offset, statement.size())});
  }
  // Text after the last period is a statement without its end: dropped, and listed as such.
  const std::string_view rest = trim(std::string_view(joined).substr(searched));
  if (!rest.empty()) {
    const auto [line, column] = locate(std::size_t(rest.data() - joined.data()));
    const std::size_t offset = std::size_t(rest.data() - joined.data());
    model.statements.push_back(
        Statement{StatementKind::Dropped, 0, TextLocation{line, column, std::string(rest)}, line_starts(offset, rest.size())});
  }
  return model;
}

Error Fenlo::located_in_model(const std::vector<StatementRef>& origins, Error error) const {
  if (!error.location || error.location->line == 0 || error.location->line > origins.size()) return error;
  const StatementRef origin = origins[error.location->line - 1];
  const Statement* statement = statement_of(origin.kind, origin.index);
  if (statement == nullptr) return error;
  // clingo's places ("<block>:3:1-9: ") are in the generated program; the rule they name
  // is quoted instead.
  std::string detail;
  std::string_view rest = error.message;
  while (!rest.empty()) {
    const std::size_t open = rest.find("<block>:");
    if (open == std::string_view::npos) {
      detail += rest;
      break;
    }
    detail += rest.substr(0, open);
    const std::size_t colon = rest.find(": ", open);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 2);
  }
  // clingo quotes an unsafe rule as it rewrote it (#count{...} for a choice): the statement
  // says more to whoever wrote it.
  const std::string unsafe = "unsafe variables in:\n";
  if (const std::size_t at = detail.find(unsafe); at != std::string::npos) {
    std::size_t end = at + unsafe.size();
    while (end < detail.size() && detail.compare(end, 2, "  ") == 0) {
      const std::size_t feed = detail.find('\n', end);
      end = feed == std::string::npos ? detail.size() : feed + 1;
    }
    detail.replace(at + unsafe.size(), end - at - unsafe.size(), "  " + statement->location.text + "\n");
    while (detail.ends_with('\n')) detail.pop_back();
    detail += "\nevery variable of a rule must also occur in a literal of its body without 'not'\n";
  }
  error.message =
      located_message(statement->location, detail + "\n(in the rule made for it: " + error.location->text + ")");
  error.location = statement->location;
  return error;
}

const Statement* Fenlo::statement_of(StatementKind kind, std::size_t index) const {
  for (const Statement& statement : statements)
    if (statement.kind == kind && statement.index == index) return &statement;
  return nullptr;
}

std::string cause_counter_key(std::string_view head) {
  if (!has_variable_arg(head)) return std::string(head);
  const std::optional<std::vector<std::string>> args = args_of(head);
  if (!args) return std::string(head);
  std::unordered_map<std::string, std::size_t> renamed;
  std::string key = std::string(predicate_of(head)) + "(";
  for (std::size_t i = 0; i < args->size(); ++i) {
    const std::string& arg = (*args)[i];
    if (i > 0) key += ", ";
    if (starts_uppercase(arg)) {
      auto [it, inserted] = renamed.try_emplace(arg, renamed.size());
      key += "V" + std::to_string(it->second);
    } else {
      key += arg;
    }
  }
  return key + ")";
}

namespace {

bool is_variable(std::string_view arg) { return !arg.empty() && (starts_uppercase(arg) || arg[0] == '_'); }

// Whether every variable among the head's arguments is an argument of some positive literal
// of `literals`.
bool binds_head(std::string_view head, const std::vector<std::string>& literals) {
  std::unordered_set<std::string> bound;
  for (const std::string& literal : literals) {
    if (strip_negation(literal).size() != literal.size()) continue;
    if (const auto args = args_of(literal)) bound.insert(args->begin(), args->end());
  }
  const auto head_args = args_of(head);
  if (!head_args) return true;
  return std::all_of(head_args->begin(), head_args->end(),
                     [&](const std::string& arg) { return !is_variable(arg) || bound.contains(arg); });
}

// Whether a literal has a variable among its arguments (or is one).
bool mentions_variable(std::string_view literal) {
  const std::string_view atom = strip_negation(literal);
  if (const auto args = args_of(atom)) return std::any_of(args->begin(), args->end(), is_variable);
  return is_variable(atom);
}

// Bodies longer than this are split into a chain of rules. The grounder's work on one rule
// grows with the square of its body, and cannot be interrupted within a rule.
constexpr std::size_t kChainedBodyLiterals = 512;

// The rule "head :- body." with each body literal once (a repeated literal adds nothing to
// a conjunction but work for the grounder). A longer body without variables becomes a chain
// "<chain>_1 :- first literals.", "<chain>_2 :- <chain>_1, next literals.", ..., ending in
// "head :- <chain>_k, last literals.": the same models for every other atom.
std::string rule_lines(std::string_view head, const std::vector<std::string>& body, std::string_view chain) {
  std::vector<std::string_view> literals;
  std::unordered_set<std::string_view> seen;
  for (const std::string& literal : body)
    if (seen.insert(literal).second) literals.push_back(literal);
  std::string lines;
  std::string link;  // the chain rule the next rule goes on from
  std::size_t first = 0;
  auto write = [&](std::string_view rule_head, std::size_t end) {
    lines += rule_head;
    const char* separator = " :- ";
    if (!link.empty()) {
      lines.append(separator).append(link);
      separator = ", ";
    }
    for (; first < end; ++first) {
      lines.append(separator).append(literals[first]);
      separator = ", ";
    }
    lines += ".\n";
  };
  if (literals.size() > kChainedBodyLiterals && std::none_of(literals.begin(), literals.end(), mentions_variable)) {
    for (std::size_t k = 1; literals.size() - first > kChainedBodyLiterals; ++k) {
      std::string next = std::string(chain) + "_" + std::to_string(k);
      write(next, first + kChainedBodyLiterals);
      link = std::move(next);
    }
  }
  write(head, literals.size());
  return lines;
}

}  // namespace

std::vector<std::string> Fenlo::interval_names(const Source& source) const {
  std::vector<std::string> names;
  const auto found = comparison_registry.find(source.atom);
  if (found == comparison_registry.end() || found->second.empty()) return names;
  const std::size_t intervals = sorted_thresholds(found->second).size() + 1;
  for (std::size_t k = 0; k < intervals; ++k) names.push_back(interval_atom_name(source.atom, k));
  return names;
}

std::vector<std::string> Fenlo::cause_condition(const Clause& clause) const {
  std::unordered_set<std::string_view> source_predicates;
  for (const Source& source : sources) source_predicates.insert(predicate_of(source.atom));
  std::vector<std::string> condition;
  for (const std::string& literal : clause.body) {
    const std::string_view atom = strip_negation(literal);
    if (!atom.starts_with("fenlo_") && !source_predicates.contains(predicate_of(atom))) condition.push_back(literal);
  }
  // A choice whose condition leaves a head variable unbound would be unsafe: it takes the
  // whole body instead.
  if (!binds_head(clause.atom, condition)) condition = clause.body;
  return condition;
}

namespace {

// Writes the rules of a model's program, noting for each line the statement it was made for.
class AspWriter {
 public:
  AspWriter(const Fenlo& model, std::vector<StatementRef>* origins) : m_(model), origins_(origins) {}

  // Sources: free choices, and for numeric ones a choice of one threshold interval that
  // derives every comparison holding in it. Probability and Boolean sources are chosen only
  // where something reads them (an atom of a body, a predicate with variables, the target).
  void sources(const std::unordered_set<std::string_view>& atoms, const std::unordered_set<std::string_view>& predicates) {
    for (std::size_t s = 0; s < m_.sources.size(); ++s) {
      const Source& source = m_.sources[s];
      switch (source_kind(source.dtype).leaves) {
        case SourceLeaves::Pair:
          if (atoms.contains(source.atom) || predicates.contains(predicate_of(source.atom)))
            emit("{" + source.atom + "}.\n", StatementKind::Source, s);
          break;
        case SourceLeaves::Intervals: numeric_source(s); break;
        case SourceLeaves::Categories: fail("A source of type Categorical cannot be translated");
      }
    }
    for (std::size_t c = 0; c < m_.categorical_sources.size(); ++c)
      emit("1 { " + join(m_.categorical_sources[c].categories, " ; ") + " } 1.\n", StatementKind::CategoricalSource, c);
  }

  // Comparisons with variables hold for a grounding when the ground comparison does. Only
  // numeric sources of the comparison's predicate can ground it, and a comparison written
  // again (the same name) grounds to the rules already written.
  void grounded_comparisons() {
    std::unordered_map<std::string_view, std::vector<const Source*>> numeric_sources;
    for (const Source& source : m_.sources) {
      if (source_kind(source.dtype).leaves == SourceLeaves::Intervals)
        numeric_sources[predicate_of(source.atom)].push_back(&source);
    }
    std::unordered_set<std::string_view> grounded;
    std::unordered_set<std::string> grounding_rules;
    for (std::size_t c = 0; c < m_.clauses.size(); ++c) {
      for (const ComparisonLiteral& comparison : m_.clauses[c].comparisons) {
        if (!comparison.has_variable || !grounded.insert(comparison.name).second) continue;
        const auto candidates = numeric_sources.find(predicate_of(comparison.atom));
        if (candidates == numeric_sources.end()) continue;
        const std::string predicate =
            parameterized_comparison_predicate(predicate_of(comparison.atom), comparison.op, comparison.threshold);
        for (const Source* source : candidates->second) {
          const std::optional<ComparisonLiteral> ground = comparison.ground_for(source->atom);
          if (!ground) continue;
          const auto arguments = args_of(source->atom);
          if (!arguments) continue;
          std::string rule = predicate + "(" + join(*arguments, ", ") + ") :- " + ground->name + ".\n";
          if (grounding_rules.insert(rule).second) emit(rule, StatementKind::Clause, c);
        }
      }
    }
  }

  // Clauses; a weighted one holds only when its freely chosen cause atom does.
  void clauses() {
    std::unordered_map<std::string, std::size_t> head_counters;
    for (std::size_t c = 0; c < m_.clauses.size(); ++c) {
      const Clause& clause = m_.clauses[c];
      const std::string chain = "fenlo_body_" + std::to_string(c);
      if (!clause.probability) {
        emit(rule_lines(clause.atom, clause.body, chain), StatementKind::Clause, c);
        continue;
      }
      const std::size_t k = head_counters[cause_counter_key(clause.atom)]++;
      std::string cause;
      std::string lines;
      if (!has_variable_arg(clause.atom)) {
        cause = cause_atom_name(clause.atom, k);
        lines = "{" + cause + "}.\n";
      } else {
        const auto head_args = args_of(clause.atom);
        cause = cause_atom_base_name(clause.atom, k) + "(" + (head_args ? join(*head_args, ", ") : std::string()) + ")";
        lines = "{" + cause + "} :- " + join(m_.cause_condition(clause), ", ") + ".\n";
      }
      std::vector<std::string> body{cause};
      body.insert(body.end(), clause.body.begin(), clause.body.end());
      lines += rule_lines(clause.atom, body, chain);
      emit(lines, StatementKind::Clause, c);
    }
  }

  std::string program;

 private:
  // Appends lines made for one statement, noting it as their origin.
  void emit(const std::string& lines, StatementKind kind, std::size_t index) {
    program += lines;
    note(std::size_t(std::count(lines.begin(), lines.end(), '\n')), kind, index);
  }

  void note(std::size_t lines, StatementKind kind, std::size_t index) {
    if (origins_ != nullptr) origins_->insert(origins_->end(), lines, StatementRef{kind, index});
  }

  void numeric_source(std::size_t s) {
    const Source& source = m_.sources[s];
    const std::vector<std::string> names = m_.interval_names(source);
    if (names.empty()) return;
    const std::vector<ComparisonEntry>& entries = m_.comparison_registry.at(source.atom);
    const std::vector<double> thresholds = sorted_thresholds(entries);
    const std::size_t intervals = names.size();
    emit("1 { " + join(names, " ; ") + " } 1.\n", StatementKind::Source, s);
    const ThresholdIndex boundaries(thresholds);
    for (const ComparisonEntry& entry : entries) {
      const std::optional<std::size_t> j = boundaries.boundary_of(entry.threshold);
      if (!j) fail("threshold not in registry");
      const std::size_t first = entry.greater ? *j + 1 : 0;
      const std::size_t last = entry.greater ? intervals - 1 : *j;
      for (std::size_t k = first; k <= last; ++k) program.append(entry.name).append(" :- ").append(names[k]).append(".\n");
      note(last + 1 - first, StatementKind::Source, s);
    }
  }

  const Fenlo& m_;
  std::vector<StatementRef>* origins_;
};

}  // namespace

std::string Fenlo::rules_asp(std::optional<std::string_view> target_atom, std::vector<StatementRef>* origins) const {
  std::unordered_set<std::string_view> atoms;
  std::unordered_set<std::string_view> predicates;
  for (const Clause& clause : clauses) {
    for (const std::string& literal : clause.body) {
      const std::string_view atom = strip_negation(literal);
      atoms.insert(atom);
      if (has_variable_arg(atom)) predicates.insert(predicate_of(atom));
    }
  }
  // A source that is itself the target is a free choice too, or the program could never
  // hold it.
  if (target_atom) atoms.insert(*target_atom);

  AspWriter writer(*this, origins);
  writer.sources(atoms, predicates);
  writer.grounded_comparisons();
  writer.clauses();
  return std::move(writer.program);
}

std::string Fenlo::to_asp(std::size_t target_index, std::vector<StatementRef>* origins) const {
  check_index(target_index, targets.size());
  std::string program = rules_asp(targets[target_index].atom, origins);
  program += ":- not " + targets[target_index].atom + ".\n";
  if (origins != nullptr) origins->push_back(StatementRef{StatementKind::Target, target_index});
  return program;
}

}  // namespace fenlo
