#include "diagrams/sdd.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include "common/error.hpp"

namespace fenlo {
namespace {

constexpr std::size_t kInitialBuckets = 1024;
// The computed cache: 4 MiB to start with, since the operations on a few nodes can be many
// (a layered network of 32 nodes a layer compiles a tenth faster than with 16 KiB), then about
// one entry per node, up to 64 MiB: a lossy cache only needs to catch the repeats of the
// operations under way, and a bigger one would outweigh the nodes.
constexpr std::size_t kInitialCacheEntries = std::size_t(1) << 18;
constexpr std::size_t kMaxCacheEntries = std::size_t(1) << 22;
constexpr std::uint32_t kCancelPollMask = 4095;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return mix((std::uint64_t(a) << 32 | b) ^ (std::uint64_t(c) * 0x9E3779B97F4A7C15ULL));
}

// The visited set of a walk: sized by what the walk finds, not by the manager, so that
// walking a small diagram of a large manager stays cheap.
class NodeSet {
 public:
  NodeSet() : slots_(64, kEmpty) {}

  // True when n was not in the set yet.
  bool insert(SddNodeId n) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, n)) return false;
    ++size_;
    return true;
  }

 private:
  static constexpr SddNodeId kEmpty = UINT32_MAX;

  static bool place(std::vector<SddNodeId>& slots, SddNodeId n) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = mix(n) & mask;; i = (i + 1) & mask) {
      if (slots[i] == n) return false;
      if (slots[i] == kEmpty) {
        slots[i] = n;
        return true;
      }
    }
  }

  void grow() {
    std::vector<SddNodeId> bigger(slots_.size() * 2, kEmpty);
    for (SddNodeId n : slots_)
      if (n != kEmpty) place(bigger, n);
    slots_.swap(bigger);
  }

  std::vector<SddNodeId> slots_;
  std::size_t size_ = 0;
};

}  // namespace

// The steps of one frame of the work stack; see advance().
enum class SddManager::Stage : std::uint8_t {
  start,
  // conjoin, disjoin
  negate_f,
  negated_f,
  negate_g,
  negated_g,
  absorb,
  pair,
  prime_done,
  sub_done,
  // conjoin, disjoin where v's left child is a leaf x: the primes are x and not x
  shannon_high,
  shannon_low,
  shannon_done,
  // negate
  negate_element,
  negated_element,
  // condition
  condition_element,
  conditioned_prime,
  conditioned_sub,
  // conjoin, disjoin, condition: merging the elements with equal subs
  compress,
  run,
  fold,
  folded,
  finish,
};

SddManager::SddManager(Vtree vtree, SddLimits limits)
    : vtree_(std::move(vtree)),
      limits_(limits),
      buckets_(kInitialBuckets, kNone),
      cache_(kInitialCacheEntries, CacheEntry{0, 0, 0, 0}),
      next_collection_(limits.collect_after) {
  const std::uint32_t n = vtree_.variable_count();
  if (n >= (UINT32_MAX - 2) / 4) fail("an SDD manager over " + std::to_string(n) + " variables is too large");
  permanent_ = 2 + 2 * n;
  nodes_.reserve(permanent_);
  nodes_.push_back({kNoVtreeNode, 0, 0, 0, kSddTrue, kNone, 0});
  nodes_.push_back({kNoVtreeNode, 0, 0, 0, kSddFalse, kNone, 0});
  for (std::uint32_t v = 0; v < n; ++v) {
    const SddNodeId positive = 2 + 2 * v;
    nodes_.push_back({vtree_.leaf(v), v, 0, 0, positive + 1, kNone, 0});
    nodes_.push_back({vtree_.leaf(v), v, 0, 0, positive, kNone, 0});
  }
}

// ---- Checks and walking

void SddManager::check_handle(const Sdd& f) const {
  if (f.manager() != this) [[unlikely]]
    fail(f.empty() ? "an empty SDD handle was passed to an operation" : "an SDD handle of another manager was passed");
}

void SddManager::check_variable(std::uint32_t var) const {
  if (var >= variable_count()) [[unlikely]]
    fail("SDD variable " + std::to_string(var) + " out of range: the manager has " +
         std::to_string(variable_count()) + " variables");
}

void SddManager::check_node(SddNodeId n) const {
  if (n >= nodes_.size() || nodes_[n].vtree == kFreed) [[unlikely]]
    fail("SDD node " + std::to_string(n) + " does not exist (out of range or collected)");
}

