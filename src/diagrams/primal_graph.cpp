#include "diagrams/primal_graph.hpp"

#include <algorithm>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/error.hpp"

namespace fenlo {
namespace {

// Above this many neighbours a unit's fill is taken as the most it could be (every pair
// missing) instead of counted: counting is quadratic, and such a unit is eliminated late in
// any case.
constexpr std::size_t kCountedFillDegree = 64;

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  return a < b ? std::uint64_t(a) << 32 | b : std::uint64_t(b) << 32 | a;
}

class MinFill {
 public:
  MinFill(const PrimalGraph& graph, VariableGroups groups, const MinFillLimits& limits) : limits_(limits) {
    make_units(graph, groups);
  }

  EliminationForest run();

 private:
  struct Candidate {
    std::size_t fill;
    std::size_t degree;
    std::uint32_t unit;
    std::uint32_t stamp;
    // std::priority_queue is a max-heap: the greatest entry is the best candidate.
    bool operator<(const Candidate& o) const {
      return std::tie(fill, degree, unit) > std::tie(o.fill, o.degree, o.unit);
    }
  };

  void make_units(const PrimalGraph& graph, VariableGroups groups);
  // The core ends up as one chain, every two of its units on one root path: as if adjacent.
  bool adjacent(std::uint32_t a, std::uint32_t b) const {
    return (in_core_[a] && in_core_[b]) || edges_.contains(edge_key(a, b));
  }
  // The neighbours still in the graph; drops the eliminated ones from the list on the way.
  std::vector<std::uint32_t>& live(std::uint32_t u);
  void rescore(std::uint32_t u);
  void eliminate(std::uint32_t u, std::vector<std::uint32_t>& bag);
  // The core in rank order, appended to the elimination order.
  std::vector<std::uint32_t> ranked(std::vector<std::uint32_t> core) const;

  MinFillLimits limits_;
  EliminationForest forest_;
  std::vector<std::vector<std::uint32_t>> adjacency_;  // by unit
  std::unordered_set<std::uint64_t> edges_;
  std::vector<std::uint8_t> eliminated_;
  std::vector<std::uint8_t> in_core_;
  std::vector<std::uint8_t> over_;  // queued with more than max_width neighbours
  std::vector<std::uint32_t> stamp_;
  std::priority_queue<Candidate> queue_;
  // Scratch of eliminate().
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint8_t> is_touched_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> added_;
};

void MinFill::make_units(const PrimalGraph& graph, VariableGroups groups) {
  const std::uint32_t n = graph.variable_count();
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> group_of(n, kNone);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) fail("a variable group is empty");
    for (std::uint32_t v : groups[g]) {
      if (v >= n || group_of[v] != kNone)
        fail("a variable group names variable " + std::to_string(v) + ", which is out of range or in another group");
      group_of[v] = std::uint32_t(g);
    }
  }
  std::vector<std::uint32_t> unit_of(n, kNone);
  std::vector<std::uint32_t> unit_of_group(groups.size(), kNone);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (unit_of[v] != kNone) continue;
    const auto unit = std::uint32_t(forest_.units.size());
    if (group_of[v] == kNone) {
      forest_.units.push_back({v});
      unit_of[v] = unit;
    } else {
      forest_.units.push_back(groups[group_of[v]]);
      for (std::uint32_t member : groups[group_of[v]]) unit_of[member] = unit;
    }
  }
  adjacency_.assign(forest_.units.size(), {});
  for (std::uint32_t v = 0; v < n; ++v) {
    for (std::uint32_t w : graph.neighbours(v))
      if (unit_of[v] != unit_of[w]) adjacency_[unit_of[v]].push_back(unit_of[w]);
  }
  for (std::uint32_t u = 0; u < adjacency_.size(); ++u) {
    std::vector<std::uint32_t>& list = adjacency_[u];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (std::uint32_t w : list) edges_.insert(edge_key(u, w));
  }
}

