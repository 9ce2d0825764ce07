// Clause-parameter learning of a running model (ProbGradient only).
#include <algorithm>
#include <new>

#include "model/running_model.hpp"

namespace fenlo {

namespace {

// The steps of one gradient-descent step on the parameter groups (all, or those named in
// `parameters`), decided from the leaves as they are.
std::vector<LeafStep> parameter_steps(const ReactiveCircuit<ProbGradient>& c, const Program& program,
                                      const GradientMap& gradients, double step,
                                      const std::optional<std::vector<std::string>>& parameters) {
  auto gradient_of = [&](std::uint32_t leaf) {
    auto it = gradients.find(program.leaves.at(leaf).name);
    return it == gradients.end() ? 0.0 : it->second;
  };
  std::vector<LeafStep> steps;
  for (const ParameterGroup& group : program.parameter_groups) {
    if (parameters && std::find(parameters->begin(), parameters->end(), group.key) == parameters->end()) continue;
    // p feeds the cause leaf with p and its complement with 1 − p.
    double g = -0.0;
    for (std::uint32_t leaf : group.leaves) g += gradient_of(leaf) - gradient_of(program.leaves.at(leaf).complement);
    for (std::uint32_t leaf : group.leaves) {
      const double p = descend(leaf_probability(c.leafs.at(leaf)), g, step);
      steps.push_back({leaf, p});
      steps.push_back({program.leaves.at(leaf).complement, 1.0 - p, /*joins_previous=*/true});
    }
  }
  return steps;
}

}  // namespace

template <Semiring S>
Status RunningModel<S>::fit_parameters(const GradientMap& gradients, double lr, double loss,
                                       const std::optional<std::vector<std::string>>& parameters, double timestamp) {
  if constexpr (S::shape != ValueShape::ValueAndGradients) {
    return Error{ErrorKind::Runtime, "fit_parameters requires the ProbGradient semiring"};
  } else {
    return manager.circuit->with([&](ReactiveCircuit<S>& c) -> Status {
      // Running out of memory leaves the circuit as it was and its mutex intact.
      try {
        const std::vector<LeafStep> steps = parameter_steps(c, program_, gradients, lr * loss, parameters);
        c.undoable([&] { apply_steps(c, steps, timestamp); });
      } catch (const std::bad_alloc&) {
        return Error{ErrorKind::Memory, "out of memory while fitting the parameters; nothing was changed"};
      }
      return Ok{};
    });
  }
}

template <Semiring S>
Result<GradientMap> RunningModel<S>::source_gradients(const GradientMap& gradients, const std::string& name) const {
  if constexpr (!std::is_same_v<S, ProbGradient>) {
    return Error{ErrorKind::Runtime, "source_gradients requires the ProbGradient semiring"};
  } else {
    GradientMap out;
    const ProgramSource* source = program_.source_named(name);
    if (source == nullptr) return out;
    // A pair's atom only; every interval or category.
    const std::size_t count = source_kind(source->kind).leaves == SourceLeaves::Pair ? 1 : source->leaves.size();
    for (std::size_t i = 0; i < count && i < source->leaves.size(); ++i) {
      const std::string& leaf = program_.leaves.at(source->leaves[i]).name;
      if (auto it = gradients.find(leaf); it != gradients.end()) out.insert_or_assign(leaf, it->second);
    }
    return out;
  }
}

#define FENLO_DEFINE_LEARNING(S)                                                                      \
  template Status RunningModel<S>::fit_parameters(const GradientMap&, double, double,                 \
                                                  const std::optional<std::vector<std::string>>&, double); \
  template Result<GradientMap> RunningModel<S>::source_gradients(const GradientMap&, const std::string&) const;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_LEARNING)
#undef FENLO_DEFINE_LEARNING

}  // namespace fenlo