void SddManager::check_decision(SddNodeId n) const {
  check_node(n);
  if (n < permanent_) [[unlikely]]
    fail("SDD node " + std::to_string(n) + " is a terminal or a literal, not a decision node");
}

bool SddManager::is_literal(SddNodeId n) const {
  check_node(n);
  return n >= 2 && n < permanent_;
}

bool SddManager::is_decision(SddNodeId n) const {
  check_node(n);
  return n >= permanent_;
}

std::uint32_t SddManager::literal_variable(SddNodeId n) const {
  if (!is_literal(n)) [[unlikely]]
    fail("SDD node " + std::to_string(n) + " is not a literal");
  return nodes_[n].first;
}

bool SddManager::literal_positive(SddNodeId n) const {
  if (!is_literal(n)) [[unlikely]]
    fail("SDD node " + std::to_string(n) + " is not a literal");
  return n % 2 == 0;
}

VtreeNode SddManager::vtree_of(SddNodeId n) const {
  check_node(n);
  return nodes_[n].vtree;
}

std::span<const SddElement> SddManager::elements(SddNodeId n) const {
  check_decision(n);
  return std::span(pool_).subspan(nodes_[n].first, nodes_[n].size);
}

std::vector<SddNodeId> SddManager::reachable(std::span<const SddNodeId> roots) const {
  for (SddNodeId r : roots) check_node(r);
  struct Visit {
    SddNodeId node;
    std::uint32_t next;  // the next child: prime of element next/2 when even, else its sub
  };
  std::vector<SddNodeId> order;
  std::vector<Visit> stack;
  NodeSet seen;
  for (SddNodeId root : roots) {
    if (!seen.insert(root)) continue;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Visit& v = stack.back();
      const Node& x = nodes_[v.node];
      if (v.next == 2 * x.size) {
        order.push_back(v.node);
        stack.pop_back();
        continue;
      }
      const SddElement& e = pool_[x.first + v.next / 2];
      const SddNodeId child = v.next % 2 == 0 ? e.prime : e.sub;
      ++v.next;
      // A child on the stack would be a cycle, which the vtree rules out (children sit
      // strictly below their parent's vtree node), so a child seen before is in `order`.
      if (seen.insert(child)) stack.push_back({child, 0});
    }
  }
  return order;
}

std::size_t SddManager::node_count(std::span<const SddNodeId> roots) const {
  std::size_t count = 0;
  for (SddNodeId n : reachable(roots)) count += n >= permanent_;
  return count;
}

std::size_t SddManager::element_count(std::span<const SddNodeId> roots) const {
  std::size_t count = 0;
  for (SddNodeId n : reachable(roots)) count += nodes_[n].size;
  return count;
}

std::vector<std::uint32_t> SddManager::variables_of(SddNodeId n) const {
  std::vector<std::uint32_t> vars;
  for (SddNodeId m : reachable(std::span(&n, 1)))
    if (m >= 2 && m < permanent_) vars.push_back(nodes_[m].first);
  std::sort(vars.begin(), vars.end());
  vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
  return vars;
}

// ---- Operations

Sdd SddManager::constant(bool value) { return handle(value ? kSddTrue : kSddFalse); }

Sdd SddManager::literal(std::uint32_t var, bool positive) {
  check_variable(var);
  return handle(2 + 2 * var + (positive ? 0 : 1));
}

Sdd SddManager::negate(const Sdd& f) {
  check_handle(f);
  return handle(run(Op::negate, f.id(), kNone));
}

Sdd SddManager::conjoin(const Sdd& f, const Sdd& g) {
  check_handle(f);
  check_handle(g);
  return handle(run(Op::conjoin, f.id(), g.id()));
}

Sdd SddManager::disjoin(const Sdd& f, const Sdd& g) {
  check_handle(f);
  check_handle(g);
  return handle(run(Op::disjoin, f.id(), g.id()));
}

Sdd SddManager::ite(const Sdd& f, const Sdd& g, const Sdd& h) {
  check_handle(f);
  check_handle(g);
  check_handle(h);
  const Sdd then = conjoin(f, g);
  const Sdd otherwise = conjoin(negate(f), h);
  return disjoin(then, otherwise);
}

