/*
 * Turns a parsed model into a Program. It first checks that each atom has one source, then builds
 * the leaf table, then checks that target topics are unique, and finally runs the chosen compile
 * method. The leaf table comes from the sources (pairs, intervals over registered comparison
 * thresholds, categories) and from the cause leaves of ground weighted clauses. Compilation holds
 * the shared state, and leaf_index maps names to leaf ids for the method steps. The options are
 * kept as a recipe, so that complete_plans() can later compile the same text again for plan
 * flavours that are missing. It also checks that the leaf table it gets is the same.
 */
#include "language/compile.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/memory.hpp"
#include "common/text.hpp"
#include "language/compilation.hpp"
#include "language/grounding.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

// An atom takes its value from one source: two sources (or a category listed twice) would
// each make a leaf under the atom's name, the formulas would read only the one made last,
// and what is written to the other would be lost. A model error at the later statement.
Status check_source_atoms(const Fenlo& model) {
  std::unordered_map<std::string, const Statement*> declared;
  auto claim = [&](const std::string& atom, const Statement& statement) -> Status {
    const auto [it, fresh] = declared.emplace(atom, &statement);
    if (fresh) return Ok{};
    const std::string message =
        it->second == &statement
            ? "the category '" + atom + "' is listed twice; each category needs an atom of its own"
            : "the atom '" + atom + "' is already read from the source on line " +
                  std::to_string(it->second->location.line) +
                  "; an atom takes its value from one source. To use either of two sensors, give each its "
                  "own atom and write a rule for each: " + atom + " if " + atom + "_1. " + atom + " if " + atom +
                  "_2.";
    return Error(ErrorKind::Model, located_message(statement.location, message), statement.location);
  };
  for (const Statement& statement : model.statements) {
    if (statement.kind == StatementKind::Source) {
      FENLO_RETURN_IF_ERROR(claim(model.sources.at(statement.index).atom, statement));
    } else if (statement.kind == StatementKind::CategoricalSource) {
      for (const std::string& category : model.categorical_sources.at(statement.index).categories)
        FENLO_RETURN_IF_ERROR(claim(category, statement));
    }
  }
  return Ok{};
}

Status check_target_topics(const Fenlo& model) {
  std::unordered_set<std::string> topics;
  for (const Target& target : model.targets)
    if (!topics.insert(target.topic).second)
      return Error{ErrorKind::Runtime, "Target channel '" + target.topic + "' is declared twice"};
  return Ok{};
}

// The leaf table of the sources (their comparisons registered) and of the causes of
// ground weighted clauses.
void add_signal_leaves(Compilation& compilation) {
  Fenlo& model = compilation.model;
  // Must run before the interval leaves are made, because their thresholds are read from the
  // registry it fills.
  register_comparisons(model);
  std::vector<ProgramSource>& sources = compilation.program.sources;
  for (const Source& source : model.sources) {
    const auto owner = std::uint32_t(sources.size());
    ProgramSource& out = sources.emplace_back(ProgramSource{.kind = source.dtype, .atom = source.atom,
                                                            .channel = source.topic});
    switch (source_kind(source.dtype).leaves) {
      case SourceLeaves::Pair: {
        const std::uint32_t value = compilation.add_leaf(source.atom, LeafRole::SourceValue, owner, 0.0);
        const std::uint32_t complement =
            compilation.add_leaf("-" + source.atom, LeafRole::SourceComplement, owner, 1.0);
        compilation.program.leaves[value].complement = complement;
        compilation.program.leaves[complement].complement = value;
        sources[owner].leaves = {value, complement};
        break;
      }
      case SourceLeaves::Intervals: {
        out.thresholds = sorted_thresholds(model.comparison_registry.at(source.atom));
        const std::vector<std::string> interval_names = model.interval_names(source);
        for (std::size_t i = 0; i < interval_names.size(); ++i) {
          // Of the interval leaves, only the first starts at 1.0, so one interval holds before any
          // reading arrives.
          const std::uint32_t id = compilation.add_leaf(interval_names[i], LeafRole::Interval, owner, i == 0 ? 1.0 : 0.0);
          sources[owner].leaves.push_back(id);
        }
        break;
      }
      case SourceLeaves::Categories:
        fail("a source of type Categorical cannot be wired");
    }
  }

  // Categorical sources are appended after all the others, so their indices in program.sources
  // follow those of the plain sources.
  for (const CategoricalSource& source : model.categorical_sources) {
    const auto owner = std::uint32_t(sources.size());
    sources.push_back(ProgramSource{.kind = DataType::Categorical, .channel = source.topic,
                                    .categories = source.categories});
    for (const std::string& category : source.categories)
      sources[owner].leaves.push_back(compilation.add_leaf(category, LeafRole::Category, owner, 0.0));
  }

  std::unordered_map<std::string, std::size_t> head_counters;
  const std::unordered_set<std::string> several_arities = names_of_several_arities(model.clauses);
  for (const Clause& clause : model.clauses) {
    if (!clause.probability || has_variable_arg(clause.atom)) continue;
    // Numbers the weighted clauses of each head separately. Two ground weighted clauses with head
    // "a" get the cause names for k = 0 and k = 1, each with its own pair of leaves.
    const std::size_t k = head_counters[clause.atom]++;
    compilation.add_cause(cause_atom_name(clause.atom, k), *clause.probability, group_key(clause.atom, k, several_arities));
  }
}

