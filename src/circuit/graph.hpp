// StableGraph: a directed graph whose node and edge indices stay valid across removals.
//
// Indices are 32-bit; freed indices are reused, most recently freed first. Removing a node
// removes its edges. toposort() orders nodes so that every edge's source comes before its
// target, or reports a cycle.
//
// Each edge knows its place in its source's and its target's edge lists, so removing it
// takes constant time however many edges a node has: its places are marked and the lists
// closed up later, when a list is half marks or is read (outgoing(), incoming()), keeping
// the order in which edges were added. compact() closes up every list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace fenlo {

template <class N, class E>
class StableGraph {
 public:
  using Index = std::uint32_t;

  Index add_node(N weight) {
    Index i = allocate(nodes_, free_nodes_, "node");
    nodes_[i].emplace(NodeSlot{std::move(weight), {}, {}, ++changes_});
    ++node_count_;
    return i;
  }

  // Room for `nodes` more nodes and `edges` more edges, so that adding them moves no slot.
  void reserve(std::size_t nodes, std::size_t edges) {
    nodes_.reserve(nodes_.size() + nodes);
    edges_.reserve(edges_.size() + edges);
  }

  bool contains_node(Index n) const { return n < nodes_.size() && nodes_[n].has_value(); }
  // Handing out a node for change marks it changed (see node_version).
  N& node(Index n) {
    NodeSlot& s = slot(n);
    s.version = ++changes_;
    return s.weight;
  }
  const N& node(Index n) const { return const_cast<StableGraph*>(this)->slot(n).weight; }
  // Differs from every earlier value whenever the node was added or handed out for change
  // since, so that values derived from a node can be kept until it changes.
  std::uint64_t node_version(Index n) const { return const_cast<StableGraph*>(this)->slot(n).version; }
  std::size_t node_count() const { return node_count_; }
  std::size_t node_bound() const { return nodes_.size(); }

  // Live node indices, ascending.
  std::vector<Index> node_indices() const {
    std::vector<Index> out;
    out.reserve(node_count_);
    for (Index i = 0; i < nodes_.size(); ++i)
      if (nodes_[i]) out.push_back(i);
    return out;
  }

  void remove_node(Index n) {
    auto edges = outgoing(n);
    const auto& entering = incoming(n);
    edges.insert(edges.end(), entering.begin(), entering.end());
    for (Index e : edges)
      if (contains_edge(e)) remove_edge(e);
    nodes_[n].reset();
    free_nodes_.push_back(n);
    --node_count_;
  }

  Index add_edge(Index source, Index target, E weight) {
    slot(source);
    slot(target);
    Index e = allocate(edges_, free_edges_, "edge");
    NodeSlot& from = slot(source);
    NodeSlot& to = slot(target);
    edges_[e].emplace(EdgeSlot{source, target, std::move(weight), from.outgoing.list.size(), to.incoming.list.size()});
    from.outgoing.list.push_back(e);
    to.incoming.list.push_back(e);
    ++edge_count_;
    return e;
  }

  bool contains_edge(Index e) const { return e < edges_.size() && edges_[e].has_value(); }
  E& edge(Index e) { return edge_slot(e).weight; }
  const E& edge(Index e) const { return const_cast<StableGraph*>(this)->edge_slot(e).weight; }
  Index source(Index e) const { return const_cast<StableGraph*>(this)->edge_slot(e).source; }
  Index target(Index e) const { return const_cast<StableGraph*>(this)->edge_slot(e).target; }
  std::size_t edge_count() const { return edge_count_; }

  void remove_edge(Index e) {
    EdgeSlot& s = edge_slot(e);
    unlist(slot(s.source).outgoing, s.outgoing_at, &EdgeSlot::outgoing_at);
    unlist(slot(s.target).incoming, s.incoming_at, &EdgeSlot::incoming_at);
    edges_[e].reset();
    free_edges_.push_back(e);
    --edge_count_;
  }

  // Closes up every edge list.
  void compact() {
    for (std::optional<NodeSlot>& node : nodes_) {
      if (!node) continue;
      close_up(node->outgoing, &EdgeSlot::outgoing_at);
      close_up(node->incoming, &EdgeSlot::incoming_at);
    }
  }