Sdd SddManager::equivalent(const Sdd& f, const Sdd& g) { return ite(f, g, negate(g)); }

Sdd SddManager::conjoin_all(std::span<const Sdd> fs) { return handle(combine_all(fs, Op::conjoin)); }

Sdd SddManager::disjoin_all(std::span<const Sdd> fs) { return handle(combine_all(fs, Op::disjoin)); }

SddNodeId SddManager::combine_all(std::span<const Sdd> fs, Op op) {
  for (const Sdd& f : fs) check_handle(f);
  const SddNodeId unit = op == Op::conjoin ? kSddTrue : kSddFalse;
  const SddNodeId absorbing = op == Op::conjoin ? kSddFalse : kSddTrue;
  if (fs.empty()) return unit;
  std::vector<Sdd> level(fs.begin(), fs.end());
  // Neighbours in the vtree make smaller intermediate results, whatever order the caller
  // listed them in; the id breaks ties so that the result's history, and with it the node
  // numbering, does not depend on the sort.
  std::sort(level.begin(), level.end(), [this](const Sdd& a, const Sdd& b) {
    const VtreeNode va = nodes_[a.id()].vtree, vb = nodes_[b.id()].vtree;
    return va != vb ? va < vb : a.id() < b.id();
  });
  while (level.size() > 1) {
    std::size_t out = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      Sdd combined = handle(run(op, level[i].id(), level[i + 1].id()));
      if (combined.id() == absorbing) return absorbing;
      level[out++] = std::move(combined);
    }
    if (level.size() % 2 == 1) level[out++] = std::move(level.back());
    level.resize(out);
  }
  // The last handle goes with `level`; a permanent or a fresh result is referenced again by
  // the caller's handle before anything can collect.
  return level[0].id();
}

Sdd SddManager::condition(const Sdd& f, std::uint32_t var, bool value) {
  check_handle(f);
  check_variable(var);
  return handle(run(Op::condition, f.id(), 2 + 2 * var + (value ? 0 : 1)));
}

Sdd SddManager::exists(const Sdd& f, std::uint32_t var) {
  const Sdd when_true = condition(f, var, true);
  const Sdd when_false = condition(f, var, false);
  return disjoin(when_true, when_false);
}

void SddManager::poll_cancel() {
  if (limits_.cancel != nullptr && (++steps_ & kCancelPollMask) == 0 &&
      limits_.cancel->load(std::memory_order_relaxed))
    throw SddCancelled{};
}

std::size_t SddManager::cache_slot(Op op, SddNodeId f, SddNodeId g) const {
  return hash3(f, g, std::uint32_t(op)) & (cache_.size() - 1);
}

// Settles an operation without a frame when it can: terminal cases, known negations, then
// the cache. Commutative arguments are put in one order, so both orders meet in one entry.
bool SddManager::resolve(Op op, SddNodeId& f, SddNodeId& g, SddNodeId& result) const {
  switch (op) {
    case Op::negate:
      // Terminals and literals always know their negation.
      result = nodes_[f].negation;
      return result != kNone;
    case Op::conjoin:
    case Op::disjoin: {
      const SddNodeId absorbing = op == Op::conjoin ? kSddFalse : kSddTrue;
      const SddNodeId unit = op == Op::conjoin ? kSddTrue : kSddFalse;
      if (f == absorbing || g == absorbing || nodes_[f].negation == g) {
        result = absorbing;
        return true;
      }
      if (f == unit || f == g) {
        result = g;
        return true;
      }
      if (g == unit) {
        result = f;
        return true;
      }
      if (g < f) std::swap(f, g);
      break;
    }
    case Op::condition: {
      // g is the literal to condition on.
      if (is_terminal(f) || !vtree_.contains(nodes_[f].vtree, nodes_[g].vtree)) {
        result = f;
        return true;
      }
      if (f < permanent_) {
        result = f == g ? kSddTrue : kSddFalse;
        return true;
      }
      break;
    }
  }
  const CacheEntry& e = cache_[cache_slot(op, f, g)];
  if (e.f == f && e.g == g && e.op == std::uint32_t(op)) {
    result = e.result;
    return true;
  }
  return false;
}

void SddManager::push_frame(Op op, SddNodeId f, SddNodeId g) {
  frames_.push_back({f, g, kNone, kNone, kNone, kNone, kNone, kNone, kNoVtreeNode, 0, 0,
                     std::uint32_t(stack_.size()), 0, 0, op, Side::same, Side::same, Stage::start});
}

