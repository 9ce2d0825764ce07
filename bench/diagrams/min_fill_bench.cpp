// The min-fill elimination and its vtree alone, on primal graphs shaped like the programs
// of bench/diagram (an atom a vertex, each ground rule's atoms a clique; a weighted rule
// has a cause atom of its own):
//   diagnosis  n faults, n symptoms, each symptom the noisy-or of 3 faults drawn at random:
//              `symptom_i <- P(q) if fault_j.` (no small separators: width grows with n)
//   layered    4 layers of n noisy-or nodes over 2 or 3 neighbouring parents each (width 11)
//   alarm      `fault_i <- P(q) if s_i and s_{i+1}.`, `alarm if fault_i.` (width 3)
// with the default width limit (MinFillLimits) and without one ("none"; skipped above
// --unlimited-max, since its time grows with the square of n on diagnosis). Reports the
// wall time of the elimination and of the vtree, the width, and the units left in the core.
// Usage: min_fill_bench [--unlimited-max N] [n ...]   (default: 1024 4096 16384; 4096)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "diagrams/primal_graph.hpp"

namespace {

using fenlo::PrimalGraph;
using Clique = std::vector<std::uint32_t>;

// Vertices are numbered as they first appear.
struct Program {
  std::uint32_t vertices = 0;
  std::vector<Clique> rules;
  std::uint32_t atom() { return vertices++; }
};

Program diagnosis(std::uint32_t n) {
  Program p;
  std::vector<std::uint32_t> faults(n), symptoms(n);
  for (std::uint32_t& f : faults) f = p.atom();
  for (std::uint32_t& s : symptoms) s = p.atom();
  std::mt19937 rng(n);
  std::uniform_int_distribution<std::uint32_t> pick(0, n - 1);
  for (std::uint32_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) p.rules.push_back({symptoms[i], p.atom(), faults[pick(rng)]});
  return p;
}

Program layered(std::uint32_t n) {
  Program p;
  std::vector<std::uint32_t> below(n);
  for (std::uint32_t& v : below) v = p.atom();
  for (int layer = 1; layer <= 4; ++layer) {
    std::vector<std::uint32_t> nodes(n);
    for (std::uint32_t& v : nodes) v = p.atom();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<std::uint32_t> parents = {i % n, (i + 1) % n};
      if (i % 2 == 0) parents.push_back((i + 3) % n);
      for (std::uint32_t j : parents) p.rules.push_back({nodes[i], p.atom(), below[j]});
    }
    below = nodes;
  }
  return p;
}

Program alarm(std::uint32_t n) {
  Program p;
  std::vector<std::uint32_t> sensors(n);
  for (std::uint32_t& s : sensors) s = p.atom();
  const std::uint32_t alarm = p.atom();
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t fault = p.atom();
    p.rules.push_back({fault, p.atom(), sensors[i], sensors[i + 1]});
    p.rules.push_back({alarm, fault});
  }
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t unlimited_max = 4096;
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unlimited-max") == 0 && i + 1 < argc) {
      unlimited_max = std::uint32_t(std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::uint32_t(std::atoi(argv[i])));
    }
  }
  if (sizes.empty()) sizes = {1024, 4096, 16384};
  const std::pair<const char*, Program (*)(std::uint32_t)> families[] = {
      {"diagnosis", diagnosis}, {"layered", layered}, {"alarm", alarm}};
  std::printf("| family | n | vertices | width limit | elimination s | vtree s | width | core units |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, make] : families) {
    for (std::uint32_t n : sizes) {
      Program program = make(n);
      PrimalGraph graph(program.vertices);
      for (const Clique& rule : program.rules) graph.add_clique(rule);
      for (bool limited : {true, false}) {
        if (!limited && n > unlimited_max) continue;
        fenlo::MinFillLimits limits;
        if (!limited) limits.max_width = program.vertices;
        const auto start = std::chrono::steady_clock::now();
        const fenlo::EliminationForest forest = fenlo::min_fill_elimination(graph, {}, limits);
        const double elimination = seconds_since(start);
        const auto vtree_start = std::chrono::steady_clock::now();
        const fenlo::Vtree vtree = fenlo::elimination_vtree(forest, fenlo::EliminationShape::balanced);
        const double vtree_s = seconds_since(vtree_start);
        std::printf("| %s | %u | %u | %s | %.3f | %.3f | %zu | %zu |\n", name, n, program.vertices,
                    limited ? std::to_string(limits.max_width).c_str() : "none", elimination, vtree_s, forest.width,
                    forest.core);
        std::fflush(stdout);
        (void)vtree;
      }
    }
  }
}
