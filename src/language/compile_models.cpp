// The models compile method: one answer-set program per target, its stable models
// enumerated (asp.hpp), each model one product of the leaves its literals name.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "circuit/plan.hpp"
#include "common/text.hpp"
#include "language/asp.hpp"
#include "language/compilation.hpp"
#include "language/grounding.hpp"

namespace fenlo {

namespace {

// One formula per target: its program's stable models without the target atom.
Result<std::vector<Dnf>> solve_targets(const Compilation& compilation, const CompileOptions& options) {
  const Fenlo& model = compilation.model;
  const auto& leaf_index = compilation.leaf_index;
  std::vector<Dnf> formulas;
  std::size_t bytes_left = *options.memory_budget;
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const Target& target = model.targets[i];
    std::vector<StatementRef> origins;
    const std::string program = model.to_asp(i, &origins);
    if (options.verbose) print_to_stdout("Generated ASP program for target " + target.atom + ":\n" + program + "\n");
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
    dnf.remove_literals(target.atom, !leaf_index.contains(target.atom), !leaf_index.contains("-" + target.atom));
    if (options.verbose) {
      print_to_stdout("Compiled Fenlo for target atom " + target.atom + " into formula over " +
            std::to_string(dnf.terms.size()) + " models\n");
    }
    formulas.push_back(std::move(dnf));
  }
  return formulas;
}

// Weighted clauses whose heads have variables: a cause leaf pair for every grounding of
// their causes met in a stable model, in the order the formulas meet them.
void create_cause_leaves(Compilation& compilation, const std::vector<VariableHeadCause>& causes,
                         const std::vector<Dnf>& formulas) {
  if (causes.empty()) return;
  std::unordered_set<std::string> handled;
  for (const Dnf& dnf : formulas) {
    for (const auto& term : dnf.terms) {
      for (DnfLiteral literal : term) {
        const DnfAtom& atom = dnf.atoms[atom_of(literal)];
        const VariableHeadCause* cause = cause_of(causes, atom);
        if (cause == nullptr || !handled.insert(atom.text).second) continue;
        compilation.add_cause(atom.text, cause->p, cause->key);
      }
    }
  }
}


using LeafPair = std::pair<std::uint32_t, std::uint32_t>;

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
class PairSmoothing {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  PairSmoothing(std::vector<LeafPair> pairs, std::size_t leaf_count) : pairs_(std::move(pairs)), present_(leaf_count) {}

  // The plan node of the chain over the pairs `product` leaves open, made on first use;
  // kNone when it leaves none open.
  std::uint32_t chain_for(CircuitPlan& plan, const Product& product) {
    for (std::uint32_t leaf : product) present_[leaf] = 1;
    open_.clear();
    for (std::uint32_t k = 0; k < pairs_.size(); ++k)
      if (!present_[pairs_[k].first] && !present_[pairs_[k].second]) open_.push_back(k);
    for (std::uint32_t leaf : product) present_[leaf] = 0;
    std::uint32_t tail = kNone;
    for (std::size_t i = open_.size(); i-- > 0;) {
      const auto [it, fresh] = chains_.try_emplace({open_[i], tail}, kNone);
      if (fresh) {
        it->second = plan.add_node();
        for (std::uint32_t leaf : {pairs_[open_[i]].first, pairs_[open_[i]].second}) {
          PlanProduct side{.node = it->second, .leaves = {leaf}, .children = {}};
          if (tail != kNone) side.children.push_back(tail);
          plan.products.push_back(std::move(side));
        }
      }
      tail = it->second;
    }
    return tail;
  }

 private:
  std::vector<LeafPair> pairs_;
  std::vector<std::uint8_t> present_;  // by leaf, while a product is looked at
  std::vector<std::uint32_t> open_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> chains_;  // (pair, rest of chain) -> node
};

// Each stable model of a target becomes one product of the leaves its literals name: the
// plan of every target's node (and of the chains that smooth its open pairs), then built into
// the circuit at once.
CircuitPlan target_formulas_plan(const Compilation& compilation, const std::vector<VariableHeadCause>& causes,
                                const std::vector<Dnf>& formulas, PlanFlavour flavour) {
  const Fenlo& model = compilation.model;
  const auto& index_of = compilation.leaf_index;
  std::optional<PairSmoothing> smoothing;
  if (flavour == PlanFlavour::PairsOpen) smoothing.emplace(compilation.leaf_pairs(), compilation.program.leaves.size());
  CircuitPlan plan;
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
    const std::uint32_t node = plan.add_node();
    plan.targets.emplace_back(model.targets[i].topic, node);
    for (Product& product : products) {
      PlanProduct planned{.node = node, .leaves = std::move(product), .children = {}};
      if (smoothing)
        if (const std::uint32_t chain = smoothing->chain_for(plan, planned.leaves); chain != PairSmoothing::kNone)
          planned.children.push_back(chain);
      plan.products.push_back(std::move(planned));
    }
  }
  return plan;
}

}  // namespace

Status compile_models(Compilation& compilation, const CompileOptions& options, std::span<const PlanFlavour> flavours) {
  FENLO_ASSIGN_OR_RETURN(const std::vector<Dnf> formulas, solve_targets(compilation, options));
  const std::vector<VariableHeadCause> causes = variable_head_causes(compilation.model);
  create_cause_leaves(compilation, causes, formulas);
  for (PlanFlavour flavour : flavours)
    compilation.program.plan(flavour) = target_formulas_plan(compilation, causes, formulas, flavour);
  return Ok{};
}

}  // namespace fenlo
