#include "diagrams/model_count.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>

#include "common/error.hpp"

namespace fenlo {

double weighted_model_count(const SddManager& m, const Sdd& f, const LiteralWeights& weights) {
  if (f.manager() != &m) fail("a model count of an SDD handle of another manager");
  const Vtree& vtree = m.vtree();
  const std::uint32_t n = vtree.variable_count();
  if (weights.positive.size() != n || weights.negative.size() != n)
    fail("model count: " + std::to_string(n) + " weights per polarity needed");
  if (n == 0) return f.is_true() ? 1.0 : 0.0;
  // The count of true below each vtree node, children before parents.
  std::vector<VtreeNode> deepest_first(vtree.size());
  std::iota(deepest_first.begin(), deepest_first.end(), VtreeNode(0));
  std::stable_sort(deepest_first.begin(), deepest_first.end(),
                   [&](VtreeNode a, VtreeNode b) { return vtree.depth(a) > vtree.depth(b); });
  std::vector<double> all(vtree.size(), 0.0);
  for (VtreeNode v : deepest_first) {
    all[v] = vtree.is_leaf(v) ? weights.positive[vtree.var(v)] + weights.negative[vtree.var(v)]
                              : all[vtree.left(v)] * all[vtree.right(v)];
  }
  // The count of true over the variables below `above` but not below `below`: the
  // siblings on the way up (a product, not a quotient, so zero weights stay exact).
  std::unordered_map<std::uint64_t, double> gaps;
  auto gap = [&](VtreeNode below, VtreeNode above) {
    if (below == above) return 1.0;
    const std::uint64_t key = std::uint64_t(below) << 32 | above;
    if (auto it = gaps.find(key); it != gaps.end()) return it->second;
    double product = 1.0;
    for (VtreeNode z = below; z != above;) {
      const VtreeNode p = vtree.parent(z);
      product *= all[vtree.left(p) == z ? vtree.right(p) : vtree.left(p)];
      z = p;
    }
    gaps.emplace(key, product);
    return product;
  };
  const SddNodeId root = f.id();
  const std::vector<SddNodeId> nodes = m.reachable(std::span(&root, 1));
  std::unordered_map<SddNodeId, std::size_t> index;  // into `count`, by node
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i], i);
  std::vector<double> count(nodes.size(), 0.0);  // over the variables below the node's vtree node
  auto over = [&](SddNodeId x, VtreeNode side) {
    if (x == kSddFalse) return 0.0;
    if (x == kSddTrue) return all[side];
    return count[index.at(x)] * gap(m.vtree_of(x), side);
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SddNodeId x = nodes[i];
    if (SddManager::is_terminal(x)) continue;
    if (m.is_literal(x)) {
      const std::uint32_t var = m.literal_variable(x);
      count[i] = m.literal_positive(x) ? weights.positive[var] : weights.negative[var];
      continue;
    }
    const VtreeNode v = m.vtree_of(x);
    double sum = 0.0;
    // False elements add nothing; skipping them also keeps an overflowing prime's count
    // (infinity) from meeting a zero.
    for (const SddElement& e : m.elements(x))
      if (e.sub != kSddFalse) sum += over(e.prime, vtree.left(v)) * over(e.sub, vtree.right(v));
    count[i] = sum;
  }
  return over(root, vtree.root());
}

double model_count(const SddManager& m, const Sdd& f) {
  const std::uint32_t n = m.variable_count();
  return weighted_model_count(m, f, {std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)});
}

}  // namespace fenlo