// An inner operation of the top frame: settled at once (its result in the frame's
// `returned`), or pushed as a new frame (true), whose result the frame gets in `returned`
// when it resumes.
bool SddManager::call(Op op, SddNodeId a, SddNodeId b) {
  SddNodeId result;
  if (resolve(op, a, b, result)) {
    frames_.back().returned = result;
    return false;
  }
  push_frame(op, a, b);
  return true;
}

// Apply on explicit stacks: a right-linear vtree is as deep as it has variables, too deep
// for a thread's stack.
SddNodeId SddManager::run(Op op, SddNodeId f, SddNodeId g) {
  SddNodeId result;
  if (resolve(op, f, g, result)) return result;
  // Frames left by an operation stopped by an exception hold nothing that needs releasing.
  struct Clear {
    SddManager& m;
    ~Clear() {
      m.frames_.clear();
      m.stack_.clear();
    }
  } clear{*this};
  push_frame(op, f, g);
  for (;;) {
    poll_cancel();
    if (!advance()) continue;
    const Frame& t = frames_.back();
    result = t.result;
    stack_.resize(t.base);
    frames_.pop_back();
    if (frames_.empty()) return result;
    frames_.back().returned = result;
  }
}

std::uint32_t SddManager::side_size(Side side, SddNodeId x) const {
  switch (side) {
    case Side::same:
      return nodes_[x].size;
    case Side::left:
      return 2;
    case Side::right:
      return 1;
  }
  return 0;
}

SddElement SddManager::side_element(Side side, SddNodeId x, SddNodeId nx, std::uint32_t k) const {
  switch (side) {
    case Side::same:
      return pool_[nodes_[x].first + k];
    case Side::left:
      return k == 0 ? SddElement{x, kSddTrue} : SddElement{nx, kSddFalse};
    case Side::right:
      return {kSddTrue, x};
  }
  return {};
}

// Runs the top frame until it finishes (true) or pushes an inner operation (false).
//
// conjoin / disjoin of f and g at vtree node v: every element whose sub absorbs the
// operation (false for conjoin, true for disjoin) is kept as it is; every other pair of
// elements (p, s) of f and (q, t) of g gives (p and q, s op t) unless p and q is false.
// The primes stay a partition, and compressing (disjoining the primes of equal subs) and
// trimming make the result canonical. negate negates the subs; condition conditions the
// primes or the subs, whichever side holds the variable, then compresses.
bool SddManager::advance() {
  const std::size_t index = frames_.size() - 1;
  for (;;) {
    Frame& t = frames_[index];  // again after every stage: an inner call may move the frames
    bool called = false;
    switch (t.stage) {
      case Stage::start:
      case Stage::negate_f:
      case Stage::negated_f:
      case Stage::negate_g:
      case Stage::negated_g:
      case Stage::absorb:
      case Stage::pair:
      case Stage::prime_done:
      case Stage::sub_done: called = apply_step(t); break;
      case Stage::negate_element:
      case Stage::negated_element:
      case Stage::condition_element:
      case Stage::conditioned_prime:
      case Stage::conditioned_sub: called = elements_step(t); break;
      case Stage::compress:
      case Stage::run:
      case Stage::fold:
      case Stage::folded: called = compress_step(t); break;
      case Stage::shannon_high:
      case Stage::shannon_low: called = shannon_step(t); break;
      case Stage::shannon_done: t.result = shannon_finish(t); return true;
      case Stage::finish: t.result = finish(t); return true;
    }
    if (called) return false;
  }
}

