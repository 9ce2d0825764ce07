#include "language/compiled.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/memory.hpp"
#include "common/text.hpp"
#include "language/asp.hpp"
#include "language/diagram.hpp"
#include "language/diagnostics.hpp"
#include "language/diagram_circuit.hpp"
#include "language/sdd_diagram_circuit.hpp"
#include "language/ground_program.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The value sizes each semiring accepts (Value errors otherwise; 0 for none). Sizes the
// machine cannot hold are a Memory error.
template <Semiring S>
Status check_value_size(std::size_t value_size) {
  if constexpr (std::is_same_v<S, ProbGradient>) {
    if (value_size != 1) {
      return Error{ErrorKind::Value, "ProbGradient does not support batching (value_size must be 1, got " +
                                         std::to_string(value_size) + ")"};
    }
  }
  if constexpr (std::is_same_v<S, CriticalExplanation>) {
    if (value_size == 0 || value_size % 4 != 0) {
      return Error{ErrorKind::Value, "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got " +
                                         std::to_string(value_size)};
    }
  }
  if (value_size == 0) return Error{ErrorKind::Value, "value_size must be at least 1, got 0"};
  return fenlo::check_value_size(value_size);
}

// A negative or NaN threshold acts as 0 (every difference counts): a mistake, such as a
// lost sign or a missing value, that is refused rather than guessed at.
Status check_update_threshold(double threshold) {
  if (threshold >= 0.0) return Ok{};
  return Error{ErrorKind::Value, "update_threshold must be a number of at least 0, got " + number_text(threshold)};
}

// The bytes a formula and the products made from it take, as solve() counts them.
std::size_t formula_bytes(const Dnf& dnf) {
  std::size_t bytes = 0;
  for (const auto& term : dnf.terms) bytes += 3 * 24 + 16 + (4 + 8 + 4 + 4) * term.size();
  return bytes;
}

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

}  // namespace

template <Semiring S>
CompiledFenlo<S>::CompiledFenlo(SharedCircuit<S> circuit, std::size_t value_size)
    : manager(std::move(circuit)), value_size(value_size) {}

template <Semiring S>
Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile(std::string_view model_text,
                                                                    const CompileOptions& options) {
  try {
    return compile_steps(model_text, options);
  } catch (const Cancelled&) {
    return Error{ErrorKind::Interrupted, "the compilation was interrupted"};
  }
}

template <Semiring S>
Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile_steps(std::string_view model_text,
                                                                          const CompileOptions& options) {
  FENLO_RETURN_IF_ERROR(check_value_size<S>(options.value_size));
  FENLO_RETURN_IF_ERROR(check_update_threshold(options.update_threshold));
  if (options.vtree && options.method != CompileMethod::Diagram)
    return Error{ErrorKind::Value, "vtree applies to method=\"diagram\" only"};
  auto compiled = std::make_unique<CompiledFenlo>(make_shared_circuit<S>(1), options.value_size);
  if (options.progress != nullptr) options.progress->set("reading the text: statements");
  compiled->model = Fenlo::from_str(model_text, options.cancellation, options.progress);
  FENLO_RETURN_IF_ERROR(check_source_atoms(compiled->model));
  compiled->circuit()->with([&](ReactiveCircuit<S>& c) {
    c.value_size = options.value_size;
    c.update_threshold = options.update_threshold;
  });

  FENLO_RETURN_IF_ERROR(compiled->setup_signals());
  if (options.verbose) print("Fenlo setup with " + std::to_string(compiled->leaf_names().size()) + " source signals\n");
  FENLO_RETURN_IF_ERROR(check_target_topics(compiled->model));

  CompileOptions budgeted = options;
  if (!budgeted.memory_budget) budgeted.memory_budget = available_memory_for_process() / 2;
  if (options.method == CompileMethod::Diagram) {
    FENLO_RETURN_IF_ERROR(compiled->compile_diagrams(budgeted));
    return compiled;
  }
  Result<std::vector<Dnf>> formulas = compiled->solve_targets(budgeted);
  if (!formulas) return formulas.error();
  const std::vector<VariableHeadCause> causes = variable_head_causes(compiled->model);
  compiled->create_cause_leaves(causes, formulas.value());
  compiled->relayout_gradients();
  compiled->add_target_formulas(causes, formulas.value());
  return compiled;
}

