/*
 * Turns a Program into the bytes of a saved file and back. encode_program writes the payload with
 * an Encoder, then puts the header in front, which holds the payload's size and checksum.
 * decode_program checks the magic, the version, the size and the checksum before a Decoder reads
 * the payload. It then validates the program read, so indices that are out of range, leaves with
 * the wrong role and cyclic plans are refused. Read errors are thrown as Damaged inside the
 * anonymous namespace and reach callers only as Value errors.
 */
#include "language/program_file.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/file.hpp"

namespace fenlo {

namespace {

// The magic (8), version (4), reserved (4), payload size (8) and checksum (8), the layout
// encode_program writes.
constexpr std::size_t kHeaderBytes = 32;

// Appends little-endian integers and length-prefixed lists to `out`. Nothing is checked here
// except that lengths fit the u32 prefix.
class Encoder {
 public:
  void u8(std::uint8_t v) { out.push_back(char(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  // Every list and text length is stored as a u32, so a longer list could not be read back and is
  // refused here.
  void count(std::size_t n) {
    if (n > UINT32_MAX) fail("a saved program's list is longer than 4294967295 items");
    u32(std::uint32_t(n));
  }
  void text(std::string_view s) {
    count(s.size());
    out.append(s);
  }
  void ids(const std::vector<std::uint32_t>& v) {
    count(v.size());
    for (std::uint32_t x : v) u32(x);
  }

  std::string out;
};

// What is wrong with a file, thrown while it is read and caught by decode_program.
struct Damaged {
  std::string reason;
};

// Reads the payload front to back. Every read goes through `take`, so a short buffer throws
// Damaged instead of reading past the end.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return std::uint8_t(take(1)[0]); }
  std::uint32_t u32() {
    const std::string_view b = take(4);
    std::uint32_t v = 0;
    // The bytes are read from the last one down, so the first byte ends up lowest: 01 00 00 00
    // gives 1, as Encoder::u32 wrote it.
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(b[std::size_t(i)]);
    return v;
  }
  std::uint64_t u64() {
    const std::string_view b = take(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::uint8_t(b[std::size_t(i)]);
    return v;
  }
  double f64() { return std::bit_cast<double>(u64()); }
  // A list length, whose items take at least `item_bytes` each: never more than the bytes
  // left can hold.
  std::uint32_t count(std::size_t item_bytes) {
    // `item_bytes` is a lower bound on an item's encoded size. With 100 bytes left, a count of 10
    // sources at 21 bytes each needs 210 and is refused before any vector is resized to a size
    // taken from the file. The u64 product cannot overflow for a u32 count.
    const std::uint32_t n = u32();
    if (std::uint64_t(n) * item_bytes > left()) throw Damaged{"truncated (a list of " + std::to_string(n) + " items)"};
    return n;
  }
  std::string text() {
    const std::uint32_t n = count(1);
    return std::string(take(n));
  }
  std::vector<std::uint32_t> ids() {
    const std::uint32_t n = count(4);
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t& x : v) x = u32();
    return v;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  // The returned view points into the caller's bytes, so `text` copies it into a std::string
  // before those bytes can go away.
  std::string_view take(std::size_t n) {
    if (n > left()) throw Damaged{"truncated"};
    const std::string_view piece = bytes_.substr(at_, n);
    at_ += n;
    return piece;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Written in the same order decode_plan reads: node count, products (node, leaves, children), then
// (topic, root) pairs.
void encode_plan(Encoder& e, const CircuitPlan& plan) {
  e.u32(plan.node_count);
  e.count(plan.products.size());
  for (const PlanProduct& product : plan.products) {
    e.u32(product.node);
    e.ids(product.leaves);
    e.ids(product.children);
  }
  e.count(plan.targets.size());
  for (const auto& [topic, root] : plan.targets) {
    e.text(topic);
    e.u32(root);
  }
}

CircuitPlan decode_plan(Decoder& d) {
  CircuitPlan plan;
  plan.node_count = d.u32();
  // 12 is a product's smallest encoding: its node plus two empty id lists. The 8 below is an empty
  // topic text plus its root.
  plan.products.resize(d.count(12));
  for (PlanProduct& product : plan.products) {
    product.node = d.u32();
    product.leaves = d.ids();
    product.children = d.ids();
  }
  plan.targets.resize(d.count(8));
  for (auto& [topic, root] : plan.targets) {
    topic = d.text();
    root = d.u32();
  }
  return plan;
}

// Throws Damaged unless `holds`; `what` is a text, or a function making it (so that a
// message built of parts is built only for a damaged file).
template <class What>
void check(bool holds, What&& what) {
  if (holds) return;
  if constexpr (std::is_invocable_v<What>) {
    throw Damaged{std::string(what())};
  } else {
    throw Damaged{std::string(what)};
  }
}

std::string leaf_text(std::size_t id) { return "leaf " + std::to_string(id); }

// Every index of the plan in range, its nodes acyclic, its targets the program's.
void validate_plan(const CircuitPlan& plan, const Program& program, std::string_view name) {
  const std::string where = "the " + std::string(name) + " plan";
  // A node is made for a product, a child edge or a target root; more nodes than those would
  // only take memory.
  std::uint64_t references = plan.products.size() + plan.targets.size();
  // Each product, child edge and target root refers to one node, so a plan may not claim more
  // nodes than that. The check comes before `first` is sized by node_count, so a small file cannot
  // ask for a huge allocation.
  for (const PlanProduct& product : plan.products) references += product.children.size();
  check(plan.node_count <= references, [&] { return where + " has more nodes than it uses"; });
  // The child edges by node, in one array (offsets by node, then the children).
  std::vector<std::uint64_t> first(std::size_t(plan.node_count) + 1, 0);
  // Several products may name the same node. Their children are then counted together and stored
  // next to each other.
  for (const PlanProduct& product : plan.products) {
    check(product.node < plan.node_count, [&] { return where + " has a product of a node it does not have"; });
    for (std::uint32_t leaf : product.leaves) check(leaf < program.leaves.size(),
          [&] { return where + " reads a leaf the program does not have"; });
    for (std::uint32_t child : product.children) check(child < plan.node_count,
          [&] { return where + " reads a node it does not have"; });
    // Counts the children of each node one slot to the right, so that the prefix sums below turn
    // `first[v]` into the start of node v's children.
    first[product.node + 1] += product.children.size();
  }
  // Example: 3 nodes, node 0 with children {1,2} and node 2 with {1}. The counts [0,2,0,1] become
  // [0,2,2,3], and children is [1,2,1].
  for (std::size_t node = 0; node < plan.node_count; ++node) first[node + 1] += first[node];
  std::vector<std::uint32_t> children(first.back());
  // A write cursor per node. It starts at each node's offset and moves forward as that node's
  // children are placed.
  std::vector<std::uint64_t> filled(first.begin(), first.end() - 1);
  for (const PlanProduct& product : plan.products)
    for (std::uint32_t child : product.children) children[filled[product.node]++] = child;
  // Targets are matched by position as well as by channel, so plan target i must be program target
  // i.
  check(plan.targets.size() == program.targets.size(), [&] { return where + " has other targets than the program"; });
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    check(plan.targets[i].first == program.targets[i].channel,
          [&] { return where + " has other targets than the program"; });
    check(plan.targets[i].second < plan.node_count,
          [&] { return where + " roots a target at a node it does not have"; });
  }
  // No cycle: a depth-first walk over the child edges, without recursion.
  enum : std::uint8_t { kNew, kOpen, kDone };
  // Three states: new, open (on the current path) and done. Reaching an open node means following
  // a back edge, that is, a cycle.
  std::vector<std::uint8_t> state(plan.node_count, kNew);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stack;
  for (std::uint32_t start = 0; start < plan.node_count; ++start) {
    if (state[start] != kNew) continue;
    // Each stack entry holds a node and the offset of its next unvisited child, so the walk
    // continues where it stopped after a child is finished.
    stack.emplace_back(start, first[start]);
    state[start] = kOpen;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      // All children of this node have been visited, so it is closed and its parent's walk
      // resumes.
      if (next == first[node + 1]) {
        state[node] = kDone;
        stack.pop_back();
        continue;
      }
      const std::uint32_t child = children[next++];
      // A done child is skipped and not walked again, so a node shared by several parents costs
      // one visit.
      check(state[child] != kOpen, [&] { return where + " has a cycle"; });
      if (state[child] == kNew) {
        state[child] = kOpen;
        stack.emplace_back(child, first[child]);
      }
    }
  }
}

void validate(const Program& program) {
  const std::size_t n = program.leaves.size();
  // Roles, complements and owners of the leaves.
  for (std::size_t id = 0; id < n; ++id) {
    const ProgramLeaf& leaf = program.leaves[id];
    // The role came from a raw byte, so it is range-checked before the switch and before its use
    // as an owner kind.
    check(std::size_t(leaf.role) < kLeafRoles, [&] { return leaf_text(id) + " has no known role"; });
    check(std::isfinite(leaf.value), [&] { return leaf_text(id) + " has a value that is not a number"; });
    // Source roles are owned by sources and cause roles by parameter groups, so the owner's bound
    // depends on the role.
    const bool of_source = leaf.role != LeafRole::Cause && leaf.role != LeafRole::CauseComplement;
    check(leaf.owner < (of_source ? program.sources.size() : program.parameter_groups.size()),
          [&] { return leaf_text(id) + " belongs to nothing the program has"; });
    switch (leaf.role) {
      case LeafRole::SourceValue:
      case LeafRole::Cause: {
        const LeafRole pair = leaf.role == LeafRole::Cause ? LeafRole::CauseComplement : LeafRole::SourceComplement;
        // A value or cause leaf must sit directly before its complement, and the two must point at
        // each other with the same owner. The complement side below then only needs to check its
        // predecessor's role.
        check(leaf.complement == id + 1 && id + 1 < n && program.leaves[id + 1].role == pair &&
                  program.leaves[id + 1].complement == id && program.leaves[id + 1].owner == leaf.owner,
                        [&] { return leaf_text(id) + " is not followed by its complement"; });
        break;
      }
      case LeafRole::SourceComplement:
      case LeafRole::CauseComplement: {
        const LeafRole pair = leaf.role == LeafRole::CauseComplement ? LeafRole::Cause : LeafRole::SourceValue;
        check(id > 0 && leaf.complement == id - 1 && program.leaves[id - 1].role == pair,
              [&] { return leaf_text(id) + " does not follow the leaf it complements"; });
        break;
      }
      case LeafRole::Interval:
      case LeafRole::Category:
        check(leaf.complement == kNoLeaf, [&] { return leaf_text(id) + " has a complement"; });
        break;
    }
  }
  // Each leaf listed once, by what it belongs to.
  std::vector<std::uint8_t> listed(n, 0);
  // Checks that a leaf is the lister's own, of the expected role and owner, and not listed before,
  // so no leaf is shared between two sources or groups.
  auto claim = [&](std::uint32_t id, LeafRole role, std::uint32_t owner, const std::string& by) {
    check(id < n, [&] { return by + " lists a leaf the program does not have"; });
    check(program.leaves[id].role == role && program.leaves[id].owner == owner && !listed[id],
          [&] { return by + " lists " + leaf_text(id) + ", which is not its own"; });
    listed[id] = 1;
  };
  for (std::uint32_t s = 0; s < program.sources.size(); ++s) {
    const ProgramSource& source = program.sources[s];
    const std::string by = "source " + std::to_string(s);
    check(std::size_t(source.kind) < kDataTypes, [&] { return by + " has no known kind"; });
    const SourceLeaves shape = source_kind(source.kind).leaves;
    // Only categorical sources have an empty atom, and every other kind must have one.
    check((shape == SourceLeaves::Categories) == source.atom.empty(), [&] { return by + " has no atom"; });
    check(shape == SourceLeaves::Intervals || source.thresholds.empty(), [&] { return by + " has thresholds"; });
    check(shape == SourceLeaves::Categories || source.categories.empty(), [&] { return by + " has categories"; });
    switch (shape) {
      case SourceLeaves::Pair:
        check(source.leaves.size() == 2, [&] { return by + " does not have two leaves"; });
        claim(source.leaves[0], LeafRole::SourceValue, s, by);
        claim(source.leaves[1], LeafRole::SourceComplement, s, by);
        // The pair must be adjacent, as the complement checks in the leaf loop require.
        check(source.leaves[1] == source.leaves[0] + 1,
              [&] { return by + " does not list a leaf and its complement"; });
        break;
      case SourceLeaves::Intervals:
        for (std::size_t i = 0; i < source.thresholds.size(); ++i)
          check(std::isfinite(source.thresholds[i]) && (i == 0 || source.thresholds[i - 1] < source.thresholds[i]),
                [&] { return by + "'s thresholds are not ascending numbers"; });
        // Thresholds {10, 20} give three intervals, so three leaves. A source with no comparisons
        // may have no leaves at all.
        check(source.leaves.empty() || source.leaves.size() == source.thresholds.size() + 1,
              [&] { return by + " does not have a leaf per interval"; });
        for (std::uint32_t id : source.leaves) claim(id, LeafRole::Interval, s, by);
        break;
      case SourceLeaves::Categories:
        check(source.leaves.size() == source.categories.size(),
              [&] { return by + " does not have a leaf per category"; });
        for (std::uint32_t id : source.leaves) claim(id, LeafRole::Category, s, by);
        break;
    }
  }
  // The views point into `program`, which outlives this set.
  std::unordered_set<std::string_view> keys;
  for (std::uint32_t g = 0; g < program.parameter_groups.size(); ++g) {
    const ParameterGroup& group = program.parameter_groups[g];
    check(keys.insert(group.key).second, [&] { return "two parameter groups have the key '" + group.key + "'"; });
    for (std::uint32_t id : group.leaves) {
      claim(id, LeafRole::Cause, g, "parameter group '" + group.key + "'");
      // Only the cause leaves are listed in a group. Their complements are known to sit at id + 1,
      // because the leaf loop checked that every Cause leaf is followed by one.
      listed[id + 1] = 1;  // its complement, checked above to follow it
    }
  }
  // Every leaf must have been claimed by a source or a group, so no leaf is left without an owner
  // that lists it.
  for (std::size_t id = 0; id < n; ++id) check(listed[id],
        [&] { return leaf_text(id) + " belongs to nothing that lists it"; });
  std::unordered_set<std::string_view> channels;
  for (const ProgramTarget& target : program.targets)
    check(channels.insert(target.channel).second,
          [&] { return "two targets have the channel '" + target.channel + "'"; });
  // decode_payload fills both flavours before validating, so both plans are present here.
  for (std::size_t f = 0; f < kPlanFlavours; ++f)
    validate_plan(*program.plans[f], program, f == 0 ? "first" : "second");
}

Program decode_payload(Decoder& d) {
  Program program;
  // Fields are read in the order encode_program writes them. Each count argument is the item's
  // smallest encoded size.
  program.leaves.resize(d.count(17));
  for (ProgramLeaf& leaf : program.leaves) {
    leaf.name = d.text();
    leaf.role = LeafRole(d.u8());
    leaf.owner = d.u32();
    leaf.complement = d.u32();
    leaf.value = d.f64();
  }
  program.sources.resize(d.count(21));
  for (ProgramSource& source : program.sources) {
    source.kind = DataType(d.u8());
    source.atom = d.text();
    source.channel = d.text();
    source.leaves = d.ids();
    source.thresholds.resize(d.count(8));
    for (double& threshold : source.thresholds) threshold = d.f64();
    source.categories.resize(d.count(4));
    for (std::string& category : source.categories) category = d.text();
  }
  program.targets.resize(d.count(8));
  for (ProgramTarget& target : program.targets) {
    target.channel = d.text();
    target.atom = d.text();
  }
  program.parameter_groups.resize(d.count(8));
  for (ParameterGroup& group : program.parameter_groups) {
    group.key = d.text();
    group.leaves = d.ids();
  }
  // The plans carry no flags of their own: the payload always holds one plan per flavour, in
  // flavour order.
  for (std::optional<CircuitPlan>& plan : program.plans) plan = decode_plan(d);
  // Leftover bytes make the file damaged, even though the size and checksum in the header matched.
  check(d.left() == 0, "bytes follow the program");
  validate(program);
  return program;
}

}  // namespace

// FNV-1a over each byte, which finds accidental damage. The same function makes and checks the
// header field.
std::uint64_t program_checksum(std::string_view payload) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a 64
  for (const char c : payload) {
    hash ^= std::uint8_t(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Only the 8 magic bytes are compared. Shorter input is never a saved program.
bool is_saved_program(std::string_view bytes) {
  return bytes.size() >= kProgramMagic.size() &&
         std::memcmp(bytes.data(), kProgramMagic.data(), kProgramMagic.size()) == 0;
}

// The payload is encoded first, because the header must hold its size and checksum.
std::string encode_program(const Program& program) {
  Encoder e;
  e.count(program.leaves.size());
  for (const ProgramLeaf& leaf : program.leaves) {
    e.text(leaf.name);
    e.u8(std::uint8_t(leaf.role));
    e.u32(leaf.owner);
    e.u32(leaf.complement);
    e.f64(leaf.value);
  }
  e.count(program.sources.size());
  for (const ProgramSource& source : program.sources) {
    e.u8(std::uint8_t(source.kind));
    e.text(source.atom);
    e.text(source.channel);
    e.ids(source.leaves);
    e.count(source.thresholds.size());
    for (double threshold : source.thresholds) e.f64(threshold);
    e.count(source.categories.size());
    for (const std::string& category : source.categories) e.text(category);
  }
  e.count(program.targets.size());
  for (const ProgramTarget& target : program.targets) {
    e.text(target.channel);
    e.text(target.atom);
  }
  e.count(program.parameter_groups.size());
  for (const ParameterGroup& group : program.parameter_groups) {
    e.text(group.key);
    e.ids(group.leaves);
  }
  for (const std::optional<CircuitPlan>& plan : program.plans) {
    if (!plan) fail("a program is saved without a plan of every flavour");
    encode_plan(e, *plan);
  }
  // The reserved u32 is always written as 0, and decode_program refuses any other value.
  Encoder header;
  header.out.append(kProgramMagic.data(), kProgramMagic.size());
  header.u32(kProgramFormatVersion);
  header.u32(0);
  header.u64(e.out.size());
  header.u64(program_checksum(e.out));
  return header.out + e.out;
}

Result<Program> decode_program(std::string_view bytes) {
  // The magic is checked first, so input that is not a saved program gets its own message and not
  // "truncated".
  if (!is_saved_program(bytes)) return Error{ErrorKind::Value, "not a saved Fenlo program"};
  try {
    // The header decoder sees at most 32 bytes. A file cut inside its header throws "truncated"
    // from `take`.
    Decoder header(bytes.substr(0, std::min(bytes.size(), kHeaderBytes)));
    header.u64();  // the magic, checked above
    // The version is read before the size and checksum are checked, so a file of another version
    // is reported by its version.
    const std::uint32_t version = header.u32();
    if (version != kProgramFormatVersion)
      return Error{ErrorKind::Value, "a saved Fenlo program of format version " + std::to_string(version) +
                                         "; this Fenlo reads version " + std::to_string(kProgramFormatVersion)};
    check(header.u32() == 0, "damaged (its header)");
    const std::uint64_t size = header.u64();
    const std::uint64_t sum = header.u64();
    const std::string_view payload = bytes.substr(kHeaderBytes);
    // A payload shorter than the recorded size is reported as truncated, and a longer one as
    // having extra bytes.
    check(size == payload.size(), size > payload.size() ? "truncated" : "damaged (bytes follow the program)");
    check(sum == program_checksum(payload), "damaged (the checksum does not match)");
    Decoder d(payload);
    return decode_payload(d);
  } catch (const Damaged& damaged) {
    return Error{ErrorKind::Value, damaged.reason};
  }
}

Status save_program(const Program& program, const std::string& path) {
  // This gives a Value error rather than reaching encode_program's fail call for a missing plan.
  for (const std::optional<CircuitPlan>& plan : program.plans)
    if (!plan) return Error{ErrorKind::Value, "the program lacks a plan: complete it before saving"};
  return write_file(path, encode_program(program), /*sync=*/true);
}

Result<Program> load_program(const std::string& path) {
  FENLO_ASSIGN_OR_RETURN(const std::string bytes, read_file(path));
  Result<Program> program = decode_program(bytes);
  // Decode errors are prefixed with the path. Read errors from read_file are returned as they are.
  if (!program) return Error{ErrorKind::Value, "cannot load '" + path + "': " + program.error().message};
  return program;
}

}  // namespace fenlo
