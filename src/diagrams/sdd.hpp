// Sentential decision diagrams (SDDs) over a fixed vtree, with reference counts and
// garbage collection.
//
// An SDD node is a terminal (true, false), a literal, or a decision node at an internal
// vtree node v: a list of elements (prime, sub) whose primes (functions over v's left
// variables) are consistent, mutually exclusive and exhaustive, and whose subs (over v's
// right variables) are distinct. Nodes are kept compressed (distinct subs) and trimmed (no
// node {(true, s)} or {(p, true), (not p, false)}), so a Boolean function has one node per
// manager: equal functions are equal ids (canonicity for the manager's vtree). A function's
// node sits at the lowest vtree node that holds the variables it depends on.
//
// An SddManager owns the nodes, a unique table of decision nodes, a computed cache and the
// negation of each node it has negated. Users hold nodes through Sdd handles, which count
// references; a collection frees every decision node that no handle reaches (automatically,
// once the nodes grew by a share since the last collection, or when the node limit is hit),
// and the node limit counts what a collection cannot free. Operations run on explicit work
// stacks, so a right-linear vtree over 100,000 variables needs no deep call stack. Limits and
// cancellation end an operation with SddLimitExceeded or SddCancelled; the manager, and every
// handle, stay valid.
//
// Nothing is shared between managers (no global state): separate threads may each use their
// own. One manager, and the handles of its nodes, are not safe for concurrent use, except for
// concurrent calls of its const members. Handles must not outlive their manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "diagrams/vtree.hpp"

namespace fenlo {

using SddNodeId = std::uint32_t;
inline constexpr SddNodeId kSddFalse = 0;
inline constexpr SddNodeId kSddTrue = 1;

struct SddElement {
  SddNodeId prime;
  SddNodeId sub;

  bool operator==(const SddElement&) const = default;
};

struct SddLimits {
  // Decision nodes a collection cannot free (those handles reach, and the intermediate
  // results of the operation under way) that a manager may hold. Terminals and literals
  // (two per variable, made with the manager) are not counted.
  std::size_t max_nodes = std::size_t(1) << 26;
  // Polled every few thousand steps of the operations, so only long ones see it; null: never.
  const std::atomic<bool>* cancel = nullptr;
  // A collection runs when the decision nodes held have grown by this share since the last
  // one (dead nodes are only known by collecting), and not before there are this many.
  double collect_growth = 0.5;
  std::size_t collect_after = std::size_t(1) << 14;
};

// Thrown by an operation that needs a node beyond max_nodes although a collection freed
// what it could; `nodes` is the number of decision nodes held. What was built before stays.
struct SddLimitExceeded {
  std::size_t nodes;
};

// Thrown by an operation that saw *cancel set.
struct SddCancelled {};

struct SddStats {
  std::size_t nodes = 0;       // decision nodes held: live and not yet collected
  std::size_t peak_nodes = 0;  // the most decision nodes held at once
  // The decision nodes a collection could not free, after the last one and at most.
  std::size_t live_after_collection = 0;
  std::size_t peak_live_nodes = 0;
  std::size_t collections = 0;
  std::size_t freed_nodes = 0;  // by all collections together
};

class Sdd;

class SddManager {
 public:
  explicit SddManager(Vtree vtree, SddLimits limits = {});
  // Owns large tables that node ids and handles point into; a copy would be a silent fork,
  // and handles hold the manager's address, so it does not move either.
  SddManager(const SddManager&) = delete;
  SddManager& operator=(const SddManager&) = delete;

  const Vtree& vtree() const { return vtree_; }
  std::uint32_t variable_count() const { return vtree_.variable_count(); }

