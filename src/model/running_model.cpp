/*
 * Starts and runs a model for one semiring: it checks the options, builds the circuit from the
 * program's leaf table and plan, starts a reader per source, and serves the writer, subscription
 * and inspection calls of Model. make_model maps the tag to a type and calls RunningModel::start.
 * start validates the options, confirms a plan exists, creates the model, sets the circuit's value
 * size and threshold, and calls build. build keeps a fixed order: leaves, then widened gradient
 * values, then the plan's nodes, then readers. All circuit access goes through with(), which holds
 * the circuit's lock.
 */
#include "model/running_model.hpp"

#include <type_traits>
#include <utility>

#include "channels/source_writers.hpp"
#include "circuit/category.hpp"
#include "circuit/plan.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"

namespace fenlo {

namespace {

// The value sizes each semiring accepts, by the shape of its values (Value errors
// otherwise; 0 for none). Sizes the machine cannot hold are a Memory error.
template <Semiring S>
Status check_value_size_of(std::size_t value_size) {
  // build keeps only element 0 of each leaf value when it widens them for gradients, so any other
  // size is refused up front.
  if constexpr (S::shape == ValueShape::ValueAndGradients) {
    if (value_size != 1) {
      return Error{ErrorKind::Value, std::string(S::name) + " does not support batching (value_size must be 1, got " +
                                         std::to_string(value_size) + ")"};
    }
  }
  if constexpr (S::shape == ValueShape::ExplanationBlocks) {
    // Four blocks per cell: 8 gives 2 cells, while 6 or 0 is refused here with the block message
    // before the general zero check.
    if (value_size == 0 || value_size % 4 != 0) {
      return Error{ErrorKind::Value, std::string(S::name) + "'s value_size must be 4 * n_cells (P, v, tag, w blocks), got " +
                                         std::to_string(value_size)};
    }
  }
  if (value_size == 0) return Error{ErrorKind::Value, "value_size must be at least 1, got 0"};
  // Beyond zero, check_value_size decides whether the size fits the machine (a Memory error).
  return check_value_size(value_size);
}

// A negative or NaN threshold acts as 0 (every difference counts): a mistake, such as a
// lost sign or a missing value, that is refused rather than guessed at.
Status check_update_threshold(double threshold) {
  // NaN fails the >= 0.0 comparison, so NaN takes the error path just like -1.
  if (threshold >= 0.0) return Ok{};
  return Error{ErrorKind::Value, "update_threshold must be a number of at least 0, got " + number_text(threshold)};
}

// The tag is S's position in AllSemirings cast to SemiringTag, so the enum must list the semirings
// in the same order. For example, the third semiring in the list gives SemiringTag(2). A type
// absent from the list leaves LogProb.
template <Semiring S>
constexpr SemiringTag tag_of() {
  SemiringTag found = SemiringTag::LogProb;
  [&]<class... T>(SemiringList<T...>) {
    std::size_t i = 0;
    ((std::is_same_v<S, T> ? (found = SemiringTag(i), ++i) : ++i), ...);
  }(AllSemirings{});
  return found;
}

}  // namespace

Status check_model_options(SemiringTag tag, std::size_t value_size, double update_threshold) {
  // with_semiring turns the runtime tag into S, so these are the checks start repeats.
  FENLO_RETURN_IF_ERROR(with_semiring(tag, [&]<class S>(std::type_identity<S>) { return check_value_size_of<S>(value_size); }));
  return check_update_threshold(update_threshold);
}

Result<std::unique_ptr<Model>> make_model(Program program, SemiringTag tag, std::size_t value_size,
                                          double update_threshold) {
  // The semiring is fixed here; callers only ever see the Model interface.
  return with_semiring(tag, [&]<class S>(std::type_identity<S>) -> Result<std::unique_ptr<Model>> {
    FENLO_ASSIGN_OR_RETURN(std::unique_ptr<RunningModel<S>> model,
                           RunningModel<S>::start(std::move(program), value_size, update_threshold));
    return std::unique_ptr<Model>(std::move(model));
  });
}

// Names come from program(), the starting program, since groups and leaf names do not change while
// learning.
std::vector<std::pair<std::string, std::vector<std::string>>> Model::parameter_groups() const {
  const Program& p = program();
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const ParameterGroup& group : p.parameter_groups) {
    std::vector<std::string> names;
    for (std::uint32_t leaf : group.leaves) names.push_back(p.leaves.at(leaf).name);
    groups.emplace_back(group.key, std::move(names));
  }
  return groups;
}