std::vector<std::uint32_t>& MinFill::live(std::uint32_t u) {
  std::vector<std::uint32_t>& list = adjacency_[u];
  std::erase_if(list, [this](std::uint32_t w) { return eliminated_[w] != 0; });
  return list;
}

void MinFill::rescore(std::uint32_t u) {
  // A unit queued as having too many neighbours stays queued as it was while it has them,
  // so that the units around it do not queue it again at every step (whether it still has
  // them is looked at again when its turn comes, in run()); once it has few enough, its
  // fill counts again.
  if (over_[u]) {
    if (live(u).size() > limits_.max_width) return;
    over_[u] = 0;
  }
  const std::vector<std::uint32_t>& neighbours = live(u);
  const std::size_t d = neighbours.size();
  std::size_t fill = d * (d - (d > 0 ? 1 : 0)) / 2;
  if (d > limits_.max_width) {
    over_[u] = 1;
  } else if (d <= kCountedFillDegree) {
    fill = 0;
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = i + 1; j < d; ++j) fill += !adjacent(neighbours[i], neighbours[j]);
  }
  queue_.push({fill, d, u, ++stamp_[u]});
}

// Eliminates u: its neighbours left become a clique, and the units whose fill that changes
// are scored again. `bag` receives the neighbours left.
void MinFill::eliminate(std::uint32_t u, std::vector<std::uint32_t>& bag) {
  eliminated_[u] = 1;
  forest_.order.push_back(u);
  bag = live(u);
  forest_.width = std::max(forest_.width, bag.size());
  added_.clear();
  for (std::size_t i = 0; i < bag.size(); ++i) {
    for (std::size_t j = i + 1; j < bag.size(); ++j) {
      const std::uint32_t a = bag[i], b = bag[j];
      if ((in_core_[a] && in_core_[b]) || !edges_.insert(edge_key(a, b)).second) continue;
      adjacency_[a].push_back(b);
      adjacency_[b].push_back(a);
      added_.push_back({a, b});
    }
  }
  // Eliminating u changes the fill of its neighbours, and a new edge lowers the fill of
  // every unit adjacent to both its ends. The core is never eliminated: no score.
  touched_.clear();
  auto touch = [&](std::uint32_t w) {
    if (!is_touched_[w] && !in_core_[w]) {
      is_touched_[w] = 1;
      touched_.push_back(w);
    }
  };
  for (std::uint32_t w : bag) touch(w);
  for (const auto& [a, b] : added_) {
    // A unit adjacent to a core unit's other neighbours is found from the other end.
    const bool a_smaller = in_core_[b] || (!in_core_[a] && adjacency_[a].size() <= adjacency_[b].size());
    const std::uint32_t near = a_smaller ? a : b, far = a_smaller ? b : a;
    for (std::uint32_t c : live(near))
      if (c != far && adjacent(c, far)) touch(c);
  }
  for (std::uint32_t w : touched_) {
    is_touched_[w] = 0;
    rescore(w);
  }
}

std::vector<std::uint32_t> MinFill::ranked(std::vector<std::uint32_t> core) const {
  auto rank_of = [this](std::uint32_t u) {
    std::uint32_t best = UINT32_MAX;
    for (std::uint32_t v : forest_.units[u]) best = std::min(best, limits_.rank.empty() ? v : limits_.rank[v]);
    return best;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
  for (std::uint32_t u : core) keyed.push_back({rank_of(u), u});
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) core[i] = keyed[i].second;
  return core;
}

