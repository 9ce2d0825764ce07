#include "language/compiled.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "circuit/category.hpp"
#include "language/asp.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string group_key(std::string_view head, std::size_t k) {
  return std::string(predicate_of(head)) + "#" + std::to_string(k);
}

// --- Whether the choice condition of a cause grounding holds in one stable model.

bool is_variable(std::string_view arg) { return !arg.empty() && (starts_uppercase(arg) || arg[0] == '_'); }

struct AtomPattern {
  std::string predicate;
  std::optional<std::vector<std::string>> args;
  bool negated = false;
  bool builtin = false;  // an arithmetic comparison such as "X != Y": not checked
};

AtomPattern pattern_of(std::string_view literal) {
  AtomPattern p;
  std::size_t negations = 0;
  for (;;) {
    const std::string_view rest = strip_negation(literal);
    if (rest.size() == literal.size()) break;
    // strip_negation takes every leading "not"; count them one at a time.
    std::string_view one = literal.substr(3);
    while (!one.empty() && (one[0] == ' ' || one[0] == '\t' || one[0] == '\n' || one[0] == '\r')) one.remove_prefix(1);
    literal = one;
    ++negations;
  }
  p.negated = negations % 2 == 1;
  p.builtin = literal.find_first_of("=<>") != std::string_view::npos;
  p.predicate = std::string(predicate_of(literal));
  p.args = args_of(literal);
  return p;
}

using Binding = std::map<std::string, std::string>;

bool match(const AtomPattern& p, const AtomPattern& atom, Binding& binding) {
  if (p.predicate != atom.predicate || p.args.has_value() != atom.args.has_value()) return false;
  if (!p.args) return true;
  if (p.args->size() != atom.args->size()) return false;
  for (std::size_t i = 0; i < p.args->size(); ++i) {
    const std::string& arg = (*p.args)[i];
    const std::string& value = (*atom.args)[i];
    if (arg == "_") continue;
    if (is_variable(arg)) {
      auto [it, inserted] = binding.try_emplace(arg, value);
      if (!inserted && it->second != value) return false;
    } else if (arg != value) {
      return false;
    }
  }
  return true;
}

// True atoms of one stable model, by predicate.
using TrueAtoms = std::unordered_map<std::string, std::vector<AtomPattern>>;

bool satisfiable(const std::vector<AtomPattern>& positives, std::size_t i, Binding& binding,
                 const std::vector<AtomPattern>& negatives, const TrueAtoms& atoms) {
  if (i == positives.size()) {
    for (const AtomPattern& n : negatives) {
      auto it = atoms.find(n.predicate);
      if (it == atoms.end()) continue;
      for (const AtomPattern& atom : it->second) {
        Binding probe = binding;
        if (match(n, atom, probe)) return false;
      }
    }
    return true;
  }
  auto it = atoms.find(positives[i].predicate);
  if (it == atoms.end()) return false;
  for (const AtomPattern& atom : it->second) {
    Binding next = binding;
    if (match(positives[i], atom, next) && satisfiable(positives, i + 1, next, negatives, atoms)) return true;
  }
  return false;
}

}  // namespace

namespace {

// A weighted clause whose head has variables: its cause groundings become leaves here.
struct VariableHeadCause {
  std::string base;  // cause_atom_base_name(head, k)
  std::size_t arity = 0;
  double p = 0.0;
  std::string key;  // parameter group
  std::vector<std::string> head_args;
  std::vector<AtomPattern> positives;  // the choice condition
  std::vector<AtomPattern> negatives;

  // Whether the cause grounding `g` (its text without "-") belongs to this clause.
  bool names(std::string_view g) const {
    if (!g.starts_with(base)) return false;
    std::string_view rest = g.substr(base.size());
    if (rest.empty()) return arity == 0;
    if (rest[0] != '(') return false;
    std::optional<std::vector<std::string>> args = args_of(g);
    return args && args->size() == arity;
  }

  // Whether the grounded choice condition of `g` holds among `atoms`.
  bool condition_holds(std::string_view g, const TrueAtoms& atoms) const {
    Binding binding;
    std::optional<std::vector<std::string>> args = args_of(g);
    for (std::size_t i = 0; args && i < head_args.size() && i < args->size(); ++i) {
      if (is_variable(head_args[i])) {
        auto [it, inserted] = binding.try_emplace(head_args[i], (*args)[i]);
        if (!inserted && it->second != (*args)[i]) return false;
      } else if (head_args[i] != (*args)[i]) {
        return false;
      }
    }
    return satisfiable(positives, 0, binding, negatives, atoms);
  }
};

}  // namespace

template <Semiring S>
CompiledFenlo<S>::CompiledFenlo(SharedCircuit<S> circuit, std::size_t value_size)
    : manager(std::move(circuit)), value_size(value_size) {}