// One stage of conjoin or disjoin (see advance). True when it pushed an inner operation.
bool SddManager::apply_step(Frame& t) {
  const SddNodeId absorbing = t.op == Op::conjoin ? kSddFalse : kSddTrue;
  switch (t.stage) {
    case Stage::start: {
      if (t.op == Op::negate || t.op == Op::condition) {
        t.v = nodes_[t.f].vtree;
        t.i = 0;
        t.stage = t.op == Op::negate ? Stage::negate_element : Stage::condition_element;
        return false;
      }
      const VtreeNode vf = nodes_[t.f].vtree, vg = nodes_[t.g].vtree;
      if (vf == vg) {
        t.v = vf;
      } else if (vtree_.contains(vf, vg)) {
        t.v = vf;
        t.g_side = vg < vf ? Side::left : Side::right;
      } else if (vtree_.contains(vg, vf)) {
        t.v = vg;
        t.f_side = vf < vg ? Side::left : Side::right;
      } else {
        t.v = vtree_.lca(vf, vg);
        t.f_side = vf < vg ? Side::left : Side::right;
        t.g_side = vf < vg ? Side::right : Side::left;
      }
      t.stage = vtree_.is_leaf(vtree_.left(t.v)) ? Stage::shannon_high : Stage::negate_f;
      return false;
    }
    case Stage::negate_f:
      t.stage = Stage::negated_f;
      return t.f_side == Side::left && call(Op::negate, t.f, kNone);
    case Stage::negated_f:
      if (t.f_side == Side::left) t.nf = t.returned;
      t.stage = Stage::negate_g;
      return false;
    case Stage::negate_g:
      t.stage = Stage::negated_g;
      return t.g_side == Side::left && call(Op::negate, t.g, kNone);
    case Stage::negated_g:
      if (t.g_side == Side::left) t.ng = t.returned;
      t.stage = Stage::absorb;
      return false;
    case Stage::absorb: {
      for (std::uint32_t k = 0, n = side_size(t.f_side, t.f); k < n; ++k) {
        const SddElement e = side_element(t.f_side, t.f, t.nf, k);
        if (e.sub == absorbing) stack_.push_back(e);
      }
      for (std::uint32_t k = 0, n = side_size(t.g_side, t.g); k < n; ++k) {
        const SddElement e = side_element(t.g_side, t.g, t.ng, k);
        if (e.sub == absorbing) stack_.push_back(e);
      }
      t.i = t.j = 0;
      t.stage = Stage::pair;
      return false;
    }
    case Stage::pair: {
      if (t.i == side_size(t.f_side, t.f)) {
        t.stage = Stage::compress;
        return false;
      }
      if (t.j == side_size(t.g_side, t.g)) {
        ++t.i;
        t.j = 0;
        return false;
      }
      const SddElement a = side_element(t.f_side, t.f, t.nf, t.i);
      if (a.sub == absorbing) {
        ++t.i;
        t.j = 0;
        return false;
      }
      const SddElement b = side_element(t.g_side, t.g, t.ng, t.j);
      if (b.sub == absorbing) {
        ++t.j;
        return false;
      }
      t.stage = Stage::prime_done;
      return call(Op::conjoin, a.prime, b.prime);
    }
    case Stage::prime_done: {
      if (t.returned == kSddFalse) {
        ++t.j;
        t.stage = Stage::pair;
        return false;
      }
      t.prime = t.returned;
      const SddElement a = side_element(t.f_side, t.f, t.nf, t.i);
      const SddElement b = side_element(t.g_side, t.g, t.ng, t.j);
      t.stage = Stage::sub_done;
      return call(t.op, a.sub, b.sub);
    }
    case Stage::sub_done:
      stack_.push_back({t.prime, t.returned});
      ++t.j;
      t.stage = Stage::pair;
      return false;
    default: fail("an SDD operation reached a stage of another kind");
  }
}

// An operand of an apply at v whose left child is the leaf of x, as its values where x is
// true and where x is false.
std::pair<SddNodeId, SddNodeId> SddManager::cofactors(Side side, SddNodeId x) const {
  switch (side) {
    case Side::same: {
      // Trimmed and compressed, a node there has the elements (x, high), (not x, low),
      // ordered by prime: the positive literal's id is the smaller.
      const Node& node = nodes_[x];
      if (node.size != 2) fail("SDD apply: a node over one prime variable without two elements");
      return {pool_[node.first].sub, pool_[node.first + 1].sub};
    }
    case Side::left:  // a literal of x
      return literal_positive(x) ? std::pair{kSddTrue, kSddFalse} : std::pair{kSddFalse, kSddTrue};
    case Side::right:
      return {x, x};
  }
  return {};
}

