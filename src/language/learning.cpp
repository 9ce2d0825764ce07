/*
 * Implements the learning members of CompiledFenlo: one gradient-descent step on the leaves of the
 * parameter groups, and picking one source's entries out of a gradient map. fit_parameters derives
 * every new leaf value from the current leaves through parameter_steps, then applies them all as
 * one undoable change inside the circuit's `with` call. source_gradients maps a source atom or
 * topic to its leaf names and keeps only those names' gradients. Both are instantiated for every
 * semiring, and instantiations without gradients return a Runtime error.
 */
#include "language/compiled.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "language/matching.hpp"

namespace fenlo {

namespace {

// The steps of one gradient-descent step on the parameter groups (all, or those named in
// `parameters`), decided from the leaves as they are.
std::vector<LeafStep> parameter_steps(const ReactiveCircuit<ProbGradient>& c, const ParameterGroups& groups,
                                      const GradientMap& gradients, double step,
                                      const std::optional<std::vector<std::string>>& parameters) {
  // insert_or_assign means that when several leaves share a name, the last one's index wins.
  std::unordered_map<std::string, std::uint32_t> index_of;
  for (const Leaf<ProbGradient>& leaf : c.leafs) index_of.insert_or_assign(leaf.name, leaf.index);
  // A name missing from `gradients` contributes zero.
  auto gradient_of = [&](const std::string& name) {
    auto it = gradients.find(name);
    return it == gradients.end() ? 0.0 : it->second;
  };
  std::vector<LeafStep> steps;
  for (const auto& [key, names] : groups) {
    // With a list given, only groups whose key it names are stepped; an empty list steps none.
    if (parameters && std::find(parameters->begin(), parameters->end(), key) == parameters->end()) continue;
    // p feeds the cause leaf with p and its negation with 1 − p.
    double g = -0.0;
    // Each name adds its cause leaf's gradient minus its negated leaf's gradient, since the
    // negated leaf carries 1 − p. Example: a = 0.3, -a = 0.1 and b = 0.2 give g = 0.4. Every leaf
    // of the group descends with this shared g.
    for (const std::string& name : names) g += gradient_of(name) - gradient_of("-" + name);
    for (const std::string& name : names) {
      auto leaf = index_of.find(name);
      // A name with no leaf still counts in g but gets no step.
      if (leaf == index_of.end()) continue;
      // Each leaf descends from its own current probability, so leaves of one group may start from
      // different values.
      const double p = descend(leaf_probability(c.leafs[leaf->second]), g, step);
      steps.push_back({leaf->second, p});
      // The negated leaf gets exactly 1 − p and is flagged to join the step pushed just before it.
      if (auto negated = index_of.find("-" + name); negated != index_of.end())
        steps.push_back({negated->second, 1.0 - p, /*joins_previous=*/true});
    }
  }
  return steps;
}

}  // namespace

template <Semiring S>
Status CompiledFenlo<S>::fit_parameters(const GradientMap& gradients, double lr, double loss,
                                        const std::optional<std::vector<std::string>>& parameters,
                                        double timestamp) {
  // Decided at compile time: semirings without a gradient shape never reach the circuit.
  if constexpr (S::shape != ValueShape::ValueAndGradients) {
    return Error{ErrorKind::Runtime, "fit_parameters requires the ProbGradient semiring"};
  } else {
    return circuit()->with([&](ReactiveCircuit<S>& c) -> Status {
      // Running out of memory leaves the circuit as it was and its mutex intact.
      try {
        // The step size is lr × loss. All steps are computed before any leaf changes, so each new
        // value comes from the values before the step.
        const std::vector<LeafStep> steps = parameter_steps(c, model.parameter_groups, gradients, lr * loss, parameters);
        c.undoable([&] { apply_steps(c, steps, timestamp); });
      } catch (const std::bad_alloc&) {
        return Error{ErrorKind::Memory, "out of memory while fitting the parameters; nothing was changed"};
      }
      return Ok{};
    });
  }
}

template <Semiring S>
Result<GradientMap> CompiledFenlo<S>::source_gradients(const GradientMap& gradients, const std::string& name) const {
  if constexpr (!std::is_same_v<S, ProbGradient>) {
    return Error{ErrorKind::Runtime, "source_gradients requires the ProbGradient semiring"};
  } else {
    std::vector<std::string> names;
    auto source = std::find_if(model.sources.begin(), model.sources.end(),
                               [&](const Source& s) { return s.atom == name || s.topic == name; });
    if (source != model.sources.end()) {
      switch (source_kind(source->dtype).leaves) {
        case SourceLeaves::Pair: names.push_back(source->atom); break;
        case SourceLeaves::Intervals: names = model.interval_names(*source); break;
        // A source row of the Categories kind stops here with fail.
        case SourceLeaves::Categories: fail("a source of type Categorical has no leaves of its own");
      }
    } else {
      for (const CategoricalSource& categorical : model.categorical_sources) {
        if (categorical.topic == name) {
          names = categorical.categories;
          break;
        }
      }
    }
    GradientMap out;
    // Names without an entry in `gradients` are left out of the result.
    for (const std::string& n : names)
      if (auto it = gradients.find(n); it != gradients.end()) out.insert_or_assign(n, it->second);
    return out;
  }
}

// Explicit instantiation of both members for each semiring that FENLO_FOR_EACH_SEMIRING lists.
#define FENLO_DEFINE_LEARNING(S)                                                                      \
  template Status CompiledFenlo<S>::fit_parameters(const GradientMap&, double, double,                \
                                                   const std::optional<std::vector<std::string>>&, double); \
  template Result<GradientMap> CompiledFenlo<S>::source_gradients(const GradientMap&, const std::string&) const;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_LEARNING)
#undef FENLO_DEFINE_LEARNING

}  // namespace fenlo