template <Semiring S>
std::uint32_t CompiledFenlo<S>::create_pair(const std::string& name, double p) {
  const Category<S> pair = Category<S>::make(name, Vector(value_size, p));
  const std::uint32_t positive = manager.create_leaf(pair.leafs[0].name, pair.leafs[0].get_value());
  manager.create_leaf(pair.leafs[1].name, pair.leafs[1].get_value());
  return positive;
}

template <Semiring S>
void CompiledFenlo<S>::setup_signals() {
  std::unordered_map<std::string, std::vector<ComparisonLiteral>> parameterised;
  std::unordered_map<std::string, std::vector<ComparisonLiteral>> ground;
  for (const Clause& clause : model.clauses) {
    for (const ComparisonLiteral& literal : clause.comparisons) {
      if (literal.has_variable) {
        parameterised[std::string(predicate_of(literal.atom))].push_back(literal);
      } else {
        ground[literal.atom].push_back(literal);
      }
    }
  }
  auto started = [](Status status) {
    if (!status) fail(status.error().message);
  };

  const Vector zeros(value_size, 0.0);
  const Vector ones(value_size, 1.0);
  for (const Source& source : model.sources) {
    switch (source.dtype) {
      case DataType::Probability:
      case DataType::Boolean: {
        const std::uint32_t positive = manager.create_leaf(source.atom, zeros);
        const std::uint32_t negative = manager.create_leaf("-" + source.atom, ones);
        started(manager.read_dual(source.topic, positive, negative));
        break;
      }
      case DataType::Number:
      case DataType::Density: {
        std::vector<ComparisonEntry> entries;
        std::unordered_set<std::string> names;
        auto collect = [&](const ComparisonLiteral& literal) {
          if (names.insert(literal.name).second)
            entries.push_back(ComparisonEntry{literal.threshold, literal.op == '>', literal.name});
        };
        if (auto it = ground.find(source.atom); it != ground.end())
          for (const ComparisonLiteral& literal : it->second) collect(literal);
        if (auto it = parameterised.find(std::string(predicate_of(source.atom))); it != parameterised.end())
          for (const ComparisonLiteral& literal : it->second)
            if (auto grounded = literal.ground_for(source.atom)) collect(*grounded);
        if (!entries.empty()) {
          const std::vector<double> thresholds = sorted_thresholds(entries);
          std::vector<std::uint32_t> intervals;
          for (std::size_t i = 0; i <= thresholds.size(); ++i)
            intervals.push_back(manager.create_leaf(interval_atom_name(source.atom, i), i == 0 ? ones : zeros));
          started(manager.read_categorical(std::move(intervals), source.topic));
        }
        model.comparison_registry.insert_or_assign(source.atom, std::move(entries));
        break;
      }
      case DataType::Categorical:
        fail("a source of type Categorical cannot be wired");
    }
  }

  for (const CategoricalSource& source : model.categorical_sources) {
    std::vector<std::uint32_t> leaves;
    for (const std::string& category : source.categories) leaves.push_back(manager.create_leaf(category, zeros));
    started(manager.read_categorical(std::move(leaves), source.topic));
  }

  std::unordered_map<std::string, std::size_t> head_counters;
  for (const Clause& clause : model.clauses) {
    if (!clause.probability || has_variable_arg(clause.atom)) continue;
    const std::size_t k = head_counters[clause.atom]++;
    const std::string name = cause_atom_name(clause.atom, k);
    create_pair(name, *clause.probability);
    model.parameter_groups[group_key(clause.atom, k)].push_back(name);
  }
}