// conjoin or disjoin at a v whose left child is a leaf: the operation on the values where x
// is true, then where it is false (the general pairing of elements, without its prime
// operations and sorting). True when it pushed an inner operation.
bool SddManager::shannon_step(Frame& t) {
  const bool high = t.stage == Stage::shannon_high;
  const auto [f_high, f_low] = cofactors(t.f_side, t.f);
  const auto [g_high, g_low] = cofactors(t.g_side, t.g);
  if (!high) t.prime = t.returned;  // the result where x is true, kept where collections see it
  t.stage = high ? Stage::shannon_low : Stage::shannon_done;
  return high ? call(t.op, f_high, g_high) : call(t.op, f_low, g_low);
}

SddNodeId SddManager::shannon_finish(Frame& t) {
  const SddNodeId high = t.prime, low = t.returned;
  const std::uint32_t x = vtree_.var(vtree_.left(t.v));
  const SddNodeId positive = 2 + 2 * x, negative = positive + 1;
  SddNodeId result;
  if (high == low) {
    result = high;
  } else if (high == kSddTrue && low == kSddFalse) {
    result = positive;
  } else if (high == kSddFalse && low == kSddTrue) {
    result = negative;
  } else {
    stack_.push_back({positive, high});
    stack_.push_back({negative, low});
    result = unique(t.v, t.base, 2);
  }
  cache_[cache_slot(t.op, t.f, t.g)] = {t.f, t.g, result, std::uint32_t(t.op)};
  return result;
}

// One stage of negate or condition, element by element. True when it pushed an inner
// operation.
bool SddManager::elements_step(Frame& t) {
  switch (t.stage) {
    case Stage::negate_element: {
      if (t.i == nodes_[t.f].size) {
        t.stage = Stage::finish;
        return false;
      }
      t.stage = Stage::negated_element;
      return call(Op::negate, pool_[nodes_[t.f].first + t.i].sub, kNone);
    }
    case Stage::negated_element:
      stack_.push_back({pool_[nodes_[t.f].first + t.i].prime, t.returned});
      ++t.i;
      t.stage = Stage::negate_element;
      return false;
    case Stage::condition_element: {
      if (t.i == nodes_[t.f].size) {
        t.stage = Stage::compress;
        return false;
      }
      const SddElement e = pool_[nodes_[t.f].first + t.i];
      const bool in_primes = nodes_[t.g].vtree < t.v;
      t.stage = in_primes ? Stage::conditioned_prime : Stage::conditioned_sub;
      return call(Op::condition, in_primes ? e.prime : e.sub, t.g);
    }
    case Stage::conditioned_prime: {
      const SddElement e = pool_[nodes_[t.f].first + t.i];
      if (t.returned != kSddFalse) stack_.push_back({t.returned, e.sub});
      ++t.i;
      t.stage = Stage::condition_element;
      return false;
    }
    case Stage::conditioned_sub: {
      const SddElement e = pool_[nodes_[t.f].first + t.i];
      stack_.push_back({e.prime, t.returned});
      ++t.i;
      t.stage = Stage::condition_element;
      return false;
    }
    default: fail("an SDD operation reached a stage of another kind");
  }
}

// One stage of compressing the elements made: runs of equal subs, their primes disjoined.
// True when it pushed an inner operation.
bool SddManager::compress_step(Frame& t) {
  switch (t.stage) {
    case Stage::compress:
      std::sort(stack_.begin() + t.base, stack_.end(), [](const SddElement& a, const SddElement& b) {
        return a.sub != b.sub ? a.sub < b.sub : a.prime < b.prime;
      });
      t.i = t.out = t.base;
      t.stage = Stage::run;
      return false;
    case Stage::run: {
      // Runs of equal subs, merged in place: `out` never passes `i`.
      const auto end = std::uint32_t(stack_.size());
      if (t.i == end) {
        t.stage = Stage::finish;
        return false;
      }
      std::uint32_t r = t.i + 1;
      while (r < end && stack_[r].sub == stack_[t.i].sub) ++r;
      t.run_end = r;
      t.acc = stack_[t.i].prime;
      t.j = t.i + 1;
      t.stage = Stage::fold;
      return false;
    }
    case Stage::fold:
      if (t.j == t.run_end) {
        stack_[t.out++] = SddElement{t.acc, stack_[t.i].sub};
        t.i = t.run_end;
        t.stage = Stage::run;
        return false;
      }
      t.stage = Stage::folded;
      return call(Op::disjoin, t.acc, stack_[t.j].prime);
    case Stage::folded:
      t.acc = t.returned;
      ++t.j;
      t.stage = Stage::fold;
      return false;
    default: fail("an SDD operation reached a stage of another kind");
  }
}