EliminationForest MinFill::run() {
  const auto units = std::uint32_t(forest_.units.size());
  eliminated_.assign(units, 0);
  in_core_.assign(units, 0);
  over_.assign(units, 0);
  is_touched_.assign(units, 0);
  stamp_.assign(units, 0);
  for (std::uint32_t u = 0; u < units; ++u) rescore(u);
  // The neighbours each unit had left when it was eliminated, for the parents at the end.
  std::vector<std::vector<std::uint32_t>> bags(units);
  std::vector<std::uint32_t> core;
  while (!queue_.empty()) {
    const Candidate best = queue_.top();
    queue_.pop();
    const std::uint32_t u = best.unit;
    if (eliminated_[u] || in_core_[u] || best.stamp != stamp_[u]) continue;
    if (over_[u]) {
      over_[u] = 0;
      if (live(u).size() > limits_.max_width) {
        in_core_[u] = 1;
        core.push_back(u);
      } else {
        rescore(u);  // fewer neighbours since it was queued: its turn comes by its fill
      }
      continue;
    }
    eliminate(u, bags[u]);
  }
  core = ranked(std::move(core));
  forest_.core = core.size();
  forest_.order.insert(forest_.order.end(), core.begin(), core.end());
  std::vector<std::uint32_t> position(units, 0);
  for (std::uint32_t i = 0; i < units; ++i) position[forest_.order[i]] = i;
  forest_.parent.assign(units, EliminationForest::kNoParent);
  for (std::uint32_t u = 0; u < units; ++u) {
    for (std::uint32_t w : bags[u])
      if (forest_.parent[u] == EliminationForest::kNoParent || position[w] < position[forest_.parent[u]])
        forest_.parent[u] = w;
  }
  for (std::size_t i = 0; i + 1 < core.size(); ++i) forest_.parent[core[i]] = core[i + 1];
  return std::move(forest_);
}

// Children of each unit and the roots, in elimination order.
struct ForestChildren {
  std::vector<std::vector<std::uint32_t>> children;
  std::vector<std::uint32_t> roots;
};

ForestChildren children_of(const EliminationForest& forest) {
  ForestChildren out;
  out.children.assign(forest.units.size(), {});
  for (std::uint32_t u : forest.order) {
    const std::uint32_t p = forest.parent[u];
    if (p == EliminationForest::kNoParent) {
      out.roots.push_back(u);
    } else {
      if (p >= forest.units.size()) fail("an elimination forest names an unknown parent");
      out.children[p].push_back(u);
    }
  }
  return out;
}

std::uint32_t variable_count_of(const EliminationForest& forest) {
  std::size_t n = 0;
  for (const std::vector<std::uint32_t>& unit : forest.units) n += unit.size();
  return std::uint32_t(n);
}

}  // namespace

void PrimalGraph::add_clique(std::span<const std::uint32_t> variables) {
  for (std::uint32_t v : variables)
    if (v >= adjacency_.size())
      fail("primal graph variable " + std::to_string(v) + " out of range: the graph has " +
           std::to_string(adjacency_.size()) + " variables");
  for (std::size_t i = 0; i < variables.size(); ++i) {
    for (std::size_t j = i + 1; j < variables.size(); ++j) {
      if (variables[i] == variables[j]) continue;
      adjacency_[variables[i]].push_back(variables[j]);
      adjacency_[variables[j]].push_back(variables[i]);
    }
  }
}

EliminationForest min_fill_elimination(const PrimalGraph& graph, VariableGroups groups, const MinFillLimits& limits) {
  if (!limits.rank.empty() && limits.rank.size() != graph.variable_count())
    fail("a min-fill rank must give every variable a position");
  return MinFill(graph, groups, limits).run();
}

std::vector<std::uint32_t> postorder_variables(const EliminationForest& forest) {
  const ForestChildren tree = children_of(forest);
  std::vector<std::uint32_t> out;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;  // (unit, next child)
  for (std::uint32_t root : tree.roots) {
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [u, next] = stack.back();
      if (next < tree.children[u].size()) {
        const std::uint32_t child = tree.children[u][next++];
        stack.push_back({child, 0});
        continue;
      }
      out.insert(out.end(), forest.units[u].begin(), forest.units[u].end());
      stack.pop_back();
    }
  }
  return out;
}

