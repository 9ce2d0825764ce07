// Building three families of functions with the decision-diagram library alone, over
// balanced and right-linear vtrees (and, for the CNF, a min-fill vtree of its primal graph):
//   any    x_0 or ... or x_{n-1} (disjoin_all), a target that any source makes true;
//   chain  n weighted rules x_{i+1} = x_i and c_i, built link by link as a compiler
//          defines atoms bottom-up, each finished atom's function dropped once the next
//          one is made (variables x_0, c_0, ..., c_{n-1} in that order);
//   cnf    a sparse random 3-CNF, n/2 clauses over nearby variables (i, i + 1..8),
//          conjoined with conjoin_all.
// Reports wall and CPU time, the decision nodes made in all, the most held at once (peak),
// the most a collection could not free (peak live), and the nodes of the result.
// Usage: diagrams_bench [n ...]   (default: 1024 16384)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "diagrams/primal_graph.hpp"
#include "diagrams/sdd.hpp"

namespace {

using fenlo::Sdd;
using fenlo::SddManager;
using fenlo::Vtree;

struct Family {
  std::string name;
  std::uint32_t (*variables)(std::uint32_t n);
  std::function<Sdd(SddManager&, std::uint32_t n)> build;
};

struct Clause {
  std::uint32_t vars[3];
  bool positive[3];
};

std::vector<Clause> random_cnf(std::uint32_t n) {
  std::mt19937 rng(n);
  std::uniform_int_distribution<std::uint32_t> start(0, n - 1), step(1, 8), sign(0, 1);
  std::vector<Clause> clauses(n / 2);
  for (Clause& c : clauses) {
    const std::uint32_t i = start(rng);
    c.vars[0] = i;
    c.vars[1] = std::min(n - 1, i + step(rng));
    c.vars[2] = std::min(n - 1, c.vars[1] + step(rng));
    for (bool& p : c.positive) p = sign(rng) == 1;
  }
  return clauses;
}

Sdd any_of(SddManager& m, std::uint32_t n) {
  std::vector<Sdd> sources;
  for (std::uint32_t v = 0; v < n; ++v) sources.push_back(m.literal(v));
  return m.disjoin_all(sources);
}

Sdd chain(SddManager& m, std::uint32_t n) {
  Sdd atom = m.literal(0);
  for (std::uint32_t i = 0; i < n; ++i) atom = m.conjoin(atom, m.literal(i + 1));
  return atom;
}

Sdd cnf(SddManager& m, std::uint32_t n) {
  std::vector<Sdd> clauses;
  for (const Clause& c : random_cnf(n)) {
    Sdd clause = m.constant(false);
    for (int k = 0; k < 3; ++k) clause = m.disjoin(clause, m.literal(c.vars[k], c.positive[k]));
    clauses.push_back(clause);
  }
  return m.conjoin_all(clauses);
}

Vtree cnf_min_fill(std::uint32_t n) {
  fenlo::PrimalGraph graph(n);
  for (const Clause& c : random_cnf(n)) graph.add_clique(c.vars);
  return fenlo::min_fill_vtree(graph);
}

double cpu_seconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::uint32_t(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1024, 16384};
  const Family families[] = {
      {"any", [](std::uint32_t n) { return n; }, any_of},
      {"chain", [](std::uint32_t n) { return n + 1; }, chain},
      {"cnf", [](std::uint32_t n) { return n; }, cnf},
  };
  std::printf("| family | n | vtree | wall s | cpu s | nodes made | peak nodes | peak live | result nodes | peak / result | collections |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Family& family : families) {
    for (std::uint32_t n : sizes) {
      const std::vector<std::uint32_t> order = fenlo::natural_order(family.variables(n));
      std::vector<std::pair<std::string, std::function<Vtree()>>> vtrees = {
          {"balanced", [&] { return Vtree::balanced(order); }},
          {"right-linear", [&] { return Vtree::right_linear(order); }},
      };
      if (family.name == "cnf") vtrees.push_back({"min-fill", [&] { return cnf_min_fill(n); }});
      for (const auto& [vtree_name, make_vtree] : vtrees) {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        SddManager m(make_vtree());
        const Sdd result = family.build(m, n);
        const double cpu = cpu_seconds() - cpu_start;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const fenlo::SddNodeId root = result.id();
        const std::size_t nodes = m.node_count(std::span(&root, 1));
        const fenlo::SddStats stats = m.stats();
        const std::size_t peak_live = std::max(stats.peak_live_nodes, nodes);
        std::printf("| %s | %u | %s | %.3f | %.3f | %zu | %zu | %zu | %zu | %.1f | %zu |\n", family.name.c_str(), n,
                    vtree_name.c_str(), wall, cpu, stats.freed_nodes + stats.nodes, stats.peak_nodes, peak_live, nodes,
                    double(stats.peak_nodes) / double(std::max<std::size_t>(nodes, 1)), stats.collections);
        std::fflush(stdout);
      }
    }
  }
}