template <Semiring S>
Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile(std::string_view model_text,
                                                                    std::size_t value_size, bool verbose,
                                                                    double update_threshold,
                                                                    std::optional<std::size_t> max_models) {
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
  auto compiled = std::make_unique<CompiledFenlo>(make_shared_circuit<S>(1), value_size);
  compiled->model = Fenlo::from_str(model_text);
  const SharedCircuit<S> circuit = compiled->circuit();
  circuit->with([&](ReactiveCircuit<S>& c) {
    c.value_size = value_size;
    c.update_threshold = update_threshold;
  });

  compiled->setup_signals();
  if (verbose) {
    const std::size_t leaves = circuit->with([](ReactiveCircuit<S>& c) { return c.leafs.size(); });
    print("Fenlo setup with " + std::to_string(leaves) + " source signals\n");
  }

  const Fenlo& model = compiled->model;
  std::unordered_set<std::string> topics;
  for (const Target& target : model.targets)
    if (!topics.insert(target.topic).second)
      return Error{ErrorKind::Runtime, "Target channel '" + target.topic + "' is declared twice"};

  std::unordered_set<std::string> leaf_names;
  circuit->with([&](ReactiveCircuit<S>& c) {
    for (const Leaf<S>& leaf : c.leafs) leaf_names.insert(leaf.name);
  });
  std::vector<Dnf> formulas;
  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    const Target& target = model.targets[i];
    const std::string program = model.to_asp(i);
    if (verbose) print("Generated ASP program for target " + target.atom + ":\n" + program + "\n");
    Result<Dnf> solved = solve(program, max_models);
    if (!solved) return solved.error();
    Dnf dnf = std::move(solved).value();
    // A target that is itself a leaf (a source, a category) keeps its literals.
    for (auto& term : dnf.terms) {
      std::erase_if(term, [&](const std::string& literal) {
        return (literal == target.atom || literal == "-" + target.atom) && !leaf_names.contains(literal);
      });
    }
    if (verbose) {
      print("Compiled Fenlo for target atom " + target.atom + " into formula over " +
            std::to_string(dnf.terms.size()) + " models\n");
    }
    formulas.push_back(std::move(dnf));
  }

  // Weighted clauses whose heads have variables: their causes ground per stable model.
  std::vector<VariableHeadCause> causes;
  std::unordered_map<std::string, std::size_t> head_counters;
  for (const Clause& clause : model.clauses) {
    if (!clause.probability || !has_variable_arg(clause.atom)) continue;
    const std::size_t k = head_counters[cause_counter_key(clause.atom)]++;
    VariableHeadCause cause;
    cause.base = cause_atom_base_name(clause.atom, k);
    cause.head_args = args_of(clause.atom).value_or(std::vector<std::string>{});
    cause.arity = cause.head_args.size();
    cause.p = *clause.probability;
    cause.key = group_key(clause.atom, k);
    for (const std::string& literal : model.cause_condition(clause)) {
      AtomPattern p = pattern_of(literal);
      if (p.builtin) continue;
      (p.negated ? cause.negatives : cause.positives).push_back(std::move(p));
    }
    // A later clause with the same cause predicate and arity replaces an earlier one.
    std::erase_if(causes, [&](const VariableHeadCause& c) { return c.base == cause.base && c.arity == cause.arity; });
    causes.push_back(std::move(cause));
  }
  auto cause_of = [&](std::string_view g) -> const VariableHeadCause* {
    for (const VariableHeadCause& c : causes)
      if (c.names(g)) return &c;
    return nullptr;
  };
  if (!causes.empty()) {
    std::unordered_set<std::string> handled;
    for (const Dnf& dnf : formulas) {
      for (const auto& term : dnf.terms) {
        for (const std::string& literal : term) {
          const std::string g = literal.substr(literal.find_first_not_of('-') == std::string::npos
                                                   ? literal.size()
                                                   : literal.find_first_not_of('-'));
          const VariableHeadCause* cause = cause_of(g);
          if (cause == nullptr || !handled.insert(g).second) continue;
          compiled->create_pair(g, cause->p);
          compiled->model.parameter_groups[cause->key].push_back(g);
        }
      }
    }
  }

  if constexpr (std::is_same_v<S, ProbGradient>) {
    circuit->with([](ReactiveCircuit<S>& c) {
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

  for (std::size_t i = 0; i < model.targets.size(); ++i) {
    std::unordered_map<std::string, std::uint32_t> index_of;
    circuit->with([&](ReactiveCircuit<S>& c) {
      for (const Leaf<S>& leaf : c.leafs) index_of.insert_or_assign(leaf.name, leaf.index);
    });
    SumProduct products;
    for (const auto& term : formulas[i].terms) {
      // A negated cause grounding enters only where its choice condition holds: elsewhere
      // the cause could not be chosen, and its absence is no event.
      std::optional<TrueAtoms> atoms;
      Product product;
      for (const std::string& literal : term) {
        auto it = index_of.find(literal);
        if (it == index_of.end()) continue;
        if (literal.starts_with('-')) {
          if (const VariableHeadCause* cause = cause_of(std::string_view(literal).substr(1))) {
            if (!atoms) {
              atoms.emplace();
              for (const std::string& l : term)
                if (!l.starts_with('-')) (*atoms)[std::string(predicate_of(l))].push_back(pattern_of(l));
            }
            if (!cause->condition_holds(std::string_view(literal).substr(1), *atoms)) continue;
          }
        }
        product.push_back(it->second);
      }
      products.push_back(std::move(product));
    }
    circuit->with([&](ReactiveCircuit<S>& c) { c.add_sum_product(products, model.targets[i].topic); });
  }
  return compiled;
}

template <Semiring S>
Result<TypedWriter> CompiledFenlo<S>::make_writer_for(const std::string& source_name) {
  for (const Source& source : model.sources) {
    if (source.atom != source_name) continue;
    auto thresholds = [&] {
      auto it = model.comparison_registry.find(source_name);
      return it == model.comparison_registry.end() ? std::vector<double>{} : sorted_thresholds(it->second);
    };
    switch (source.dtype) {
      case DataType::Density:
        return TypedWriter{IpcDensityIntervalWriter(manager.get_or_create_sender(source.topic), thresholds())};
      case DataType::Number:
        return TypedWriter{IpcNumberIntervalWriter(manager.get_or_create_sender(source.topic), thresholds())};
      case DataType::Boolean:
        return TypedWriter{BooleanWriter{IpcWriter{manager.get_or_create_sender(source.topic)}}};
      case DataType::Probability:
        return TypedWriter{ProbabilityWriter{IpcWriter{manager.get_or_create_sender(source.topic)}}};
      case DataType::Categorical:
        fail("a source of type Categorical has no writer");
    }
  }
  return Error{ErrorKind::Runtime, "Source '" + source_name + "' not found"};
}

template <Semiring S>
Result<TypedWriter> CompiledFenlo<S>::make_writer(const std::string& channel) {
  for (const Source& source : model.sources)
    if (source.topic == channel) return make_writer_for(source.atom);
  return Error{ErrorKind::Runtime, "No source with channel '" + channel + "' found"};
}

template <Semiring S>
Result<CategoricalWriter> CompiledFenlo<S>::make_categorical_writer(const std::string& channel) {
  for (const CategoricalSource& source : model.categorical_sources) {
    if (source.topic != channel) continue;
    const std::size_t size = manager.circuit->with([](ReactiveCircuit<S>& c) { return c.value_size; });
    return CategoricalWriter{IpcWriter{manager.get_or_create_sender(source.topic)}, source.categories.size(), size,
                             categorical_block_lengths<S>(size)};
  }
  return Error{ErrorKind::Runtime, "No categorical source with channel '" + channel + "' found"};
}

template <Semiring S>
Status CompiledFenlo<S>::read(std::uint32_t receiver_idx, const std::string& channel, bool invert) {
  return manager.read(channel, receiver_idx, invert);
}

template <Semiring S>
Status CompiledFenlo<S>::fit_parameters(const GradientMap& gradients, double lr, double loss,
                                        const std::optional<std::vector<std::string>>& parameters,
                                        double timestamp) {
  if constexpr (!std::is_same_v<S, ProbGradient>) {
    return Error{ErrorKind::Runtime, "fit_parameters requires the ProbGradient semiring"};
  } else {
    return circuit()->with([&](ReactiveCircuit<S>& c) -> Status {
      std::unordered_map<std::string, std::uint32_t> index_of;
      for (const Leaf<S>& leaf : c.leafs) index_of.insert_or_assign(leaf.name, leaf.index);
      auto gradient_of = [&](const std::string& name) {
        auto it = gradients.find(name);
        return it == gradients.end() ? 0.0 : it->second;
      };
      const double step = lr * loss;
      std::vector<std::pair<std::uint32_t, double>> scheduled;
      for (const auto& [key, names] : model.parameter_groups) {
        if (parameters && std::find(parameters->begin(), parameters->end(), key) == parameters->end()) continue;
        // p feeds the cause leaf with p and its negation with 1 − p.
        double g = -0.0;
        for (const std::string& name : names) g += gradient_of(name) - gradient_of("-" + name);
        for (const std::string& name : names) {
          auto leaf = index_of.find(name);
          if (leaf == index_of.end()) continue;
          const Vector& stored = *c.leafs[leaf->second].value;
          if (stored.empty()) check_index(0, 0);
          const double p = std::min(1.0, std::max(0.0, stored[0] - g * step));
          scheduled.emplace_back(leaf->second, p);
          if (auto negated = index_of.find("-" + name); negated != index_of.end())
            scheduled.emplace_back(negated->second, 1.0 - p);
        }
      }
      for (const auto& [index, value] : scheduled) update(c, index, Vector(c.value_size, value), timestamp);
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
      switch (source->dtype) {
        case DataType::Probability:
        case DataType::Boolean:
          names.push_back(source->atom);
          break;
        case DataType::Number:
        case DataType::Density:
          if (auto it = model.comparison_registry.find(source->atom); it != model.comparison_registry.end()) {
            const std::size_t count = sorted_thresholds(it->second).size();
            for (std::size_t k = 0; k <= count; ++k) names.push_back(interval_atom_name(source->atom, k));
          }
          break;
        case DataType::Categorical:
          fail("a source of type Categorical has no leaves of its own");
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
    for (const std::string& n : names)
      if (auto it = gradients.find(n); it != gradients.end()) out.insert_or_assign(n, it->second);
    return out;
  }
}

#define FENLO_DEFINE_COMPILED(S) template class CompiledFenlo<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_COMPILED)
#undef FENLO_DEFINE_COMPILED

}  // namespace fenlo