Vtree elimination_vtree(const EliminationForest& forest, EliminationShape shape) {
  const std::uint32_t n = variable_count_of(forest);
  if (forest.order.size() != forest.units.size() || forest.parent.size() != forest.units.size())
    fail("an elimination forest must order every unit once and give each a parent");
  Vtree::Builder builder(n);
  if (n == 0) return builder.finish(0);
  const ForestChildren tree = children_of(forest);
  // Variables below each unit; children are eliminated before their parents.
  std::vector<std::size_t> weight(forest.units.size(), 0);
  for (std::uint32_t u : forest.order) {
    weight[u] += forest.units[u].size();
    if (forest.parent[u] != EliminationForest::kNoParent) weight[forest.parent[u]] += weight[u];
  }
  // A unit may hold no variable (a vertex of the graph that the vtree does not order): its
  // subtree is then its children's alone, and a subtree over nothing is left out.
  constexpr Vtree::Builder::Index kNothing = UINT32_MAX;
  auto own = [&](std::uint32_t u) {
    if (forest.units[u].empty()) return kNothing;
    std::vector<Vtree::Builder::Index> members;
    for (std::uint32_t v : forest.units[u]) members.push_back(builder.leaf(v));
    return builder.balanced(members);
  };
  auto combine = [&](const std::vector<Vtree::Builder::Index>& parts, const std::vector<std::size_t>& weights) {
    std::vector<Vtree::Builder::Index> kept;
    std::vector<std::size_t> kept_weights;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == kNothing) continue;
      kept.push_back(parts[i]);
      kept_weights.push_back(weights[i]);
    }
    return kept.empty() ? kNothing : builder.balanced(kept, kept_weights);
  };
  std::vector<Vtree::Builder::Index> subtree(forest.units.size(), kNothing);
  if (shape == EliminationShape::tree) {
    // One pass in elimination order builds every subtree after those it contains.
    std::vector<Vtree::Builder::Index> parts;
    std::vector<std::size_t> weights;
    for (std::uint32_t u : forest.order) {
      parts.clear();
      weights.clear();
      for (std::uint32_t c : tree.children[u]) {
        parts.push_back(subtree[c]);
        weights.push_back(weight[c]);
      }
      const Vtree::Builder::Index mine = own(u), below = combine(parts, weights);
      subtree[u] = below == kNothing ? mine : mine == kNothing ? below : builder.join(below, mine);
    }
  } else {
    // The heavy path from u down, bottom first. A side subtree holds at most half of the
    // variables of the path's top, so the recursion is at most log2 n deep.
    auto heavy_path = [&](auto&& self, std::uint32_t top) -> Vtree::Builder::Index {
      std::vector<std::uint32_t> path{top};
      for (;;) {
        const std::vector<std::uint32_t>& children = tree.children[path.back()];
        if (children.empty()) break;
        path.push_back(*std::max_element(children.begin(), children.end(),
                                         [&](std::uint32_t a, std::uint32_t b) { return weight[a] < weight[b]; }));
      }
      std::vector<Vtree::Builder::Index> parts;
      std::vector<std::size_t> weights;
      for (std::size_t i = path.size(); i-- > 0;) {
        for (std::uint32_t c : tree.children[path[i]]) {
          if (i + 1 < path.size() && c == path[i + 1]) continue;
          parts.push_back(self(self, c));
          weights.push_back(weight[c]);
        }
        parts.push_back(own(path[i]));
        weights.push_back(forest.units[path[i]].size());
      }
      return combine(parts, weights);
    };
    for (std::uint32_t root : tree.roots) subtree[root] = heavy_path(heavy_path, root);
  }
  std::vector<Vtree::Builder::Index> parts;
  std::vector<std::size_t> weights;
  for (std::uint32_t root : tree.roots) {
    parts.push_back(subtree[root]);
    weights.push_back(weight[root]);
  }
  return builder.finish(combine(parts, weights));
}

Vtree min_fill_vtree(const PrimalGraph& graph, VariableGroups groups, EliminationShape shape) {
  return elimination_vtree(min_fill_elimination(graph, groups), shape);
}

}  // namespace fenlo