  // Building functions. Handles of another manager, and variables out of range, are
  // internal failures; SddLimitExceeded, SddCancelled and std::bad_alloc leave the manager
  // and every handle as they were (with some unreferenced nodes more).
  Sdd constant(bool value);
  Sdd literal(std::uint32_t var, bool positive = true);
  Sdd negate(const Sdd& f);
  Sdd conjoin(const Sdd& f, const Sdd& g);
  Sdd disjoin(const Sdd& f, const Sdd& g);
  Sdd ite(const Sdd& f, const Sdd& g, const Sdd& h);  // if f then g else h
  Sdd equivalent(const Sdd& f, const Sdd& g);         // f <-> g
  // Combined in a balanced tree, neighbours in the vtree first, so that long lists cost
  // O(n log n) operations rather than O(n^2). An empty list gives true / false.
  Sdd conjoin_all(std::span<const Sdd> fs);
  Sdd disjoin_all(std::span<const Sdd> fs);
  // f with var fixed to value.
  Sdd condition(const Sdd& f, std::uint32_t var, bool value);
  // f with var forgotten: f|var or f|not var.
  Sdd exists(const Sdd& f, std::uint32_t var);

  // Walking. Ids are those of Sdd::id(); a node stays valid while a handle reaches it (const
  // members never collect). Invalid ids, and asking a node of the wrong kind, fail.
  static bool is_terminal(SddNodeId n) { return n <= kSddTrue; }
  bool is_literal(SddNodeId n) const;
  bool is_decision(SddNodeId n) const;
  std::uint32_t literal_variable(SddNodeId n) const;
  bool literal_positive(SddNodeId n) const;
  // The leaf of a literal, the vtree node of a decision node; kNoVtreeNode for terminals.
  VtreeNode vtree_of(SddNodeId n) const;
  // A decision node's elements, ordered by prime id. Valid until the next non-const call.
  std::span<const SddElement> elements(SddNodeId n) const;
  // Nodes reachable from the roots (terminals and literals included), each once, every node
  // after its primes and subs.
  std::vector<SddNodeId> reachable(std::span<const SddNodeId> roots) const;
  // Decision nodes reachable from the roots, and their elements (an SDD's usual "size").
  std::size_t node_count(std::span<const SddNodeId> roots) const;
  std::size_t element_count(std::span<const SddNodeId> roots) const;
  // The variables the function depends on, ascending.
  std::vector<std::uint32_t> variables_of(SddNodeId n) const;

  // Frees every decision node no handle reaches, and returns how many it freed.
  std::size_t collect();
  SddStats stats() const {
    SddStats s = stats_;
    s.nodes = held_;
    return s;
  }

 private:
  friend class Sdd;
  enum class Op : std::uint8_t { conjoin, disjoin, negate, condition };
  // How an operand appears at the vtree node of an operation: its own elements; below the
  // left child, as {(x, true), (not x, false)}; below the right child, as {(true, x)}.
  enum class Side : std::uint8_t { same, left, right };
  enum class Stage : std::uint8_t;

  struct Node {
    VtreeNode vtree;     // kNoVtreeNode for terminals, kFreed on the free list
    std::uint32_t first;  // decision: elements at pool_[first, first + size); literal: its variable
    std::uint32_t size;   // elements; 0 for terminals and literals
    std::uint32_t refs;   // handles, elements of held decision nodes, protection
    SddNodeId negation;   // its negation when known, else kNone
    SddNodeId next;       // the next node of its unique-table bucket, or of the free list
    std::uint32_t hash;
  };
  struct CacheEntry {
    SddNodeId f, g, result;  // f == 0 marks an empty slot: a stored f is never a terminal
    std::uint32_t op;
  };
  // One pending operation of the work stack. Its elements so far lie on stack_ from `base`.
  struct Frame {
    SddNodeId f, g;
    SddNodeId nf, ng;           // negations of f, g when they appear as {(x, true), (not x, false)}
    SddNodeId prime;            // of the pair under way
    SddNodeId acc;              // primes with one sub, disjoined so far
    SddNodeId returned;         // what the last inner operation gave
    SddNodeId result;
    VtreeNode v;
    std::uint32_t i, j;         // elements of f and g under way
    std::uint32_t base, out, run_end;
    Op op;
    Side f_side, g_side;
    Stage stage;
  };

  static constexpr SddNodeId kNone = UINT32_MAX;
  static constexpr VtreeNode kFreed = UINT32_MAX - 1;

