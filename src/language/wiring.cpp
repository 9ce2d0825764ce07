/*
 * Wires a compiled model's leaves to its input channels and hands out the writers, readers and
 * subscriptions that feed and watch it. setup_signals creates leaves in a fixed order: first a
 * leaf pair per Pair source, or the interval leaves of each numeric source after recording its
 * comparisons in model.comparison_registry; then the leaves of each categorical source; then a
 * cause pair per ground probabilistic clause. The writer methods read that registry back for
 * thresholds. Feeding methods refuse work once the model is closed, while the leaf accessors copy
 * from the shared circuit under its lock.
 */
#include "language/compiled.hpp"

#include <unordered_map>
#include <unordered_set>

#include "circuit/category.hpp"
#include "common/text.hpp"
#include "language/matching.hpp"

namespace fenlo {

// Category<S>::make derives both values of the pair from p as the semiring encodes them. Both
// leaves are created, the atom's first, and only the atom's index is returned.
template <Semiring S>
std::uint32_t CompiledFenlo<S>::create_pair(const std::string& name, double p) {
  const Category<S> pair = Category<S>::make(name, Vector(value_size, p));
  const std::uint32_t positive = manager.create_leaf(pair.leafs[0].name, pair.leafs[0].get_value());
  manager.create_leaf(pair.leafs[1].name, pair.leafs[1].get_value());
  return positive;
}

template <Semiring S>
Status CompiledFenlo<S>::setup_signals() {
  // The comparisons by the atom or predicate they compare. A comparison with variables is
  // listed once per name: its name fixes its predicate, arguments, operator and threshold,
  // so a copy written in another clause would ground to the same entries, and grounding
  // every copy against every source of the predicate costs clauses × sources.
  std::unordered_map<std::string_view, std::vector<const ComparisonLiteral*>> parameterised;
  // Ground comparisons are keyed by their whole atom text, so only a source with exactly that atom
  // picks them up.
  std::unordered_map<std::string_view, std::vector<const ComparisonLiteral*>> ground;
  std::unordered_set<std::string_view> parameterised_names;
  for (const Clause& clause : model.clauses) {
    for (const ComparisonLiteral& literal : clause.comparisons) {
      // A ground literal is listed once for each clause it appears in; collect below drops the
      // repeats by name.
      if (!literal.has_variable) {
        ground[literal.atom].push_back(&literal);
      } else if (parameterised_names.insert(literal.name).second) {
        parameterised[predicate_of(literal.atom)].push_back(&literal);
      }
    }
  }

  // Initial leaf values: a Pair source's atom starts at all zeros and its complement at all ones,
  // until its reader writes them.
  const Vector zeros(value_size, 0.0);
  const Vector ones(value_size, 1.0);
  for (const Source& source : model.sources) {
    switch (source_kind(source.dtype).leaves) {
      case SourceLeaves::Pair: {
        const std::uint32_t positive = manager.create_leaf(source.atom, zeros);
        const std::uint32_t negative = manager.create_leaf("-" + source.atom, ones);
        // An error here, such as a failed reader thread, ends the setup and leaves the leaves
        // created so far in the circuit.
        FENLO_RETURN_IF_ERROR(manager.read_dual(source.topic, positive, negative));
        break;
      }
      case SourceLeaves::Intervals: {
        std::vector<ComparisonEntry> entries;
        std::unordered_set<std::string> names;
        // Names are deduplicated and the first occurrence wins, so ground comparisons take
        // precedence over grounded parameterised ones with the same name. Each entry records the
        // threshold, whether the operator is '>', and the name. For example, "t > 3" written in
        // two clauses yields one entry.
        auto collect = [&](const ComparisonLiteral& literal) {
          if (names.insert(literal.name).second)
            entries.push_back(ComparisonEntry{literal.threshold, literal.op == '>', literal.name});
        };
        if (auto it = ground.find(source.atom); it != ground.end())
          for (const ComparisonLiteral* literal : it->second) collect(*literal);
        if (auto it = parameterised.find(predicate_of(source.atom)); it != parameterised.end())
          for (const ComparisonLiteral* literal : it->second)
            if (auto grounded = literal->ground_for(source.atom)) collect(*grounded);
        // insert_or_assign replaces any earlier entries, so a second source with the same atom
        // overwrites the first source's registry row.
        model.comparison_registry.insert_or_assign(source.atom, std::move(entries));
        const std::vector<std::string> interval_names = model.interval_names(source);
        // When the model yields no interval names, the source gets neither leaves nor a reader.
        if (!interval_names.empty()) {
          std::vector<std::uint32_t> intervals;
          for (std::size_t i = 0; i < interval_names.size(); ++i)
            intervals.push_back(manager.create_leaf(interval_names[i], i == 0 ? ones : zeros));
          FENLO_RETURN_IF_ERROR(manager.read_categorical(std::move(intervals), source.topic));
        }
        break;
      }
      case SourceLeaves::Categories:
        // Categorical sources are wired from model.categorical_sources below, so a Categorical
        // kind here aborts.
        fail("a source of type Categorical cannot be wired");
    }
  }

  for (const CategoricalSource& source : model.categorical_sources) {
    std::vector<std::uint32_t> leaves;
    // Category leaves start at zeros, and they are handed to the reader in the statement's
    // category order.
    for (const std::string& category : source.categories) leaves.push_back(manager.create_leaf(category, zeros));
    FENLO_RETURN_IF_ERROR(manager.read_categorical(std::move(leaves), source.topic));
  }

  // Counts probabilistic clauses per head atom so that each gets its own index. For example, two
  // clauses with head "a" get k = 0 and k = 1 and two distinct cause names.
  std::unordered_map<std::string, std::size_t> head_counters;
  const std::unordered_set<std::string> several_arities = names_of_several_arities(model.clauses);
  for (const Clause& clause : model.clauses) {
    // Clauses without a probability, and heads with variable arguments, get no cause pair.
    if (!clause.probability || has_variable_arg(clause.atom)) continue;
    const std::size_t k = head_counters[clause.atom]++;
    const std::string name = cause_atom_name(clause.atom, k);
    create_pair(name, *clause.probability);
    // Names under the same group key form one parameter group.
    model.parameter_groups[group_key(clause.atom, k, several_arities)].push_back(name);
  }
  return Ok{};
}

template <Semiring S>
IpcWriter CompiledFenlo<S>::ipc_writer(const std::string& channel) {
  // The value size is read under the circuit's lock, and the writer accepts only the lengths that
  // accepted_lengths derives from it.
  const std::size_t size = manager.circuit->with([](ReactiveCircuit<S>& c) { return c.value_size; });
  return IpcWriter{manager.get_or_create_sender(channel), channel, accepted_lengths<S>(size)};
}

template <Semiring S>
Result<TypedWriter> CompiledFenlo<S>::make_writer_for(const std::string& source_name) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  for (const Source& source : model.sources) {
    if (source.atom != source_name) continue;
    auto thresholds = [&] {
      auto it = model.comparison_registry.find(source_name);
      return it == model.comparison_registry.end() ? std::vector<double>{} : sorted_thresholds(it->second);
    };
    const SourceKind& kind = source_kind(source.dtype);
    if (kind.writer == nullptr) fail("a source of type Categorical has no writer");
    return kind.writer(ipc_writer(source.topic), thresholds());
  }
  return Error{ErrorKind::Runtime, "Source '" + source_name + "' not found"};
}

