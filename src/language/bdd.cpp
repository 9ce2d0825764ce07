#include "language/bdd.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace fenlo {
namespace {

// Node indices must stay below UINT32_MAX, which reachable() uses as its empty mark.
constexpr std::size_t kIndexableNodes = UINT32_MAX;
constexpr std::size_t kInitialUniqueSlots = 1024;
constexpr std::size_t kInitialCacheEntries = 1024;
// The cache holds about one entry per two nodes, up to 64 MiB: a lossy cache only needs to
// catch the repeats of the operation under way, and a bigger one would outweigh the nodes.
constexpr std::size_t kMaxCacheEntries = std::size_t(1) << 22;
constexpr std::uint32_t kCancelPollMask = 4095;

std::uint64_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint64_t x = (std::uint64_t(a) << 32 | b) ^ (std::uint64_t(c) * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

// The visited set of reachable(): sized by what a walk finds, not by the manager, so that
// walking a small diagram of a large manager stays cheap.
class NodeSet {
 public:
  NodeSet() : slots_(64, kEmpty) {}

  // True when n was not in the set yet.
  bool insert(BddNode n) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, n)) return false;
    ++size_;
    return true;
  }

 private:
  static constexpr BddNode kEmpty = UINT32_MAX;

  static bool place(std::vector<BddNode>& slots, BddNode n) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash3(n, 0, 0) & mask;; i = (i + 1) & mask) {
      if (slots[i] == n) return false;
      if (slots[i] == kEmpty) {
        slots[i] = n;
        return true;
      }
    }
  }

  void grow() {
    std::vector<BddNode> bigger(slots_.size() * 2, kEmpty);
    for (BddNode n : slots_)
      if (n != kEmpty) place(bigger, n);
    slots_.swap(bigger);
  }

  std::vector<BddNode> slots_;
  std::size_t size_ = 0;
};

}  // namespace

BddManager::BddManager(std::uint32_t variable_count, BddLimits limits)
    : variable_count_(variable_count),
      limits_(limits),
      nodes_{{kTerminalLevel, kBddFalse, kBddFalse}, {kTerminalLevel, kBddTrue, kBddTrue}},
      unique_(kInitialUniqueSlots, 0),
      cache_(kInitialCacheEntries, CacheEntry{0, 0, 0, 0}) {}

std::uint32_t BddManager::add_variable() {
  if (variable_count_ == UINT32_MAX) fail("BDD variable count exhausted");
  return variable_count_++;
}

void BddManager::check_node(BddNode n) const {
  if (n >= nodes_.size()) [[unlikely]]
    fail("BDD node " + std::to_string(n) + " out of range: the manager has " + std::to_string(nodes_.size()) +
         " nodes");
}

void BddManager::check_variable(std::uint32_t v) const {
  if (v >= variable_count_) [[unlikely]]
    fail("BDD variable " + std::to_string(v) + " out of range: the manager has " + std::to_string(variable_count_) +
         " variables");
}

void BddManager::check_nonterminal(BddNode n) const {
  check_node(n);
  if (is_terminal(n)) [[unlikely]]
    fail("BDD node " + std::to_string(n) + " is a terminal and has no variable or children");
}

std::uint32_t BddManager::var_of(BddNode n) const {
  check_nonterminal(n);
  return nodes_[n].var;
}

BddNode BddManager::low(BddNode n) const {
  check_nonterminal(n);
  return nodes_[n].low;
}

BddNode BddManager::high(BddNode n) const {
  check_nonterminal(n);
  return nodes_[n].high;
}

void BddManager::poll_cancel() {
  if ((++steps_ & kCancelPollMask) != 0) return;
  if (limits_.progress != nullptr) limits_.progress->count(nodes_.size());
  if (limits_.cancel != nullptr && limits_.cancel->load(std::memory_order_relaxed)) throw BddCancelled{};
}

BddNode BddManager::variable(std::uint32_t v) {
  check_variable(v);
  return make_node(v, kBddFalse, kBddTrue);
}

BddNode BddManager::negated_variable(std::uint32_t v) {
  check_variable(v);
  return make_node(v, kBddTrue, kBddFalse);
}