SddNodeId SddManager::finish(Frame& t) {
  if (t.op == Op::negate) {
    // Negated subs keep the node compressed and trimmed, and its primes in order.
    const SddNodeId result = unique(t.v, t.base, stack_.size() - t.base);
    nodes_[t.f].negation = result;
    nodes_[result].negation = t.f;
    return result;
  }
  stack_.resize(t.out);
  const std::size_t count = t.out - t.base;
  SddNodeId result;
  // Sorted by sub, false (0) and true (1) first.
  if (count == 1) {
    if (stack_[t.base].prime != kSddTrue) fail("SDD apply: the primes of a node do not cover every assignment");
    result = stack_[t.base].sub;
  } else if (count == 2 && stack_[t.base].sub == kSddFalse && stack_[t.base + 1].sub == kSddTrue) {
    result = stack_[t.base + 1].prime;
  } else {
    if (count == 0) fail("SDD apply: a node without elements");
    std::sort(stack_.begin() + t.base, stack_.end(),
              [](const SddElement& a, const SddElement& b) { return a.prime < b.prime; });
    result = unique(t.v, t.base, count);
  }
  cache_[cache_slot(t.op, t.f, t.g)] = {t.f, t.g, result, std::uint32_t(t.op)};
  return result;
}

// The decision node at v with the elements on stack_[begin, begin + count), found or made.
SddNodeId SddManager::unique(VtreeNode v, std::size_t begin, std::size_t count) {
  std::uint64_t h = mix(std::uint64_t(v) << 32 | count);
  for (std::size_t k = 0; k < count; ++k)
    h = mix(h ^ (std::uint64_t(stack_[begin + k].prime) << 32 | stack_[begin + k].sub));
  const auto hash = std::uint32_t(h);
  for (SddNodeId n = buckets_[hash & (buckets_.size() - 1)]; n != kNone; n = nodes_[n].next) {
    const Node& x = nodes_[n];
    if (x.hash == hash && x.vtree == v && x.size == count &&
        std::equal(stack_.begin() + begin, stack_.begin() + begin + count, pool_.begin() + x.first))
      return n;
  }
  if (pool_.size() + count > UINT32_MAX) throw SddLimitExceeded{held_};
  const SddNodeId n = new_node();  // may collect, which keeps stack_ and moves pool_
  try {
    pool_.insert(pool_.end(), stack_.begin() + begin, stack_.begin() + begin + count);
  } catch (...) {
    nodes_[n].next = free_;
    free_ = n;
    --held_;
    throw;
  }
  Node& x = nodes_[n];
  x = {v, std::uint32_t(pool_.size() - count), std::uint32_t(count), 0, kNone, kNone, hash};
  for (std::size_t k = 0; k < count; ++k) {
    ref(stack_[begin + k].prime);
    ref(stack_[begin + k].sub);
  }
  const std::size_t slot = hash & (buckets_.size() - 1);
  x.next = buckets_[slot];
  buckets_[slot] = n;
  return n;
}

// A free slot for a decision node (still marked freed), after collecting if it is time.
SddNodeId SddManager::new_node() {
  if (held_ >= limits_.max_nodes) {
    collect_during_operation();
    if (held_ >= limits_.max_nodes) throw SddLimitExceeded{held_};
  } else if (held_ >= next_collection_) {
    collect_during_operation();
  }
  // Grow first, so that a failed allocation leaves every table as it was.
  if (held_ + 1 > buckets_.size()) grow_unique();
  if (held_ + 1 > cache_.size() && cache_.size() < kMaxCacheEntries) grow_cache();
  SddNodeId n = free_;
  if (n != kNone) {
    free_ = nodes_[n].next;
  } else {
    if (nodes_.size() >= kFreed) throw SddLimitExceeded{held_};
    nodes_.push_back({kFreed, 0, 0, 0, kNone, kNone, 0});
    n = SddNodeId(nodes_.size() - 1);
  }
  ++held_;
  stats_.peak_nodes = std::max(stats_.peak_nodes, held_);
  return n;
}

void SddManager::grow_unique() {
  std::vector<SddNodeId> bigger(std::bit_ceil(held_ + 1) * 2, kNone);
  const std::size_t mask = bigger.size() - 1;
  for (SddNodeId n = permanent_; n < nodes_.size(); ++n) {
    Node& x = nodes_[n];
    if (x.vtree == kFreed) continue;
    x.next = bigger[x.hash & mask];
    bigger[x.hash & mask] = n;
  }
  buckets_.swap(bigger);
}

