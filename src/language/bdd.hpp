// Reduced ordered binary decision diagrams over a fixed variable order.
//
// The model compiler builds one diagram per target over the program's choice atoms and then
// emits the diagrams as circuit nodes (a node per decision, chains for skipped levels,
// exactly-one groups as one node: diagram_circuit.hpp), so nodes are plain (no complement
// edges) and canonical: building the same Boolean function twice, in any way, yields the same BddNode.
// A BddManager owns everything (nodes, unique table, operation cache); nothing is shared
// between managers, so separate threads may each use their own. One manager is not safe
// for concurrent use, except for concurrent calls of its const members.
//
// Nodes are never freed: a BddNode stays valid for the manager's lifetime, also after an
// operation was stopped by BddLimitExceeded or BddCancelled. Operations use explicit stacks,
// so diagrams as deep as the number of variables (100,000 and more) need no deep call stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/progress.hpp"

namespace fenlo {

using BddNode = std::uint32_t;  // index of a node in its manager
inline constexpr BddNode kBddFalse = 0;
inline constexpr BddNode kBddTrue = 1;

struct BddLimits {
  // Nodes (terminals and unreferenced nodes included) a manager may hold.
  std::size_t max_nodes = std::size_t(1) << 26;
  // Polled every few thousand steps of the operations, so only long ones see it; null: never.
  const std::atomic<bool>* cancel = nullptr;
  // Given the number of nodes at the same polls, so that a long operation shows it grows.
  Progress* progress = nullptr;
};

// Thrown by an operation that would create a node beyond max_nodes; `nodes` is the number
// the manager holds (the limit). What was built before stays valid.
struct BddLimitExceeded {
  std::size_t nodes;
};

// Thrown by an operation that saw *cancel set.
struct BddCancelled {};

// Not thread-safe; see the file comment. Invalid variable or node indices are internal
// failures (fenlo::fail).
class BddManager {
 public:
  // Variables are 0 .. variable_count-1; a variable's index is its level (0 is tested first).
  explicit BddManager(std::uint32_t variable_count, BddLimits limits = {});
  // Owns large tables that node indices point into; a copy would be a silent fork.
  BddManager(const BddManager&) = delete;
  BddManager& operator=(const BddManager&) = delete;

  std::uint32_t variable_count() const { return variable_count_; }
  // Appends a variable below all others; existing nodes keep their meaning.
  std::uint32_t add_variable();

  BddNode variable(std::uint32_t v);  // the function "v is true"
  BddNode negated_variable(std::uint32_t v);
  BddNode negate(BddNode f);
  BddNode conjoin(BddNode f, BddNode g);
  BddNode disjoin(BddNode f, BddNode g);
  BddNode ite(BddNode f, BddNode g, BddNode h);  // if f then g else h
  BddNode equivalent(BddNode f, BddNode g);      // f <-> g
  // Combine in a balanced tree, so that long lists of small functions (e.g. 100,000
  // variables) cost O(n log n) rather than O(n^2). An empty list gives true / false.
  BddNode conjoin_all(std::span<const BddNode> fs);
  BddNode disjoin_all(std::span<const BddNode> fs);

  // Walking a diagram: var_of, low and high fail on a terminal.
  bool is_terminal(BddNode n) const { return n <= kBddTrue; }
  std::uint32_t var_of(BddNode n) const;
  BddNode low(BddNode n) const;   // the child when the variable is false
  BddNode high(BddNode n) const;  // the child when the variable is true
  std::size_t node_count() const { return nodes_.size(); }  // terminals included
  // Nodes reachable from `roots` (terminals included), each once, children before parents.
  std::vector<BddNode> reachable(std::span<const BddNode> roots) const;

 private:
  struct Node {
    std::uint32_t var;  // kTerminalLevel for the terminals, which sorts them below all variables
    BddNode low;
    BddNode high;
  };
  struct CacheEntry {
    BddNode f, g, h, result;  // f == 0 marks an empty slot: a stored f is never a terminal
  };
  // One pending ite call: its normalised arguments, its top variable and the cofactor
  // results found so far (stage 0: none, 1: low pending or found, 2: high pending or found).
  struct Frame {
    BddNode f, g, h;
    std::uint32_t var;
    BddNode low, high;
    std::uint32_t stage;
  };

  static constexpr std::uint32_t kTerminalLevel = UINT32_MAX;

  void check_variable(std::uint32_t v) const;
  void check_node(BddNode n) const;
  void check_nonterminal(BddNode n) const;
  void poll_cancel();
  bool resolve(BddNode& f, BddNode& g, BddNode& h, BddNode& result) const;
  BddNode run_ite(BddNode f, BddNode g, BddNode h);
  BddNode make_node(std::uint32_t var, BddNode low, BddNode high);
  void grow_unique();
  void grow_cache();
  std::size_t cache_slot(BddNode f, BddNode g, BddNode h) const;
  BddNode combine_all(std::span<const BddNode> fs, bool conjunction);

  std::uint32_t variable_count_;
  BddLimits limits_;
  std::vector<Node> nodes_;
  std::vector<BddNode> unique_;  // open addressing over node indices; 0 marks an empty slot
  std::vector<CacheEntry> cache_;
  std::vector<Frame> stack_;  // kept between operations to reuse its memory
  std::uint32_t steps_ = 0;
};

}  // namespace fenlo