// One formula per target: its program's stable models without the target atom.
template <Semiring S>
Result<std::vector<Dnf>> CompiledFenlo<S>::solve_targets(const CompileOptions& options) const {
  std::unordered_set<std::string> leaf_names;
  for (std::string& name : this->leaf_names()) leaf_names.insert(std::move(name));
  std::vector<Dnf> formulas;
  std::size_t bytes_left = *options.memory_budget;
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const Target& target = model.targets[i];
    std::vector<StatementRef> origins;
    const std::string program = model.to_asp(i, &origins);
    if (options.verbose) print("Generated ASP program for target " + target.atom + ":\n" + program + "\n");
    if (options.progress != nullptr) options.progress->set("target " + target.topic + ": stable models");
    Result<Dnf> solved =
        solve(program, SolveOptions{.max_models = options.max_models, .memory_budget = bytes_left,
                                    .cancellation = options.cancellation, .progress = options.progress});
    if (!solved) {
      Error error = solved.error();
      if (error.kind == ErrorKind::Model) return model.located_in_model(origins, std::move(error));
      if (error.kind == ErrorKind::Memory) {
        error.message = "Enumerating the stable models of target '" + target.topic + "' (atom " + target.atom +
                        ") would outgrow the memory: " + error.message +
                        ". Compile with method=\"diagram\", which does not enumerate them, or set max_models.";
      }
      return error;
    }
    Dnf dnf = std::move(solved).value();
    bytes_left -= std::min(bytes_left, formula_bytes(dnf));
    // A target that is itself a leaf (a source, a category) keeps its literals.
    dnf.remove_literals(target.atom, !leaf_names.contains(target.atom), !leaf_names.contains("-" + target.atom));
    if (options.verbose) {
      print("Compiled Fenlo for target atom " + target.atom + " into formula over " +
            std::to_string(dnf.terms.size()) + " models\n");
    }
    formulas.push_back(std::move(dnf));
  }
  return formulas;
}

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
  std::optional<SddDiagram> sdd;  // the diagrams over another vtree than the right-linear one
};

// The exactly-one groups of a model: each numeric source's threshold intervals, each
// categorical source's categories.
std::vector<std::vector<std::string>> exactly_one_groups(const Fenlo& model) {
  std::vector<std::vector<std::string>> groups;
  for (const Source& source : model.sources) {
    if (source_kind(source.dtype).leaves != SourceLeaves::Intervals) continue;
    if (std::vector<std::string> names = model.interval_names(source); !names.empty()) groups.push_back(std::move(names));
  }
  for (const CategoricalSource& source : model.categorical_sources) groups.push_back(source.categories);
  return groups;
}

}  // namespace