template <Semiring S>
RunningModel<S>::RunningModel(Program program, SharedCircuit<S> circuit, std::size_t value_size)
    : manager(std::move(circuit)), program_(std::move(program)), value_size_(value_size) {}

template <Semiring S>
Result<std::unique_ptr<RunningModel<S>>> RunningModel<S>::start(Program program, std::size_t value_size,
                                                                double update_threshold) {
  // Checked again because start can be called without check_model_options.
  FENLO_RETURN_IF_ERROR(check_value_size_of<S>(value_size));
  FENLO_RETURN_IF_ERROR(check_update_threshold(update_threshold));
  // The plan's flavour depends only on whether the semiring's pair values sum to one.
  if (!program.plan(plan_flavour(S::pair_sums_to_one)))
    return Error{ErrorKind::Value, "the program has no plan for the " + std::string(S::name) + " semiring"};
  auto model = std::make_unique<RunningModel>(std::move(program), make_shared_circuit<S>(1), value_size);
  // Set before build. For gradient semirings, build then overwrites value_size with the widened
  // width.
  model->shared_circuit()->with([&](ReactiveCircuit<S>& c) {
    c.value_size = value_size;
    c.update_threshold = update_threshold;
  });
  // If build fails, the model is destroyed on return, together with any readers it had started.
  FENLO_RETURN_IF_ERROR(model->build());
  return model;
}

template <Semiring S>
SemiringTag RunningModel<S>::semiring() const {
  return tag_of<S>();
}

template <Semiring S>
Status RunningModel<S>::build() {
  const std::vector<ProgramLeaf>& leaves = program_.leaves;
  for (std::uint32_t id = 0; id < leaves.size(); ++id) {
    const ProgramLeaf& leaf = leaves[id];
    // Each cause is created together with its complement, which is the next leaf, so circuit
    // indices stay equal to program ids. current_program's c.leafs.at(id) and the sources' leaf
    // indices depend on that.
    switch (leaf.role) {
      case LeafRole::Cause: {
        // The complement (the next leaf) as the semiring encodes 1 − p.
        const Category<S> pair = Category<S>::make(leaf.name, Vector(value_size_, leaf.value));
        manager.create_leaf(pair.leafs[0].name, pair.leafs[0].get_value());
        manager.create_leaf(leaves.at(leaf.complement).name, pair.leafs[1].get_value());
        break;
      }
      case LeafRole::CauseComplement:
        break;  // made with its cause
      default:
        manager.create_leaf(leaf.name, Vector(value_size_, leaf.value));
    }
  }
  // Any earlier check of this size happened before widening; ipc_writer reads the widened
  // c.value_size afterwards.
  if constexpr (S::shape == ValueShape::ValueAndGradients) {
    // Every leaf gets a gradient slot for itself, so the value size becomes 1 + the leaves.
    manager.circuit->with([](ReactiveCircuit<S>& c) {
      const std::size_t width = 1 + c.leafs.size();
      c.value_size = width;
      for (Leaf<S>& leaf : c.leafs) {
        if (leaf.value->empty()) check_index(0, 0);
        // For example, with 3 leaves the width is 4, and leaf 1 with value [0.7] becomes [0.7, 0,
        // 1, 0]: its own derivative is 1 in slot 1 + index.
        Vector relaid(width, 0.0);
        relaid[0] = (*leaf.value)[0];
        relaid[1 + leaf.index] = 1.0;
        leaf.value = share(std::move(relaid));
      }
    });
  }
  manager.circuit->with([&](ReactiveCircuit<S>& c) {
    (void)build_from_plan(c, *program_.plan(plan_flavour(S::pair_sums_to_one)));
    c.update_dependencies();
  });
  // Readers start only after the circuit has its nodes and dependencies.
  for (const ProgramSource& source : program_.sources) {
    switch (source_kind(source.kind).leaves) {
      case SourceLeaves::Pair:
        // For a Pair source, leaves[0] is the atom and leaves[1] its complement.
        FENLO_RETURN_IF_ERROR(manager.read_dual(source.channel, source.leaves.at(0), source.leaves.at(1)));
        break;
      case SourceLeaves::Intervals:
      case SourceLeaves::Categories:
        // A source without leaves gets no reader.
        if (!source.leaves.empty()) FENLO_RETURN_IF_ERROR(manager.read_categorical(source.leaves, source.channel));
        break;
    }
  }
  return Ok{};
}