template <Semiring S>
Result<TypedWriter> CompiledFenlo<S>::make_writer(const std::string& channel) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  for (const Source& source : model.sources)
    if (source.topic == channel) return make_writer_for(source.atom);
  // A categorical channel gets an error that points to make_categorical_writer instead of a
  // nearest-name list.
  for (const CategoricalSource& source : model.categorical_sources) {
    if (source.topic == channel)
      return Error{ErrorKind::Runtime, "No source with channel '" + channel +
                                           "' found; the channel is a categorical source's: use make_categorical_writer('" +
                                           channel + "')"};
  }
  std::vector<std::string> channels;
  for (const Source& source : model.sources) channels.push_back(source.topic);
  // Up to three nearest channel names are suggested; if there are none, the message ends after
  // "found".
  const std::vector<std::string> nearest = nearest_names(channel, channels, 3);
  return Error{ErrorKind::Runtime, "No source with channel '" + channel + "' found" +
                                       (nearest.empty() ? "" : "; the nearest source channels: " + quoted_list(nearest, 3))};
}

template <Semiring S>
Result<CategoricalWriter> CompiledFenlo<S>::make_categorical_writer(const std::string& channel) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  for (const CategoricalSource& source : model.categorical_sources) {
    if (source.topic != channel) continue;
    IpcWriter writer = ipc_writer(source.topic);
    // The writer is sized from the number of categories and the circuit's current value size, with
    // block_lengths giving the lengths it accepts.
    const std::size_t size = manager.circuit->with([](ReactiveCircuit<S>& c) { return c.value_size; });
    return CategoricalWriter{std::move(writer), source.categories.size(), size, block_lengths<S>(size)};
  }
  return Error{ErrorKind::Runtime, "No categorical source with channel '" + channel + "' found"};
}