BddNode BddManager::make_node(std::uint32_t var, BddNode low, BddNode high) {
  if (low == high) return low;
  std::size_t mask = unique_.size() - 1;
  std::size_t i = hash3(var, low, high) & mask;
  for (BddNode n; (n = unique_[i]) != 0; i = (i + 1) & mask) {
    const Node& x = nodes_[n];
    if (x.var == var && x.low == low && x.high == high) return n;
  }
  const std::size_t count = nodes_.size();
  if (count >= limits_.max_nodes || count >= kIndexableNodes) throw BddLimitExceeded{count};
  // Grow first, so that a failed allocation leaves both tables as they were; at most 70%
  // full keeps linear probing short. Terminals are not in the table.
  if ((count - 1) * 10 > unique_.size() * 7) {
    grow_unique();
    mask = unique_.size() - 1;
    for (i = hash3(var, low, high) & mask; unique_[i] != 0; i = (i + 1) & mask) {
    }
  }
  nodes_.push_back({var, low, high});
  unique_[i] = static_cast<BddNode>(count);
  if (nodes_.size() > cache_.size() * 2 && cache_.size() < kMaxCacheEntries) grow_cache();
  return static_cast<BddNode>(count);
}

void BddManager::grow_unique() {
  std::vector<BddNode> bigger(unique_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  for (BddNode n : unique_) {
    if (n == 0) continue;
    const Node& x = nodes_[n];
    std::size_t i = hash3(x.var, x.low, x.high) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = n;
  }
  unique_.swap(bigger);
}

std::size_t BddManager::cache_slot(BddNode f, BddNode g, BddNode h) const {
  return hash3(f, g, h) & (cache_.size() - 1);
}

void BddManager::grow_cache() {
  std::vector<CacheEntry> entries(std::min(std::bit_ceil(nodes_.size() / 2), kMaxCacheEntries), CacheEntry{0, 0, 0, 0});
  entries.swap(cache_);
  for (const CacheEntry& e : entries)
    if (e.f != 0) cache_[cache_slot(e.f, e.g, e.h)] = e;
}

// Settles ite(f, g, h) without descending when it can: terminal cases, then the cache. The
// arguments are normalised in place (ite(f, f, h) becomes ite(f, 1, h), and "and" and "or"
// take one argument order), so that calls for one function meet in one cache entry.
bool BddManager::resolve(BddNode& f, BddNode& g, BddNode& h, BddNode& result) const {
  if (f == kBddTrue) {
    result = g;
    return true;
  }
  if (f == kBddFalse) {
    result = h;
    return true;
  }
  if (g == f) g = kBddTrue;
  if (h == f) h = kBddFalse;
  if (g == h) {
    result = g;
    return true;
  }
  if (g == kBddTrue && h == kBddFalse) {
    result = f;
    return true;
  }
  // f and g, f or h: commutative, so one order serves both.
  if (h == kBddFalse) {
    if (g < f) std::swap(f, g);
  } else if (g == kBddTrue) {
    if (h < f) std::swap(f, h);
  }
  const CacheEntry& e = cache_[cache_slot(f, g, h)];
  if (e.f == f && e.g == g && e.h == h) {
    result = e.result;
    return true;
  }
  return false;
}

BddNode BddManager::ite(BddNode f, BddNode g, BddNode h) {
  check_node(f);
  check_node(g);
  check_node(h);
  return run_ite(f, g, h);
}

// Shannon expansion on the top variable of the three arguments, with the recursion kept on
// stack_: a diagram can be as deep as the number of variables, too deep for a thread's stack.
BddNode BddManager::run_ite(BddNode f, BddNode g, BddNode h) {
  poll_cancel();
  BddNode result;
  if (resolve(f, g, h, result)) return result;
  // An earlier operation stopped by an exception may have left frames behind.
  stack_.clear();
  auto push = [this](BddNode a, BddNode b, BddNode c) {
    const std::uint32_t var = std::min({nodes_[a].var, nodes_[b].var, nodes_[c].var});
    stack_.push_back({a, b, c, var, 0, 0, 0});
  };
  push(f, g, h);
  for (;;) {
    poll_cancel();
    Frame& t = stack_.back();
    // A terminal's var never equals a variable, so terminals are their own cofactors.
    auto cofactor = [&](BddNode n, bool branch) {
      const Node& x = nodes_[n];
      return x.var != t.var ? n : branch ? x.high : x.low;
    };
    if (t.stage == 0) {
      t.stage = 1;
      BddNode f0 = cofactor(t.f, false), g0 = cofactor(t.g, false), h0 = cofactor(t.h, false);
      if (!resolve(f0, g0, h0, t.low)) {
        push(f0, g0, h0);
        continue;
      }
    }
    if (t.stage == 1) {
      t.stage = 2;
      BddNode f1 = cofactor(t.f, true), g1 = cofactor(t.g, true), h1 = cofactor(t.h, true);
      if (!resolve(f1, g1, h1, t.high)) {
        push(f1, g1, h1);
        continue;
      }
    }
    result = make_node(t.var, t.low, t.high);
    cache_[cache_slot(t.f, t.g, t.h)] = {t.f, t.g, t.h, result};
    stack_.pop_back();
    if (stack_.empty()) return result;
    Frame& parent = stack_.back();
    (parent.stage == 1 ? parent.low : parent.high) = result;
  }
}

BddNode BddManager::negate(BddNode f) {
  check_node(f);
  return run_ite(f, kBddFalse, kBddTrue);
}

BddNode BddManager::conjoin(BddNode f, BddNode g) {
  check_node(f);
  check_node(g);
  return run_ite(f, g, kBddFalse);
}

BddNode BddManager::disjoin(BddNode f, BddNode g) {
  check_node(f);
  check_node(g);
  return run_ite(f, kBddTrue, g);
}

BddNode BddManager::equivalent(BddNode f, BddNode g) {
  check_node(f);
  check_node(g);
  return run_ite(f, g, run_ite(g, kBddFalse, kBddTrue));
}

BddNode BddManager::conjoin_all(std::span<const BddNode> fs) { return combine_all(fs, true); }

BddNode BddManager::disjoin_all(std::span<const BddNode> fs) { return combine_all(fs, false); }

BddNode BddManager::combine_all(std::span<const BddNode> fs, bool conjunction) {
  for (BddNode f : fs) check_node(f);
  const BddNode unit = conjunction ? kBddTrue : kBddFalse;
  const BddNode absorbing = conjunction ? kBddFalse : kBddTrue;
  if (fs.empty()) return unit;
  std::vector<BddNode> level(fs.begin(), fs.end());
  // Neighbours in variable order make smaller intermediate results, whatever order the
  // caller listed them in; the index breaks ties so that the result's history, and with it
  // the node numbering, does not depend on the sort.
  std::sort(level.begin(), level.end(), [this](BddNode a, BddNode b) {
    return nodes_[a].var != nodes_[b].var ? nodes_[a].var < nodes_[b].var : a < b;
  });
  while (level.size() > 1) {
    std::size_t out = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      const BddNode r =
          conjunction ? run_ite(level[i], level[i + 1], kBddFalse) : run_ite(level[i], kBddTrue, level[i + 1]);
      if (r == absorbing) return r;
      level[out++] = r;
    }
    if (level.size() % 2 == 1) level[out++] = level.back();
    level.resize(out);
  }
  return level[0];
}

std::vector<BddNode> BddManager::reachable(std::span<const BddNode> roots) const {
  for (BddNode r : roots) check_node(r);
  struct Visit {
    BddNode node;
    std::uint32_t next_child;  // 0: low, 1: high, 2: both emitted
  };
  std::vector<BddNode> order;
  std::vector<Visit> stack;
  NodeSet seen;
  for (BddNode root : roots) {
    if (!seen.insert(root)) continue;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Visit& v = stack.back();
      if (is_terminal(v.node) || v.next_child == 2) {
        order.push_back(v.node);
        stack.pop_back();
        continue;
      }
      const Node& x = nodes_[v.node];
      const BddNode child = v.next_child++ == 0 ? x.low : x.high;
      // A child on the stack would mean a cycle, which ordering rules out, so a child seen
      // before is already in `order`.
      if (seen.insert(child)) stack.push_back({child, 0});
    }
  }
  return order;
}

}  // namespace fenlo