template <Semiring S>
Status CompiledFenlo<S>::compile_diagrams(const CompileOptions& options) {
  const std::vector<VariableHeadCause> causes = variable_head_causes(model);
  std::vector<DiagramPart> parts(1);
  parts[0].program = model.rules_asp(std::nullopt, &parts[0].origins);
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const std::string& atom = model.targets[i].atom;
    const bool source = std::any_of(model.sources.begin(), model.sources.end(), [&](const Source& s) {
      return s.atom == atom && source_kind(s.dtype).leaves == SourceLeaves::Pair;
    });
    if (source) {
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

  std::unordered_set<std::string> leaf_names;
  std::vector<std::string> paired;  // leaves "x" with a leaf "-x", in leaf order
  const std::vector<std::string> names = this->leaf_names();
  leaf_names.insert(names.begin(), names.end());
  std::unordered_set<std::string_view> seen_pairs;
  for (const std::string& name : names)
    if (!name.starts_with("-") && leaf_names.contains("-" + name) && seen_pairs.insert(name).second)
      paired.push_back(name);
  const std::vector<std::vector<std::string>> groups = exactly_one_groups(model);
  auto is_cause = [&](const DnfAtom& atom) { return cause_of(causes, atom) != nullptr; };
  auto never = [](const DnfAtom&) { return false; };
  for (DiagramPart& part : parts) {
    if (part.targets.empty()) continue;
    const Target& first = model.targets[part.targets.front()];
    if (options.verbose) print("Generated ASP program for target " + first.atom + ":\n" + part.program + "\n");
    if (options.progress != nullptr) options.progress->set("target " + first.topic + ": diagram nodes");
    Result<GroundProgram> grounded = ground_program(part.program, options.cancellation, options.progress);
    if (!grounded) {
      if (grounded.error().kind == ErrorKind::Model) return model.located_in_model(part.origins, grounded.error());
      return grounded.error();
    }
    part.ground = std::move(grounded).value();
    // The causes of variable heads get their leaves once the diagrams are known; they count
    // as leaves already.
    std::unordered_set<std::string> cause_names;
    for (const ShownAtom& shown : part.ground.shown) {
      if (!is_cause(shown.symbol)) continue;
      cause_names.insert(shown.symbol.text);
      cause_names.insert("-" + shown.symbol.text);
    }
    DiagramInput input;
    input.program = &part.ground;
    for (std::size_t i : part.targets) input.target_atoms.push_back(model.targets[i].atom);
    input.groups = groups;
    if constexpr (S::pair_sums_to_one) {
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
      for (const std::string& name : paired)
        if (!shown.contains(name)) input.free_pairs.emplace_back(name, "-" + name);
    }
    input.has_leaf = [&](std::string_view text) {
      const std::string key(text);
      return leaf_names.contains(key) || cause_names.contains(key);
    };
    input.limits.max_nodes = std::max<std::size_t>(*options.memory_budget / kBytesPerDiagramNode, 1024);
    input.limits.cancel = options.cancellation != nullptr ? options.cancellation->flag() : nullptr;
    input.limits.progress = options.progress;
    input.progress = options.progress;
    if (options.progress != nullptr) options.progress->step("diagram nodes");
    Result<Diagram> built = [&]() -> Result<Diagram> {
      try {
        return build_diagram(input);
      } catch (const BddLimitExceeded& exceeded) {
        return Error{ErrorKind::Memory, "The decision diagram of target '" + first.topic + "' (atom " + first.atom +
                                            ") would outgrow the memory: stopped at " + std::to_string(exceeded.nodes) +
                                            " nodes, the most the " + memory_text(double(*options.memory_budget)) +
                                            " available to it allow"};
      } catch (const BddCancelled&) {
        return Error{ErrorKind::Interrupted, "the compilation of the decision diagrams was interrupted"};
      }
    }();
    if (!built) return built.error();
    part.diagram = std::move(built).value();
    if (options.vtree.value_or(VtreeKind::RightLinear) != VtreeKind::RightLinear) {
      SddLimits limits{.max_nodes = input.limits.max_nodes, .cancel = input.limits.cancel};
      Result<SddDiagram> converted = [&]() -> Result<SddDiagram> {
        try {
          return diagram_to_sdd(part.diagram, *options.vtree, limits);
        } catch (const SddLimitExceeded& exceeded) {
          return Error{ErrorKind::Memory, "The decision diagram of target '" + first.topic + "' (atom " + first.atom +
                                              ") would outgrow the memory: stopped at " +
                                              std::to_string(exceeded.nodes) + " nodes, the most the " +
                                              memory_text(double(*options.memory_budget)) + " available to it allow"};
        } catch (const SddCancelled&) {
          return Error{ErrorKind::Interrupted, "the compilation of the decision diagrams was interrupted"};
        }
      }();
      if (!converted) return converted.error();
      part.sdd = std::move(converted).value();
    }
    if (options.verbose) {
      for (std::size_t k = 0; k < part.targets.size(); ++k) {
        const SddNodeId sdd_root = part.sdd ? part.sdd->roots[k].id() : kSddFalse;
        const std::size_t nodes = part.sdd ? part.sdd->manager->reachable(std::span(&sdd_root, 1)).size()
                                           : part.diagram.manager->reachable(std::span(&part.diagram.roots[k], 1)).size();
        print("Compiled Fenlo for target atom " + model.targets[part.targets[k]].atom + " into a decision diagram of " +
              std::to_string(nodes) + " nodes\n");
      }
    }
  }

  // Cause leaves of variable heads, in the order the first stable model of each target's
  // program lists them, as enumerating the models would create them.
  if (!causes.empty()) {
    std::unordered_set<std::string> handled;
    for (std::size_t i = 0; i < model.targets.size(); ++i) {
      const auto part = std::find_if(parts.begin(), parts.end(), [&](const DiagramPart& p) {
        return std::find(p.targets.begin(), p.targets.end(), i) != p.targets.end();
      });
      const std::size_t k = std::size_t(std::find(part->targets.begin(), part->targets.end(), i) - part->targets.begin());
      if (part->diagram.roots[k] == kBddFalse) continue;
      Result<Dnf> first = solve(model.to_asp(i), SolveOptions{.stop_after = 1, .cancellation = options.cancellation});
      if (!first) return first.error();
      const Dnf& dnf = first.value();
      for (const auto& term : dnf.terms) {
        for (DnfLiteral literal : term) {
          const DnfAtom& atom = dnf.atoms[atom_of(literal)];
          const VariableHeadCause* cause = cause_of(causes, atom);
          if (cause == nullptr || atom.text == model.targets[i].atom || !handled.insert(atom.text).second) continue;
          create_pair(atom.text, cause->p);
          model.parameter_groups[cause->key].push_back(atom.text);
        }
      }
    }
  }
  relayout_gradients();

  std::unordered_map<std::string, std::uint32_t> leaf_index;
  circuit()->with([&](ReactiveCircuit<S>& c) {
    for (const Leaf<S>& leaf : c.leafs) leaf_index.insert_or_assign(leaf.name, leaf.index);
  });
  const bool emitted = circuit()->with([&](ReactiveCircuit<S>& c) {
    for (const DiagramPart& part : parts) {
      if (part.targets.empty()) continue;
      std::vector<std::string> topics;
      for (std::size_t i : part.targets) topics.push_back(model.targets[i].topic);
      const bool complete =
          part.sdd ? emit_sdd_diagram(c, part.diagram, *part.sdd, leaf_index, topics, options.cancellation,
                                      options.progress)
                   : emit_diagram(c, part.diagram, leaf_index, topics, options.cancellation, options.progress);
      if (!complete) return false;
    }
    c.update_dependencies();
    return true;
  });
  if (!emitted) return Error{ErrorKind::Interrupted, "the compilation of the decision diagrams was interrupted"};
  return Ok{};
}

// Weighted clauses whose heads have variables: a cause leaf pair for every grounding of
// their causes met in a stable model, in the order the formulas meet them.
template <Semiring S>
void CompiledFenlo<S>::create_cause_leaves(const std::vector<VariableHeadCause>& causes,
                                           const std::vector<Dnf>& formulas) {
  if (causes.empty()) return;
  std::unordered_set<std::string> handled;
  for (const Dnf& dnf : formulas) {
    for (const auto& term : dnf.terms) {
      for (DnfLiteral literal : term) {
        const DnfAtom& atom = dnf.atoms[atom_of(literal)];
        const VariableHeadCause* cause = cause_of(causes, atom);
        if (cause == nullptr || !handled.insert(atom.text).second) continue;
        create_pair(atom.text, cause->p);
        model.parameter_groups[cause->key].push_back(atom.text);
      }
    }
  }
}

// ProbGradient: every leaf gets a gradient slot for itself, so the value size becomes
// 1 + the number of leaves.
template <Semiring S>
void CompiledFenlo<S>::relayout_gradients() {
  if constexpr (std::is_same_v<S, ProbGradient>) {
    circuit()->with([](ReactiveCircuit<S>& c) {
      const std::size_t width = 1 + c.leafs.size();
      c.value_size = width;
      for (Leaf<S>& leaf : c.leafs) {
        if (leaf.value->empty()) check_index(0, 0);
        Vector relaid(width, 0.0);
        relaid[0] = (*leaf.value)[0];
        relaid[1 + leaf.index] = 1.0;
        leaf.value = share(std::move(relaid));
      }
    });
  }
}

namespace {

// The complementary pairs among the leaves: each leaf "x" whose negation "-x" is a leaf too
// (the sources of kind Probability and Boolean, the causes of weighted clauses), as
// (positive, negated) indices in positive leaf order. Of leaves sharing a name the last
// one counts, as in the formulas.
using LeafPair = std::pair<std::uint32_t, std::uint32_t>;

std::vector<LeafPair> leaf_pairs(const std::unordered_map<std::string, std::uint32_t>& index_of) {
  std::vector<LeafPair> pairs;
  for (const auto& [name, index] : index_of) {
    if (name.starts_with("-")) continue;
    if (auto negated = index_of.find("-" + name); negated != index_of.end()) pairs.emplace_back(index, negated->second);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// A formula is a disjunction: two stable models that name the same leaves (they differ only
// in atoms without leaves, such as a cycle through negation that nothing reads) are one
// explanation, counted once.
void drop_repeated_products(SumProduct& products) {
  struct Hash {
    std::size_t operator()(const Product& p) const {
      std::size_t h = p.size();
      for (std::uint32_t x : p) h = h * 1000003u ^ x;
      return h;
    }
  };
  std::unordered_set<Product, Hash> seen;
  SumProduct kept;
  kept.reserve(products.size());
  for (Product& product : products) {
    Product key = product;
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(product));
  }
  products = std::move(kept);
}

// In a semiring where a leaf pair does not sum to one, an explanation that leaves a pair
// open (a source that no rule mentions, a cause where its choice cannot be made) stands for
// both of its sides. Each such product reads, as its one child, a chain of nodes over the
// pairs it leaves open: the node of a pair sums the pair's two sides, each times the rest of
// the chain. Chains are shared by every product, of every target, that leaves the same
// pairs open after the first.
template <Semiring S>
class PairSmoothing {
 public:
  PairSmoothing(std::vector<LeafPair> pairs, std::size_t leaf_count) : pairs_(std::move(pairs)), present_(leaf_count) {}

  // Connects the chain of each product of `node` (in the order of `products`) that leaves
  // pairs open.
  void smooth(ReactiveCircuit<S>& c, std::uint32_t node, const SumProduct& products) {
    std::vector<std::uint32_t> open;
    for (std::size_t p = 0; p < products.size(); ++p) {
      for (std::uint32_t leaf : products[p]) present_[leaf] = 1;
      open.clear();
      for (std::uint32_t k = 0; k < pairs_.size(); ++k)
        if (!present_[pairs_[k].first] && !present_[pairs_[k].second]) open.push_back(k);
      for (std::uint32_t leaf : products[p]) present_[leaf] = 0;
      if (!open.empty()) c.connect(node, chain(c, open), p);
    }
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t chain(ReactiveCircuit<S>& c, const std::vector<std::uint32_t>& open) {
    std::uint32_t tail = kNone;
    for (std::size_t i = open.size(); i-- > 0;) {
      const auto [it, fresh] = chains_.try_emplace({open[i], tail}, kNone);
      if (fresh) {
        const std::uint32_t node = c.structure.add_node(AlgebraicCircuit(c.value_size));
        c.levels.reset();
        c.invalid_nodes.insert(node);
        for (std::uint32_t leaf : {pairs_[open[i]].first, pairs_[open[i]].second}) {
          AlgebraicCircuit& formula = c.structure.node(node);
          const std::size_t product = formula.push_minterm({formula.ensure_leaf(leaf)});
          c.leafs[leaf].dependents.insert(node);
          if (tail != kNone) c.connect(node, tail, product);
        }
        it->second = node;
      }
      tail = it->second;
    }
    return tail;
  }

  std::vector<LeafPair> pairs_;
  std::vector<std::uint8_t> present_;  // by leaf, while a product is looked at
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> chains_;  // (pair, rest of chain) -> node
};

}  // namespace

// Each stable model of a target becomes one product of the leaves its literals name.
template <Semiring S>
void CompiledFenlo<S>::add_target_formulas(const std::vector<VariableHeadCause>& causes,
                                           const std::vector<Dnf>& formulas) {
  std::unordered_map<std::string, std::uint32_t> index_of;
  std::size_t leaf_count = 0;
  circuit()->with([&](ReactiveCircuit<S>& c) {
    for (const Leaf<S>& leaf : c.leafs) index_of.insert_or_assign(leaf.name, leaf.index);
    leaf_count = c.leafs.size();
  });
  std::optional<PairSmoothing<S>> smoothing;
  if constexpr (!S::pair_sums_to_one) smoothing.emplace(leaf_pairs(index_of), leaf_count);
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const Dnf& dnf = formulas[i];
    // The leaf of every literal of the formula, looked up once.
    std::vector<std::optional<std::uint32_t>> leaf_of(2 * dnf.atoms.size());
    for (std::uint32_t a = 0; a < dnf.atoms.size(); ++a) {
      for (DnfLiteral literal : {positive_literal(a), negative_literal(a)}) {
        if (auto it = index_of.find(dnf.literal_text(literal)); it != index_of.end()) leaf_of[literal] = it->second;
      }
    }
    // The target atom, true in every model, was removed from the terms; a choice condition
    // that mentions it is judged on the whole model.
    const auto target_atom = std::find_if(dnf.atoms.begin(), dnf.atoms.end(),
                                          [&](const DnfAtom& atom) { return atom.text == model.targets[i].atom; });
    SumProduct products;
    for (const auto& term : dnf.terms) {
      // A negated cause grounding enters only where its choice condition holds: elsewhere
      // the cause could not be chosen, and its absence is no event.
      std::optional<TrueAtoms> atoms;
      Product product;
      for (DnfLiteral literal : term) {
        if (!leaf_of[literal]) continue;
        if (!is_positive(literal)) {
          const DnfAtom& atom = dnf.atoms[atom_of(literal)];
          if (const VariableHeadCause* cause = cause_of(causes, atom)) {
            if (!atoms) {
              atoms = true_atoms(dnf, term);
              if (target_atom != dnf.atoms.end()) (*atoms)[target_atom->predicate].push_back(&*target_atom);
            }
            if (!cause->condition_holds(atom, *atoms)) continue;
          }
        }
        product.push_back(*leaf_of[literal]);
      }
      products.push_back(std::move(product));
    }
    drop_repeated_products(products);
    circuit()->with([&](ReactiveCircuit<S>& c) {
      const std::string& topic = model.targets[i].topic;
      c.add_sum_product(products, topic);
      if (smoothing) smoothing->smooth(c, c.targets.at(topic), products);
    });
  }
}

#define FENLO_DEFINE_COMPILED(S)                                                                        \
  template CompiledFenlo<S>::CompiledFenlo(SharedCircuit<S>, std::size_t);                              \
  template Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile(std::string_view,       \
                                                                               const CompileOptions&);  \
  template Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile_steps(std::string_view, \
                                                                                     const CompileOptions&); \
  template Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile(                         \
      std::string_view, std::size_t, bool, double, std::optional<std::size_t>);                         \
  template SharedCircuit<S> CompiledFenlo<S>::circuit() const;                                          \
  template const ParameterGroups& CompiledFenlo<S>::parameter_groups() const;                           \
  template Result<std::vector<Dnf>> CompiledFenlo<S>::solve_targets(const CompileOptions&) const;       \
  template Status CompiledFenlo<S>::compile_diagrams(const CompileOptions&);                            \
  template void CompiledFenlo<S>::create_cause_leaves(const std::vector<VariableHeadCause>&,             \
                                                      const std::vector<Dnf>&);                           \
  template void CompiledFenlo<S>::relayout_gradients();                                                 \
  template void CompiledFenlo<S>::add_target_formulas(const std::vector<VariableHeadCause>&,             \
                                                      const std::vector<Dnf>&);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_COMPILED)
#undef FENLO_DEFINE_COMPILED

}  // namespace fenlo