  // The number of edges entering n, without reading the list.
  std::size_t in_degree(Index n) const {
    const EdgeList& entering = const_cast<StableGraph*>(this)->slot(n).incoming;
    return entering.list.size() - entering.removed;
  }

  // Edges leaving n (to its children) and entering n (from its parents), oldest first.
  // Reading a list closes it up (see the file comment): not thread-safe until compact().
  const std::vector<Index>& outgoing(Index n) const {
    return const_cast<StableGraph*>(this)->close_up(const_cast<StableGraph*>(this)->slot(n).outgoing,
                                                    &EdgeSlot::outgoing_at);
  }
  const std::vector<Index>& incoming(Index n) const {
    return const_cast<StableGraph*>(this)->close_up(const_cast<StableGraph*>(this)->slot(n).incoming,
                                                    &EdgeSlot::incoming_at);
  }

  // Sources before targets; nothing when the graph has a cycle.
  std::optional<std::vector<Index>> toposort() const {
    std::vector<std::size_t> in_degree(nodes_.size(), 0);
    std::vector<Index> order;
    order.reserve(node_count_);
    for (Index i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i]) continue;
      in_degree[i] = nodes_[i]->incoming.list.size() - nodes_[i]->incoming.removed;
      if (in_degree[i] == 0) order.push_back(i);
    }
    for (std::size_t head = 0; head < order.size(); ++head) {
      for (Index e : nodes_[order[head]]->outgoing.list) {
        if (e == kRemoved) continue;
        Index t = edges_[e]->target;
        if (--in_degree[t] == 0) order.push_back(t);
      }
    }
    if (order.size() != node_count_) return std::nullopt;
    return order;
  }

 private:
  static constexpr Index kRemoved = std::numeric_limits<Index>::max();

  // Edge indices in the order the edges were added, and marks (kRemoved) where edges were
  // removed since the list was last closed up.
  struct EdgeList {
    std::vector<Index> list;
    std::size_t removed = 0;
  };
  struct NodeSlot {
    N weight;
    EdgeList outgoing;
    EdgeList incoming;
    std::uint64_t version;
  };
  struct EdgeSlot {
    Index source;
    Index target;
    E weight;
    std::size_t outgoing_at;  // position in the source's outgoing list
    std::size_t incoming_at;  // position in the target's incoming list
  };

  // Marks the entry at `at` removed; closes the list up once it is half marks.
  void unlist(EdgeList& edges, std::size_t at, std::size_t EdgeSlot::*place) {
    edges.list.at(at) = kRemoved;
    if (++edges.removed * 2 > edges.list.size()) close_up(edges, place);
  }

  const std::vector<Index>& close_up(EdgeList& edges, std::size_t EdgeSlot::*place) {
    if (edges.removed == 0) return edges.list;
    std::size_t kept = 0;
    for (Index e : edges.list) {
      if (e == kRemoved) continue;
      edges_[e].value().*place = kept;
      edges.list[kept++] = e;
    }
    edges.list.resize(kept);
    edges.removed = 0;
    return edges.list;
  }

  template <class Slot>
  static Index allocate(std::vector<std::optional<Slot>>& slots, std::vector<Index>& free, const char* what) {
    if (!free.empty()) {
      Index i = free.back();
      free.pop_back();
      return i;
    }
    if (slots.size() >= std::numeric_limits<Index>::max())
      fail(std::string("the ") + what + " index space of the graph is exhausted");
    slots.emplace_back();
    return Index(slots.size() - 1);
  }

  NodeSlot& slot(Index n) {
    if (!contains_node(n)) fail("ReactiveCircuit node " + std::to_string(n) + " is missing");
    return *nodes_[n];
  }
  EdgeSlot& edge_slot(Index e) {
    if (!contains_edge(e)) fail("ReactiveCircuit edge " + std::to_string(e) + " is missing");
    return *edges_[e];
  }

  std::vector<std::optional<NodeSlot>> nodes_;
  std::vector<std::optional<EdgeSlot>> edges_;
  std::vector<Index> free_nodes_;
  std::vector<Index> free_edges_;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace fenlo