// Each compile method's steps after the signal leaves: one row per CompileMethod, in
// kCompileMethods' order.
Status compile_targets(Compilation& compilation, const CompileOptions& options, std::span<const PlanFlavour> flavours) {
  using Steps = Status (*)(Compilation&, const CompileOptions&, std::span<const PlanFlavour>);
  static constexpr std::array<std::pair<CompileMethod, Steps>, kCompileMethods.size()> kSteps{{
      {CompileMethod::Models, &compile_models},
      {CompileMethod::Diagram, &compile_diagrams},
  }};
  // Picks the row of options.method. A method without a row ends in fail() rather than compiling
  // nothing.
  for (const auto& [method, steps] : kSteps)
    if (method == options.method) return steps(compilation, options, flavours);
  fail("a compile method without steps");
}

Result<Program> compile_steps(ParsedModel parsed, const CompileOptions& options, std::span<const PlanFlavour> flavours) {
  if (options.vtree && options.method != CompileMethod::Diagram)
    return Error{ErrorKind::Value, "vtree applies to method=\"diagram\" only"};
  Compilation compilation;
  compilation.model = std::move(parsed.model);
  compilation.program.diagnostics = std::move(parsed.diagnostics);
  FENLO_RETURN_IF_ERROR(check_source_atoms(compilation.model));
  add_signal_leaves(compilation);
  if (options.verbose)
    print_to_stdout("Fenlo setup with " + std::to_string(compilation.program.leaves.size()) + " source signals\n");
  FENLO_RETURN_IF_ERROR(check_target_topics(compilation.model));
  for (const Target& target : compilation.model.targets)
    compilation.program.targets.push_back(ProgramTarget{.channel = target.topic, .atom = target.atom});

  CompileOptions budgeted = options;
  if (!budgeted.memory_budget) budgeted.memory_budget = available_memory_for_process() / 2;
  FENLO_RETURN_IF_ERROR(compile_targets(compilation, budgeted, flavours));
  compilation.program.recipe = CompileRecipe{.text = std::move(parsed.text), .method = options.method,
                                             .max_models = options.max_models, .vtree = options.vtree,
                                             .memory_budget = options.memory_budget};
  return std::move(compilation.program);
}

}  // namespace