template <Semiring S>
Program RunningModel<S>::current_program() const {
  // Semirings without gradients return the starting values unchanged. For gradient semirings, a
  // cause learned at 0.3 gives its complement 0.7.
  Program out = program_;
  if constexpr (S::shape == ValueShape::ValueAndGradients) {
    manager.circuit->with([&](const ReactiveCircuit<S>& c) {
      for (std::size_t id = 0; id < out.leaves.size(); ++id) {
        ProgramLeaf& leaf = out.leaves[id];
        if (leaf.role != LeafRole::Cause) continue;
        leaf.value = leaf_probability(c.leafs.at(id));
        out.leaves.at(leaf.complement).value = 1.0 - leaf.value;
      }
    });
  }
  return out;
}

template <Semiring S>
IpcWriter RunningModel<S>::ipc_writer(const std::string& channel) {
  const std::size_t size = manager.circuit->with([](ReactiveCircuit<S>& c) { return c.value_size; });
  return IpcWriter{manager.get_or_create_sender(channel), channel, accepted_lengths<S>(size)};
}

template <Semiring S>
TypedWriter RunningModel<S>::writer_of(const ProgramSource& source) {
  // The writer row is chosen by kind, and the thresholds are those stored in the program.
  const SourceWriter& row = source_writer(source.kind);
  if (row.make == nullptr) fail("a source of type Categorical has no writer");
  return row.make(ipc_writer(source.channel), source.thresholds);
}

template <Semiring S>
Result<TypedWriter> RunningModel<S>::make_writer_for(const std::string& source_name) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  // Categorical sources are skipped, and the first matching atom wins.
  for (const ProgramSource& source : program_.sources)
    if (source.kind != DataType::Categorical && source.atom == source_name) return writer_of(source);
  return Error{ErrorKind::Runtime, "Source '" + source_name + "' not found"};
}

template <Semiring S>
Result<TypedWriter> RunningModel<S>::make_writer(const std::string& channel) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  // Delegates through the atom, so the writer is built for the first non-categorical source with
  // that atom.
  for (const ProgramSource& source : program_.sources)
    if (source.kind != DataType::Categorical && source.channel == channel) return make_writer_for(source.atom);
  for (const ProgramSource& source : program_.sources) {
    if (source.kind == DataType::Categorical && source.channel == channel)
      return Error{ErrorKind::Runtime, "No source with channel '" + channel +
                                           "' found; the channel is a categorical source's: use make_categorical_writer('" +
                                           channel + "')"};
  }
  std::vector<std::string> channels;
  for (const ProgramSource& source : program_.sources)
    if (source.kind != DataType::Categorical) channels.push_back(source.channel);
  const std::vector<std::string> nearest = nearest_names(channel, channels, 3);
  return Error{ErrorKind::Runtime, "No source with channel '" + channel + "' found" +
                                       (nearest.empty() ? "" : "; the nearest source channels: " + quoted_list(nearest, 3))};
}