void SddManager::grow_cache() {
  std::vector<CacheEntry> entries(std::min(std::bit_ceil(held_ + 1) * 2, kMaxCacheEntries), CacheEntry{0, 0, 0, 0});
  entries.swap(cache_);
  for (const CacheEntry& e : entries)
    if (e.f != 0) cache_[cache_slot(Op(e.op), e.f, e.g)] = e;
}

// ---- Collection

std::size_t SddManager::collect() {
  if (!frames_.empty()) fail("SDD collection requested while an operation runs");
  return collect_unprotected();
}

// The operation under way holds its operands and partial results only on its stacks: they
// are referenced for the collection's time.
std::size_t SddManager::collect_during_operation() {
  auto protect = [this](bool on) {
    auto mark = [&](SddNodeId n) {
      if (n == kNone) return;
      if (on) {
        ref(n);
      } else {
        deref(n);
      }
    };
    for (const Frame& t : frames_)
      for (SddNodeId n : {t.f, t.g, t.nf, t.ng, t.prime, t.acc, t.returned}) mark(n);
    for (const SddElement& e : stack_) {
      mark(e.prime);
      mark(e.sub);
    }
  };
  protect(true);
  std::size_t freed = 0;
  try {
    freed = collect_unprotected();
  } catch (...) {
    protect(false);
    throw;
  }
  protect(false);
  return freed;
}

// Frees every decision node with no reference, and then what only it referenced.
std::size_t SddManager::collect_unprotected() {
  // Every node is queued once at most, so the reserved queue never reallocates: past this
  // allocation, nothing can fail half-way.
  work_.clear();
  work_.reserve(held_);
  for (SddNodeId n = permanent_; n < nodes_.size(); ++n)
    if (nodes_[n].vtree != kFreed && nodes_[n].refs == 0) work_.push_back(n);
  std::size_t freed = 0;
  while (!work_.empty()) {
    const SddNodeId n = work_.back();
    work_.pop_back();
    Node& x = nodes_[n];
    for (std::uint32_t k = 0; k < x.size; ++k) {
      const SddElement e = pool_[x.first + k];
      for (SddNodeId child : {e.prime, e.sub})
        if (child >= permanent_ && --nodes_[child].refs == 0) work_.push_back(child);
    }
    SddNodeId* link = &buckets_[x.hash & (buckets_.size() - 1)];
    while (*link != n) link = &nodes_[*link].next;
    *link = x.next;
    if (x.negation != kNone) nodes_[x.negation].negation = kNone;
    pool_garbage_ += x.size;
    x = {kFreed, 0, 0, 0, kNone, free_, 0};
    free_ = n;
    --held_;
    ++freed;
  }
  // A cache entry naming a freed node would answer for the nodes later made in its slot.
  auto gone = [this](SddNodeId n) { return n >= permanent_ && nodes_[n].vtree == kFreed; };
  for (CacheEntry& e : cache_)
    if (e.f != 0 && (gone(e.f) || gone(e.g) || gone(e.result))) e = {0, 0, 0, 0};
  if (pool_garbage_ > pool_.size() / 2) compact_pool();
  stats_.live_after_collection = held_;
  stats_.peak_live_nodes = std::max(stats_.peak_live_nodes, held_);
  ++stats_.collections;
  stats_.freed_nodes += freed;
  next_collection_ = std::max(limits_.collect_after, held_ + std::size_t(double(held_) * limits_.collect_growth));
  return freed;
}

void SddManager::compact_pool() {
  std::vector<SddElement> pool;
  try {
    pool.reserve(pool_.size() - pool_garbage_);
  } catch (const std::bad_alloc&) {
    return;  // compacting is an economy, not a necessity
  }
  for (SddNodeId n = permanent_; n < nodes_.size(); ++n) {
    Node& x = nodes_[n];
    if (x.vtree == kFreed) continue;
    const auto first = std::uint32_t(pool.size());
    pool.insert(pool.end(), pool_.begin() + x.first, pool_.begin() + x.first + x.size);
    x.first = first;
  }
  pool_.swap(pool);
  pool_garbage_ = 0;
}

}  // namespace fenlo
