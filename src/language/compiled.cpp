#include "language/compiled.hpp"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "language/asp.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The value sizes each semiring accepts; other sizes are internal failures.
template <Semiring S>
void check_value_size(std::size_t value_size) {
  if constexpr (std::is_same_v<S, ProbGradient>) {
    if (value_size != 1)
      fail("ProbGradient does not support batching (value_size must be 1, got " + std::to_string(value_size) + ")");
  }
  if constexpr (std::is_same_v<S, CriticalExplanation>) {
    if (value_size == 0 || value_size % 4 != 0) {
      fail("CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got " +
           std::to_string(value_size));
    }
  }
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
                                                                    std::size_t value_size, bool verbose,
                                                                    double update_threshold,
                                                                    std::optional<std::size_t> max_models) {
  check_value_size<S>(value_size);
  auto compiled = std::make_unique<CompiledFenlo>(make_shared_circuit<S>(1), value_size);
  compiled->model = Fenlo::from_str(model_text);
  compiled->circuit()->with([&](ReactiveCircuit<S>& c) {
    c.value_size = value_size;
    c.update_threshold = update_threshold;
  });

  compiled->setup_signals();
  if (verbose) print("Fenlo setup with " + std::to_string(compiled->leaf_names().size()) + " source signals\n");
  FENLO_RETURN_IF_ERROR(check_target_topics(compiled->model));

  Result<std::vector<Dnf>> formulas = compiled->solve_targets(verbose, max_models);
  if (!formulas) return formulas.error();
  const std::vector<VariableHeadCause> causes = variable_head_causes(compiled->model);
  compiled->create_cause_leaves(causes, formulas.value());
  compiled->relayout_gradients();
  compiled->add_target_formulas(causes, formulas.value());
  return compiled;
}

// One formula per target: its program's stable models without the target atom.
template <Semiring S>
Result<std::vector<Dnf>> CompiledFenlo<S>::solve_targets(bool verbose, std::optional<std::size_t> max_models) const {
  std::unordered_set<std::string> leaf_names;
  for (std::string& name : this->leaf_names()) leaf_names.insert(std::move(name));
  std::vector<Dnf> formulas;
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const Target& target = model.targets[i];
    const std::string program = model.to_asp(i);
    if (verbose) print("Generated ASP program for target " + target.atom + ":\n" + program + "\n");
    Result<Dnf> solved = solve(program, max_models);
    if (!solved) return solved.error();
    Dnf dnf = std::move(solved).value();
    // A target that is itself a leaf (a source, a category) keeps its literals.
    dnf.remove_literals(target.atom, !leaf_names.contains(target.atom), !leaf_names.contains("-" + target.atom));
    if (verbose) {
      print("Compiled Fenlo for target atom " + target.atom + " into formula over " +
            std::to_string(dnf.terms.size()) + " models\n");
    }
    formulas.push_back(std::move(dnf));
  }
  return formulas;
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

// Each stable model of a target becomes one product of the leaves its literals name.
template <Semiring S>
void CompiledFenlo<S>::add_target_formulas(const std::vector<VariableHeadCause>& causes,
                                           const std::vector<Dnf>& formulas) {
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const Dnf& dnf = formulas[i];
    std::unordered_map<std::string, std::uint32_t> index_of;
    circuit()->with([&](ReactiveCircuit<S>& c) {
      for (const Leaf<S>& leaf : c.leafs) index_of.insert_or_assign(leaf.name, leaf.index);
    });
    // The leaf of every literal of the formula, looked up once.
    std::vector<std::optional<std::uint32_t>> leaf_of(2 * dnf.atoms.size());
    for (std::uint32_t a = 0; a < dnf.atoms.size(); ++a) {
      for (DnfLiteral literal : {positive_literal(a), negative_literal(a)}) {
        if (auto it = index_of.find(dnf.literal_text(literal)); it != index_of.end()) leaf_of[literal] = it->second;
      }
    }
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
            if (!atoms) atoms = true_atoms(dnf, term);
            if (!cause->condition_holds(atom, *atoms)) continue;
          }
        }
        product.push_back(*leaf_of[literal]);
      }
      products.push_back(std::move(product));
    }
    circuit()->with([&](ReactiveCircuit<S>& c) { c.add_sum_product(products, model.targets[i].topic); });
  }
}

#define FENLO_DEFINE_COMPILED(S)                                                                        \
  template CompiledFenlo<S>::CompiledFenlo(SharedCircuit<S>, std::size_t);                              \
  template Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile(                         \
      std::string_view, std::size_t, bool, double, std::optional<std::size_t>);                         \
  template Result<std::vector<Dnf>> CompiledFenlo<S>::solve_targets(bool, std::optional<std::size_t>) const; \
  template void CompiledFenlo<S>::create_cause_leaves(const std::vector<VariableHeadCause>&,             \
                                                      const std::vector<Dnf>&);                           \
  template void CompiledFenlo<S>::relayout_gradients();                                                 \
  template void CompiledFenlo<S>::add_target_formulas(const std::vector<VariableHeadCause>&,             \
                                                      const std::vector<Dnf>&);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_COMPILED)
#undef FENLO_DEFINE_COMPILED

}  // namespace fenlo