template <Semiring S>
Result<CategoricalWriter> RunningModel<S>::make_categorical_writer(const std::string& channel) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  for (const ProgramSource& source : program_.sources) {
    if (source.kind != DataType::Categorical || source.channel != channel) continue;
    IpcWriter writer = ipc_writer(source.channel);
    // Read in a second lock after ipc_writer's; it is the same value unless something changes the
    // circuit in between.
    const std::size_t size = manager.circuit->with([](ReactiveCircuit<S>& c) { return c.value_size; });
    return CategoricalWriter{std::move(writer), source.categories.size(), size, block_lengths<S>(size)};
  }
  return Error{ErrorKind::Runtime, "No categorical source with channel '" + channel + "' found"};
}

template <Semiring S>
Status RunningModel<S>::read(std::uint32_t receiver_idx, const std::string& channel, bool invert) {
  return manager.read(channel, receiver_idx, invert);
}

template <Semiring S>
Result<ValueHolder> RunningModel<S>::make_timed_writer(const std::string& channel, double frequency) {
  return manager.make_timed_writer(channel, frequency);
}

template <Semiring S>
Status RunningModel<S>::stop_timed_writers() {
  return manager.stop_timed_writers();
}

template <Semiring S>
Result<Subscription> RunningModel<S>::subscribe(std::vector<std::string> channels, double min_change,
                                                ChangeListener listener) {
  if (closed()) return Error{ErrorKind::Runtime, kModelClosedMessage};
  return manager.live.subscribe(std::move(channels), min_change, std::move(listener));
}

template <Semiring S>
std::string RunningModel<S>::summary() const {
  const std::size_t leaves = manager.circuit->with([](const ReactiveCircuit<S>& c) { return c.leafs.size(); });
  std::vector<std::string> channels;
  for (const ProgramTarget& target : program_.targets) channels.push_back(target.channel);
  // value_size_ is the requested size, so a gradient model reports 1 even though its circuit is
  // widened. The source count includes categorical sources.
  return std::string(S::name) + ", value_size " + std::to_string(value_size_) + ": " +
         count_text(program_.sources.size(), "source", "sources") + ", " +
         count_text(channels.size(), "target", "targets") +
         (channels.empty() ? "" : " (" + quoted_list(channels, 5) + ")") + ", " +
         count_text(leaves, "leaf", "leaves");
}

template <Semiring S>
std::vector<std::string> RunningModel<S>::leaf_names() const {
  return manager.circuit->with([](const ReactiveCircuit<S>& c) {
    std::vector<std::string> out;
    out.reserve(c.leafs.size());
    for (const Leaf<S>& leaf : c.leafs) out.push_back(leaf.name);
    return out;
  });
}

template <Semiring S>
std::vector<Vector> RunningModel<S>::leaf_values() const {
  return manager.circuit->with([](const ReactiveCircuit<S>& c) {
    std::vector<Vector> out;
    out.reserve(c.leafs.size());
    for (const Leaf<S>& leaf : c.leafs) out.push_back(leaf.get_value());
    return out;
  });
}

template <Semiring S>
Vector RunningModel<S>::leaf_frequencies() const {
  // One frequency per leaf in index order, read under the circuit's lock.
  return manager.circuit->with([](const ReactiveCircuit<S>& c) {
    Vector out;
    out.reserve(c.leafs.size());
    for (const Leaf<S>& leaf : c.leafs) out.push_back(leaf.frequency);
    return out;
  });
}

// The whole class: the members defined here and those defined in the class body. Members
// defined in learning.cpp are instantiated there.
#define FENLO_DEFINE_RUNNING_MODEL(S) template class RunningModel<S>;
// Instantiates the whole class for every semiring; the learning members are instantiated in their
// own file.
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_RUNNING_MODEL)
#undef FENLO_DEFINE_RUNNING_MODEL

}  // namespace fenlo
