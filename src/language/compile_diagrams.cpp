// The diagram compile method: the whole program grounded once, a decision diagram per
// target over the program's choices (diagram.hpp), and the diagrams' nodes emitted as
// circuit nodes (diagram_circuit.hpp).
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/memory.hpp"
#include "common/text.hpp"
#include "language/asp.hpp"
#include "language/compilation.hpp"
#include "language/grounding.hpp"
#include "language/diagram.hpp"
#include "language/diagram_circuit.hpp"
#include "language/ground_program.hpp"

namespace fenlo {

namespace {

// The memory of one diagram node while diagrams are built (the node, the unique table, the
// operation cache) and of the circuit node it becomes.
constexpr std::size_t kBytesPerDiagramNode = 64;

// One program whose targets share a diagram: the rules of the model, for most targets, or
// a program of a target's own (a target that is itself a source nothing else mentions needs
// its own choice).
struct DiagramPart {
  std::vector<std::size_t> targets;
  std::string program;
  std::vector<StatementRef> origins;
  GroundProgram ground;
  Diagram diagram;
};

// What every part's diagrams are built with.
struct DiagramContext {
  const Fenlo& model;
  const std::vector<VariableHeadCause>& causes;
  const CompileOptions& options;
  bool pair_sums_to_one = true;  // the semiring's: a leaf and its negation sum to one
  std::vector<std::vector<std::string>> groups;  // exactly one of each holds
  std::vector<bool> groups_sum_to_one;           // by group
  std::unordered_set<std::string> leaf_names;
  std::vector<std::string> paired;  // leaves "x" with a leaf "-x", in leaf order
};

// The exactly-one groups of a model: each numeric source's threshold intervals, whose
// leaves sum to one (they start one-hot, and the writers send one-hot values or a
// distribution), then each categorical source's categories (which start at zero and hold
// whatever their writer sends).
void add_exactly_one_groups(DiagramContext& context) {
  for (const Source& source : context.model.sources) {
    if (source_kind(source.dtype).leaves != SourceLeaves::Intervals) continue;
    if (std::vector<std::string> names = context.model.interval_names(source); !names.empty()) {
      context.groups.push_back(std::move(names));
      context.groups_sum_to_one.push_back(true);
    }
  }
  for (const CategoricalSource& source : context.model.categorical_sources) {
    context.groups.push_back(source.categories);
    context.groups_sum_to_one.push_back(false);
  }
}

// The programs the targets' diagrams are built from: the model's rules, shared by every
// target but those that are themselves a source's atom and need a choice of their own.
std::vector<DiagramPart> diagram_parts(const Fenlo& model) {
  std::vector<DiagramPart> parts(1);
  parts[0].program = model.rules_asp(std::nullopt, &parts[0].origins);
  std::unordered_set<std::string_view> pair_sources;
  for (const Source& s : model.sources)
    if (source_kind(s.dtype).leaves == SourceLeaves::Pair) pair_sources.insert(s.atom);
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const std::string& atom = model.targets[i].atom;
    if (pair_sources.contains(atom)) {
      DiagramPart own;
      own.program = model.rules_asp(atom, &own.origins);
      if (own.program != parts[0].program) {
        own.targets.push_back(i);
        parts.push_back(std::move(own));
        continue;
      }
    }
    parts[0].targets.push_back(i);
  }
  return parts;
}

Error outgrown(const Target& first, std::size_t nodes, const CompileOptions& options) {
  return Error{ErrorKind::Memory, "The decision diagram of target '" + first.topic + "' (atom " + first.atom +
                                      ") would outgrow the memory: stopped at " + std::to_string(nodes) +
                                      " nodes, the most the " + memory_text(double(*options.memory_budget)) +
                                      " available to it allow"};
}

Error interrupted() {
  return Error{ErrorKind::Interrupted, "the compilation of the decision diagrams was interrupted"};
}

// What the diagram builder is given for `part` once it is grounded: its targets, the leaves,
// and how pairs a product leaves open are read in the semiring.
DiagramInput diagram_input(const DiagramPart& part, const DiagramContext& context,
                           const std::unordered_set<std::string>& cause_names) {
  auto is_cause = [&context](const DnfAtom& atom) { return cause_of(context.causes, atom) != nullptr; };
  auto never = [](const DnfAtom&) { return false; };
  DiagramInput input;
  input.program = &part.ground;
  for (std::size_t i : part.targets) input.target_atoms.push_back(context.model.targets[i].atom);
  input.groups = context.groups;
  input.groups_sum_to_one = context.groups_sum_to_one;
  if (context.pair_sums_to_one) {
    // A pair's two sides sum to one: a cause leaves its pair out where its choice cannot
    // be made, and a pair the program has no atom for needs nothing either.
    input.conditional_negation = is_cause;
    input.free_choice = never;
  } else {
    // Every explanation decides every pair: a cause is free where its choice cannot be
    // made, and a pair the program has no atom for is free everywhere.
    input.conditional_negation = never;
    input.free_choice = is_cause;
    std::unordered_set<std::string_view> shown;
    for (const ShownAtom& atom : part.ground.shown) shown.insert(atom.symbol.text);
    for (const std::string& name : context.paired)
      if (!shown.contains(name)) input.free_pairs.emplace_back(name, "-" + name);
  }
  input.has_leaf = [&context, &cause_names](std::string_view text) {
    const std::string key(text);
    return context.leaf_names.contains(key) || cause_names.contains(key);
  };
  const CompileOptions& options = context.options;
  input.limits.max_nodes = std::max<std::size_t>(*options.memory_budget / kBytesPerDiagramNode, 1024);
  input.limits.cancel = options.cancellation != nullptr ? options.cancellation->flag() : nullptr;
  input.vtree = options.vtree;
  input.progress = options.progress;
  return input;
}

// Grounds `part`'s program and builds its targets' diagrams over the vtree the options ask
// for.
Status build_part(DiagramPart& part, const DiagramContext& context) {
  const CompileOptions& options = context.options;
  const Target& first = context.model.targets[part.targets.front()];
  if (options.verbose) print_to_stdout("Generated ASP program for target " + first.atom + ":\n" + part.program + "\n");
  if (options.progress != nullptr) options.progress->set("target " + first.topic + ": diagram nodes");
  Result<GroundProgram> grounded = ground_program(part.program, options.cancellation, options.progress);
  if (!grounded) {
    if (grounded.error().kind == ErrorKind::Model) return context.model.located_in_model(part.origins, grounded.error());
    return grounded.error();
  }
  part.ground = std::move(grounded).value();
  // The causes of variable heads get their leaves once the diagrams are known; they count
  // as leaves already.
  std::unordered_set<std::string> cause_names;
  for (const ShownAtom& shown : part.ground.shown) {
    if (cause_of(context.causes, shown.symbol) == nullptr) continue;
    cause_names.insert(shown.symbol.text);
    cause_names.insert("-" + shown.symbol.text);
  }
  const DiagramInput input = diagram_input(part, context, cause_names);
  if (options.progress != nullptr) options.progress->step("diagram nodes");
  try {
    FENLO_ASSIGN_OR_RETURN(part.diagram, build_diagram(input));
  } catch (const SddLimitExceeded& exceeded) {
    return outgrown(first, exceeded.nodes, options);
  } catch (const SddCancelled&) {
    return interrupted();
  }
  if (options.verbose) {
    for (std::size_t k = 0; k < part.targets.size(); ++k) {
      const SddNodeId root = part.diagram.roots[k].id();
      const std::size_t nodes = part.diagram.manager->reachable(std::span(&root, 1)).size();
      print_to_stdout("Compiled Fenlo for target atom " + context.model.targets[part.targets[k]].atom +
                      " into a decision diagram of " + std::to_string(nodes) + " nodes\n");
    }
  }
  return Ok{};
}

// Appends every part's diagrams to `plan` as the circuits of their targets; false when
// cancelled.
bool plan_parts(CircuitPlan& plan, const std::vector<DiagramPart>& parts, const Compilation& compilation,
                bool pair_sums_to_one, const CompileOptions& options) {
  for (const DiagramPart& part : parts) {
    if (part.targets.empty()) continue;
    std::vector<std::string> topics;
    for (std::size_t i : part.targets) topics.push_back(compilation.model.targets[i].topic);
    if (!plan_diagram(plan, part.diagram, compilation.leaf_index, topics, pair_sums_to_one, options.cancellation,
                      options.progress))
      return false;
  }
  return true;
}

// Cause leaves of variable heads, in the order the first stable model of each target's
// program lists them, as enumerating the models would create them.
Status create_first_model_cause_leaves(Compilation& compilation, const std::vector<VariableHeadCause>& causes,
                                       const std::vector<std::uint8_t>& unsatisfiable, const CompileOptions& options) {
  if (causes.empty()) return Ok{};
  const Fenlo& model = compilation.model;
  std::unordered_set<std::string> handled;
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    if (unsatisfiable[i]) continue;
    FENLO_ASSIGN_OR_RETURN(const Dnf first,
                           solve(model.to_asp(i), SolveOptions{.stop_after = 1, .cancellation = options.cancellation}));
    for (const auto& term : first.terms) {
      for (DnfLiteral literal : term) {
        const DnfAtom& atom = first.atoms[atom_of(literal)];
        const VariableHeadCause* cause = cause_of(causes, atom);
        if (cause == nullptr || atom.text == model.targets[i].atom || !handled.insert(atom.text).second) continue;
        compilation.add_cause(atom.text, cause->p, cause->key);
      }
    }
  }
  return Ok{};
}