void register_comparisons(Fenlo& model) {
  // The comparisons by the atom or predicate they compare. A comparison with variables is
  // listed once per name: its name fixes its predicate, arguments, operator and threshold,
  // so a copy written in another clause would ground to the same entries, and grounding
  // every copy against every source of the predicate costs clauses × sources.
  std::unordered_map<std::string_view, std::vector<const ComparisonLiteral*>> parameterised;
  std::unordered_map<std::string_view, std::vector<const ComparisonLiteral*>> ground;
  std::unordered_set<std::string_view> parameterised_names;
  for (const Clause& clause : model.clauses) {
    for (const ComparisonLiteral& literal : clause.comparisons) {
      if (!literal.has_variable) {
        ground[literal.atom].push_back(&literal);
      } else if (parameterised_names.insert(literal.name).second) {
        parameterised[predicate_of(literal.atom)].push_back(&literal);
      }
    }
  }
  for (const Source& source : model.sources) {
    if (source_kind(source.dtype).leaves != SourceLeaves::Intervals) continue;
    std::vector<ComparisonEntry> entries;
    std::unordered_set<std::string> names;
    auto collect = [&](const ComparisonLiteral& literal) {
      // Entries are deduplicated by name per source, so a ground comparison and a parameterised
      // one that grounds to the same name give one entry.
      if (names.insert(literal.name).second)
        entries.push_back(ComparisonEntry{literal.threshold, literal.op == '>', literal.name});
    };
    if (auto it = ground.find(source.atom); it != ground.end())
      for (const ComparisonLiteral* literal : it->second) collect(*literal);
    if (auto it = parameterised.find(predicate_of(source.atom)); it != parameterised.end())
      for (const ComparisonLiteral* literal : it->second)
        if (auto grounded = literal->ground_for(source.atom)) collect(*grounded);
    // Replaces any earlier entries, so calling this again does not add duplicates.
    model.comparison_registry.insert_or_assign(source.atom, std::move(entries));
  }
}

std::string_view leaf_role_name(LeafRole role) {
  static constexpr std::array<std::string_view, kLeafRoles> kNames{
      "source value", "source complement", "interval", "category", "cause", "cause complement"};
  // at() throws std::out_of_range for a role outside the table.
  return kNames.at(std::size_t(role));
}

const ProgramSource* Program::source_named(std::string_view name) const {
  // Non-categorical sources are matched by atom or channel, and categorical ones only by channel.
  // When a name fits both, the non-categorical source is returned.
  for (const ProgramSource& source : sources)
    if (source.kind != DataType::Categorical && (source.atom == name || source.channel == name)) return &source;
  for (const ProgramSource& source : sources)
    if (source.kind == DataType::Categorical && source.channel == name) return &source;
  return nullptr;
}

std::uint32_t Compilation::add_leaf(std::string name, LeafRole role, std::uint32_t owner, double value) {
  if (program.leaves.size() >= 4294967294u) fail("the circuit cannot hold more than 4294967294 leaves");
  const auto id = std::uint32_t(program.leaves.size());
  // The index is written before `name` is moved into the leaf. When several leaves share a name,
  // the index keeps the last one.
  leaf_index.insert_or_assign(name, id);
  program.leaves.push_back(ProgramLeaf{.name = std::move(name), .role = role, .owner = owner, .value = value});
  return id;
}

std::uint32_t Compilation::add_cause(const std::string& name, double p, const std::string& key) {
  // A new group gets the next index, and the vector is only extended when try_emplace actually
  // inserted.
  const auto [group, fresh] = group_index.try_emplace(key, std::uint32_t(program.parameter_groups.size()));
  if (fresh) program.parameter_groups.push_back(ParameterGroup{.key = key, .leaves = {}});
  const std::uint32_t cause = add_leaf(name, LeafRole::Cause, group->second, p);
  // Both leaves are owned by the group. With p = 0.3 the cause holds 0.3 and its complement 0.7.
  // Only the cause leaf is listed in the group.
  const std::uint32_t complement = add_leaf("-" + name, LeafRole::CauseComplement, group->second, 1.0 - p);
  program.leaves[cause].complement = complement;
  program.leaves[complement].complement = cause;
  program.parameter_groups[group->second].leaves.push_back(cause);
  return cause;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Compilation::leaf_pairs() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t id = 0; id < program.leaves.size(); ++id) {
    const ProgramLeaf& leaf = program.leaves[id];
    // Only the SourceValue and Cause side of each pair is taken, so each pair appears once, as
    // (leaf, complement).
    if ((leaf.role == LeafRole::SourceValue || leaf.role == LeafRole::Cause) && leaf.complement != kNoLeaf)
      pairs.emplace_back(id, leaf.complement);
  }
  return pairs;
}