template <Semiring S>
Status CompiledFenlo<S>::read(std::uint32_t receiver_idx, const std::string& channel, bool invert) {
  // Manager::read takes the channel first and the leaf index second, the reverse of this method's
  // order.
  return manager.read(channel, receiver_idx, invert);
}

template <Semiring S>
Result<ValueHolder> CompiledFenlo<S>::make_timed_writer(const std::string& channel, double frequency) {
  return manager.make_timed_writer(channel, frequency);
}

template <Semiring S>
Status CompiledFenlo<S>::stop_timed_writers() {
  return manager.stop_timed_writers();
}

template <Semiring S>
Result<Subscription> CompiledFenlo<S>::subscribe(std::vector<std::string> channels, double min_change,
                                                 ChangeListener listener) {
  // Once closed, no new subscription is accepted; the manager checks the channels and listener.
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  return manager.live.subscribe(std::move(channels), min_change, std::move(listener));
}

template <Semiring S>
std::string CompiledFenlo<S>::summary() const {
  const std::size_t leaves = manager.circuit->with([](const ReactiveCircuit<S>& c) { return c.leafs.size(); });
  std::vector<std::string> channels;
  for (const Target& target : model.targets) channels.push_back(target.topic);
  // Categorical sources count as sources here, so 2 plain sources plus 1 categorical one read "3
  // sources". At most five target channels are quoted.
  return std::string(S::name) + ", value_size " + std::to_string(value_size) + ": " +
         count_text(model.sources.size() + model.categorical_sources.size(), "source", "sources") + ", " +
         count_text(channels.size(), "target", "targets") +
         (channels.empty() ? "" : " (" + quoted_list(channels, 5) + ")") + ", " +
         count_text(leaves, "leaf", "leaves");
}

template <Semiring S>
std::vector<std::string> CompiledFenlo<S>::leaf_names() const {
  // A copy taken under the circuit's lock, in leaf index order.
  return manager.circuit->with([](const ReactiveCircuit<S>& c) {
    std::vector<std::string> out;
    out.reserve(c.leafs.size());
    for (const Leaf<S>& leaf : c.leafs) out.push_back(leaf.name);
    return out;
  });
}

template <Semiring S>
std::vector<Vector> CompiledFenlo<S>::leaf_values() const {
  return manager.circuit->with([](const ReactiveCircuit<S>& c) {
    std::vector<Vector> out;
    out.reserve(c.leafs.size());
    for (const Leaf<S>& leaf : c.leafs) out.push_back(leaf.get_value());
    return out;
  });
}

template <Semiring S>
Vector CompiledFenlo<S>::leaf_frequencies() const {
  return manager.circuit->with([](const ReactiveCircuit<S>& c) {
    Vector out;
    out.reserve(c.leafs.size());
    // One frequency per leaf in index order, so out lines up with leaf_names.
    for (const Leaf<S>& leaf : c.leafs) out.push_back(leaf.frequency);
    return out;
  });
}

// Explicitly instantiates each member for every semiring. A member added to this file but not
// listed here has no instantiation for any semiring.
#define FENLO_DEFINE_WIRING(S)                                                                        \
  template std::uint32_t CompiledFenlo<S>::create_pair(const std::string&, double);                  \
  template Status CompiledFenlo<S>::setup_signals();                                                  \
  template IpcWriter CompiledFenlo<S>::ipc_writer(const std::string&);                               \
  template Result<TypedWriter> CompiledFenlo<S>::make_writer_for(const std::string&);                \
  template Result<TypedWriter> CompiledFenlo<S>::make_writer(const std::string&);                    \
  template Result<CategoricalWriter> CompiledFenlo<S>::make_categorical_writer(const std::string&);  \
  template Status CompiledFenlo<S>::read(std::uint32_t, const std::string&, bool);                   \
  template Result<ValueHolder> CompiledFenlo<S>::make_timed_writer(const std::string&, double);      \
  template Status CompiledFenlo<S>::stop_timed_writers();                                             \
  template Result<Subscription> CompiledFenlo<S>::subscribe(std::vector<std::string>, double,         \
                                                            ChangeListener);                          \
  template std::string CompiledFenlo<S>::summary() const;                                           \
  template std::vector<std::string> CompiledFenlo<S>::leaf_names() const;                            \
  template std::vector<Vector> CompiledFenlo<S>::leaf_values() const;                                \
  template Vector CompiledFenlo<S>::leaf_frequencies() const;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_WIRING)
#undef FENLO_DEFINE_WIRING

}  // namespace fenlo
