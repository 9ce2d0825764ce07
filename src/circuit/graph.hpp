// StableGraph: a directed graph whose node and edge indices stay valid across removals.
//
// Indices are 32-bit; freed indices are reused, most recently freed first. Removing a node
// removes its edges. toposort() orders nodes so that every edge's source comes before its
// target, or reports a cycle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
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
    NodeSlot& s = slot(n);
    auto edges = s.outgoing;
    edges.insert(edges.end(), s.incoming.begin(), s.incoming.end());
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
    edges_[e].emplace(EdgeSlot{source, target, std::move(weight)});
    slot(source).outgoing.push_back(e);
    slot(target).incoming.push_back(e);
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
    std::erase(slot(s.source).outgoing, e);
    std::erase(slot(s.target).incoming, e);
    edges_[e].reset();
    free_edges_.push_back(e);
    --edge_count_;
  }

  // remove_edge for each of `edges`, which all leave `source`, in order (the same indices
  // are freed in the same order), with one pass over source's edge list instead of one per
  // edge. then(target) runs after each removal with the edge's former target; it may remove
  // nodes other than `source`, but no edge of `edges` not yet removed.
  template <class F>
  void remove_edges_from(Index source, const std::vector<Index>& edges, F&& then) {
    std::unordered_set<Index> leaving(edges.begin(), edges.end());
    for (Index e : edges)
      if (edge_slot(e).source != source) fail("ReactiveCircuit edge " + std::to_string(e) + " does not leave its node");
    std::erase_if(slot(source).outgoing, [&](Index e) { return leaving.contains(e); });
    for (Index e : edges) {
      const Index target = edge_slot(e).target;
      std::erase(slot(target).incoming, e);
      edges_[e].reset();
      free_edges_.push_back(e);
      --edge_count_;
      then(target);
    }
  }

  // Empties n's list of entering edges and returns it, for a caller that removes (or
  // retargets) every one of them next: each removal then skips n's list instead of searching
  // it. Until then those edges are missing from the list.
  std::vector<Index> take_incoming(Index n) { return std::exchange(slot(n).incoming, {}); }

  // Edges leaving n (to its children) and entering n (from its parents), oldest first.
  const std::vector<Index>& outgoing(Index n) const { return const_cast<StableGraph*>(this)->slot(n).outgoing; }
  const std::vector<Index>& incoming(Index n) const { return const_cast<StableGraph*>(this)->slot(n).incoming; }

  // Sources before targets; nothing when the graph has a cycle.
  std::optional<std::vector<Index>> toposort() const {
    std::vector<std::size_t> in_degree(nodes_.size(), 0);
    std::vector<Index> order;
    order.reserve(node_count_);
    for (Index i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i]) continue;
      in_degree[i] = nodes_[i]->incoming.size();
      if (in_degree[i] == 0) order.push_back(i);
    }
    for (std::size_t head = 0; head < order.size(); ++head) {
      for (Index e : nodes_[order[head]]->outgoing) {
        Index t = edges_[e]->target;
        if (--in_degree[t] == 0) order.push_back(t);
      }
    }
    if (order.size() != node_count_) return std::nullopt;
    return order;
  }

 private:
  struct NodeSlot {
    N weight;
    std::vector<Index> outgoing;
    std::vector<Index> incoming;
    std::uint64_t version;
  };
  struct EdgeSlot {
    Index source;
    Index target;
    E weight;
  };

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