Result<CompileMethod> compile_method_from_name(std::string_view name) {
  std::string names;
  for (std::size_t i = 0; i < kCompileMethods.size(); ++i) {
    if (kCompileMethods[i].name == name) return kCompileMethods[i].method;
    // Builds the list of valid names for the error message. With three methods it reads "a", "b"
    // or "c". On a match the partial list is dropped.
    if (i > 0) names += i + 1 == kCompileMethods.size() ? " or " : ", ";
    names += "\"" + std::string(kCompileMethods[i].name) + "\"";
  }
  return Error{ErrorKind::Value, "method must be " + names + ", got \"" + std::string(name) + "\""};
}

ParsedModel parse_model(std::string_view text, const Cancellation* cancellation, Progress* progress) {
  ParsedModel parsed;
  // The text is kept so that a recipe can compile it again later.
  parsed.text = std::string(text);
  if (progress != nullptr) progress->set("reading the text: statements");
  parsed.model = Fenlo::from_str(text, cancellation, progress);
  if (progress != nullptr) progress->set("checking the text: statements");
  parsed.diagnostics = diagnose(parsed.model, cancellation, progress);
  return parsed;
}

Result<Program> compile(ParsedModel parsed, const CompileOptions& options, std::span<const PlanFlavour> flavours) {
  try {
    return compile_steps(std::move(parsed), options, flavours);
  } catch (const Cancelled&) {
    return Error{ErrorKind::Interrupted, "the compilation was interrupted"};
  }
}

Result<Program> compile(std::string_view text, const CompileOptions& options, std::span<const PlanFlavour> flavours) {
  try {
    return compile_steps(parse_model(text, options.cancellation, options.progress), options, flavours);
  } catch (const Cancelled&) {
    return Error{ErrorKind::Interrupted, "the compilation was interrupted"};
  }
}

Status complete_plans(Program& program, Cancellation* cancellation, Progress* progress) {
  std::vector<PlanFlavour> missing;
  for (std::size_t f = 0; f < kPlanFlavours; ++f)
    if (!program.plans[f]) missing.push_back(PlanFlavour(f));
  if (missing.empty()) return Ok{};
  // Some plans are missing, and without the recipe's text there is nothing to compile them from.
  if (!program.recipe) return Error{ErrorKind::Value, "the program has no plan for every semiring and no text to make one from"};
  const CompileRecipe& recipe = *program.recipe;
  // Compiling again uses the recipe's options but the caller's cancellation and progress.
  const CompileOptions options{.max_models = recipe.max_models, .method = recipe.method, .vtree = recipe.vtree,
                               .memory_budget = recipe.memory_budget, .cancellation = cancellation,
                               .progress = progress};
  FENLO_ASSIGN_OR_RETURN(Program other, compile(recipe.text, options, missing));
  // The leaf table does not depend on the flavour; only the values of causes may have moved
  // since (learning).
  if (other.leaves.size() != program.leaves.size() || other.targets != program.targets ||
      other.parameter_groups != program.parameter_groups)
    fail("compiling a model again gave another leaf table");
  // Names and roles must match leaf by leaf, because the plans refer to leaves by id. Values are
  // not compared, since learning may have changed them.
  for (std::size_t id = 0; id < other.leaves.size(); ++id)
    if (other.leaves[id].name != program.leaves[id].name || other.leaves[id].role != program.leaves[id].role)
      fail("compiling a model again gave another leaf table");
  // Only the missing plans are moved in; the leaf table keeps its current values.
  for (PlanFlavour flavour : missing) program.plan(flavour) = std::move(other.plan(flavour));
  return Ok{};
}

}  // namespace fenlo