  void ref(SddNodeId n) noexcept {
    if (n >= permanent_) ++nodes_[n].refs;
  }
  void deref(SddNodeId n) noexcept {
    if (n >= permanent_) --nodes_[n].refs;
  }
  Sdd handle(SddNodeId n);
  void check_handle(const Sdd& f) const;
  void check_variable(std::uint32_t var) const;
  void check_node(SddNodeId n) const;
  void check_decision(SddNodeId n) const;

  SddNodeId run(Op op, SddNodeId f, SddNodeId g);
  bool resolve(Op op, SddNodeId& f, SddNodeId& g, SddNodeId& result) const;
  bool call(Op op, SddNodeId a, SddNodeId b);
  void push_frame(Op op, SddNodeId f, SddNodeId g);
  bool advance();
  bool apply_step(Frame& t);
  bool elements_step(Frame& t);
  bool compress_step(Frame& t);
  std::uint32_t side_size(Side side, SddNodeId x) const;
  SddElement side_element(Side side, SddNodeId x, SddNodeId nx, std::uint32_t k) const;
  SddNodeId finish(Frame& t);
  std::pair<SddNodeId, SddNodeId> cofactors(Side side, SddNodeId x) const;
  bool shannon_step(Frame& t);
  SddNodeId shannon_finish(Frame& t);
  SddNodeId unique(VtreeNode v, std::size_t begin, std::size_t count);
  SddNodeId new_node();
  void poll_cancel();

  std::size_t collect_unprotected();
  std::size_t collect_during_operation();
  void grow_unique();
  void grow_cache();
  void compact_pool();
  std::size_t cache_slot(Op op, SddNodeId f, SddNodeId g) const;
  SddNodeId combine_all(std::span<const Sdd> fs, Op op);

  Vtree vtree_;
  SddLimits limits_;
  SddNodeId permanent_;  // terminals and literals: never collected, never counted
  std::vector<Node> nodes_;
  std::vector<SddElement> pool_;
  std::size_t pool_garbage_ = 0;    // elements of freed nodes still in pool_
  std::vector<SddNodeId> buckets_;  // unique table heads
  std::vector<CacheEntry> cache_;
  SddNodeId free_ = kNone;          // free list through Node::next
  std::size_t held_ = 0;            // decision nodes allocated
  std::size_t next_collection_;
  std::vector<Frame> frames_;       // kept between operations to reuse their memory
  std::vector<SddElement> stack_;
  std::vector<SddNodeId> work_;
  std::uint32_t steps_ = 0;
  SddStats stats_;
};

// A counted reference to a node of a manager: cheap to copy and move. A default-made handle
// refers to nothing. Equal handles (same manager, same id) are equal functions, and equal
// functions of one manager are equal handles.
class Sdd {
 public:
  Sdd() = default;
  Sdd(const Sdd& other) noexcept : manager_(other.manager_), id_(other.id_) {
    if (manager_ != nullptr) manager_->ref(id_);
  }
  Sdd(Sdd&& other) noexcept
      : manager_(std::exchange(other.manager_, nullptr)), id_(std::exchange(other.id_, kSddFalse)) {}
  Sdd& operator=(Sdd other) noexcept {
    std::swap(manager_, other.manager_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~Sdd() {
    if (manager_ != nullptr) manager_->deref(id_);
  }

  SddNodeId id() const { return id_; }
  SddManager* manager() const { return manager_; }
  bool empty() const { return manager_ == nullptr; }
  bool is_true() const { return manager_ != nullptr && id_ == kSddTrue; }
  bool is_false() const { return manager_ != nullptr && id_ == kSddFalse; }
  bool operator==(const Sdd& other) const { return manager_ == other.manager_ && id_ == other.id_; }

 private:
  friend class SddManager;
  Sdd(SddManager* manager, SddNodeId id) noexcept : manager_(manager), id_(id) { manager_->ref(id_); }

  SddManager* manager_ = nullptr;
  SddNodeId id_ = kSddFalse;
};

inline Sdd SddManager::handle(SddNodeId n) { return Sdd(this, n); }

}  // namespace fenlo