// The diagrams of every part for one flavour, over the leaves the table had before the
// causes of variable heads were given theirs (`base`: its leaf names and paired leaves).
Result<std::vector<DiagramPart>> build_parts(const DiagramContext& base, bool pair_sums_to_one) {
  std::vector<DiagramPart> parts = diagram_parts(base.model);
  DiagramContext context = base;
  context.pair_sums_to_one = pair_sums_to_one;
  for (DiagramPart& part : parts)
    if (!part.targets.empty()) FENLO_RETURN_IF_ERROR(build_part(part, context));
  return parts;
}

}  // namespace

Status compile_diagrams(Compilation& compilation, const CompileOptions& options,
                        std::span<const PlanFlavour> flavours) {
  const std::vector<VariableHeadCause> causes = variable_head_causes(compilation.model);
  DiagramContext base{.model = compilation.model, .causes = causes, .options = options};
  add_exactly_one_groups(base);
  for (const ProgramLeaf& leaf : compilation.program.leaves) base.leaf_names.insert(leaf.name);
  std::unordered_set<std::string_view> seen_pairs;
  for (const auto& [leaf, complement] : compilation.leaf_pairs()) {
    const std::string& name = compilation.program.leaves[leaf].name;
    if (seen_pairs.insert(name).second) base.paired.push_back(name);
  }
  // The cause leaves of variable heads are made once, after the first flavour's diagrams
  // (which decide which targets are satisfiable: the same in every flavour); the diagrams
  // of each flavour count them as leaves already.
  bool causes_made = false;
  for (PlanFlavour flavour : flavours) {
    const bool pair_sums_to_one = flavour == PlanFlavour::PairsSumToOne;
    FENLO_ASSIGN_OR_RETURN(const std::vector<DiagramPart> parts,
                           build_parts(base, pair_sums_to_one));
    if (!causes_made) {
      std::vector<std::uint8_t> unsatisfiable(compilation.model.targets.size(), 0);
      for (const DiagramPart& part : parts)
        for (std::size_t k = 0; k < part.targets.size(); ++k)
          unsatisfiable[part.targets[k]] = part.diagram.roots[k].is_false();
      FENLO_RETURN_IF_ERROR(create_first_model_cause_leaves(compilation, causes, unsatisfiable, options));
      causes_made = true;
    }
    CircuitPlan plan;
    if (!plan_parts(plan, parts, compilation, pair_sums_to_one, options)) return interrupted();
    compilation.program.plan(flavour) = std::move(plan);
  }
  return Ok{};
}

}  // namespace fenlo
