#include "circuit/dot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "digraph ReactiveCircuit {\n"
    "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
    "    edge [color=\"gray25\" penwidth=2];\n";

using test_support::read_file;
using test_support::TempDir;

template <Semiring S>
std::uint32_t leaf(ReactiveCircuit<S>& c, double p, const char* name) {
  return c.add_leaf(Vector(c.value_size, p), name, 0.0);
}

// Leaves "rain" (0.5) and an unnamed one (0.3); node 0 computes L1·rain + L1 and sits
// under a pass-through root 1 that serves the targets "zeta" and "alpha"; node 2 was
// removed and node 3 is empty.
void build_sample(ReactiveCircuit<LogProb>& c) {
  leaf(c, 0.5, "rain");
  leaf(c, 0.3, "");
  c.add_sum_product({{1, 0}, {1}}, "zeta");  // columns: leaf 1, then leaf 0
  c.add_root(c.targets.at("zeta"));
  c.targets["alpha"] = c.targets.at("zeta");
  const std::uint32_t removed = c.structure.add_node(AlgebraicCircuit(1));
  c.structure.add_node(AlgebraicCircuit(1));
  c.structure.remove_node(removed);
}

TEST(ReactiveDot, EmptyCircuitIsTheHeaderAlone) {
  ReactiveCircuit<LogProb> c(1);
  EXPECT_EQ(to_dot_text(c), std::string(kHeader) + "}\n");
}

TEST(ReactiveDot, NodesEdgesTargetsAndLeafNames) {
  ReactiveCircuit<LogProb> c(1);
  build_sample(c);
  const std::string nodes =
      "    0 [shape=\"box\" style=\"rounded\" label=\"L1\u00b7rain + L1\"];\n"
      "    1 [shape=\"box\" style=\"rounded\" label=\"alpha, zeta\\nM0\"];\n"
      "    3 [shape=\"box\" style=\"rounded\" label=\"\"];\n";
  // The new edge holds the placeholder (log 0) until its child is evaluated.
  EXPECT_EQ(to_dot_text(c), kHeader + nodes + "    1 -> 0 [label=\"M0=0.00\" decorate=\"true\"];\n}\n");
  c.full_update();
  EXPECT_EQ(to_dot_text(c), kHeader + nodes + "    1 -> 0 [label=\"M0=0.45\" decorate=\"true\"];\n}\n");
}

TEST(ReactiveDot, UnknownLeafIsShownByIndex) {
  ReactiveCircuit<LogProb> c(1);
  AlgebraicCircuit formula(1);
  formula.add_sum_product({{7}});
  c.structure.add_node(std::move(formula));
  EXPECT_EQ(to_dot_text(c), kHeader + std::string("    0 [shape=\"box\" style=\"rounded\" label=\"L7\"];\n}\n"));
}

TEST(ReactiveDot, EdgesAreListedByIndex) {
  ReactiveCircuit<Fuzzy> c(1);
  for (int i = 0; i < 4; ++i) c.structure.node(c.structure.add_node(AlgebraicCircuit(1))).push_minterm({});
  c.connect(2, 0, 0);  // edge 0
  c.connect(1, 0, 0);  // edge 1
  c.connect(0, 3, 0);  // edge 2
  c.structure.remove_edge(1);
  c.connect(3, 1, 0);  // takes the freed index 1
  const std::string text = to_dot_text(c);
  const std::string edges =
      "    2 -> 0 [label=\"M0=-inf\" decorate=\"true\"];\n"
      "    3 -> 1 [label=\"M1=-inf\" decorate=\"true\"];\n"
      "    0 -> 3 [label=\"M2=-inf\" decorate=\"true\"];\n"
      "}\n";
  EXPECT_TRUE(text.ends_with(edges)) << text;
}

// The label of one edge from node 0 to node 1 whose stored vector is `stored`.
template <Semiring S>
std::string edge_label(Vector stored) {
  ReactiveCircuit<S> c(stored.empty() ? 1 : stored.size());
  c.structure.add_node(AlgebraicCircuit(c.value_size));
  c.structure.add_node(AlgebraicCircuit(c.value_size));
  c.structure.node(0).push_minterm({});
  c.connect(0, 1, 0);
  c.structure.edge(0) = share(std::move(stored));
  const std::string text = to_dot_text(c);
  const auto begin = text.find("label=\"M0=");
  if (begin == std::string::npos) return "no edge in " + text;
  const auto from = begin + std::string("label=\"M0=").size();
  return text.substr(from, text.find('"', from) - from);
}

TEST(ReactiveDot, EdgeValuesInPlainForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* semiring;
    std::string (*label)(Vector);
    Vector stored;
    const char* expected;
  } cases[] = {
      {"LogProb", edge_label<LogProb>, {std::log(0.5), 7.0}, "0.50"},
      {"LogProb", edge_label<LogProb>, {0.0}, "1.00"},
      {"LogProb", edge_label<LogProb>, {-kInf}, "0.00"},
      {"LogProb", edge_label<LogProb>, {kInf}, "inf"},
      {"LogProb", edge_label<LogProb>, {kNaN}, "NaN"},
      {"MaxProduct", edge_label<MaxProduct>, {std::log(0.25)}, "0.25"},
      {"CriticalExplanation", edge_label<CriticalExplanation>, {std::log(0.5), 0.0, 1.0}, "0.50"},
      {"Fuzzy", edge_label<Fuzzy>, {0.333}, "0.33"},
      {"Fuzzy", edge_label<Fuzzy>, {-kInf}, "-inf"},
      {"Boolean", edge_label<Boolean>, {1.0}, "1.00"},
      {"ProbGradient", edge_label<ProbGradient>, {0.25, 0.5}, "0.25"},
      {"ProbGradient", edge_label<ProbGradient>, {-kNaN}, "NaN"},
      {"ProbGradient", edge_label<ProbGradient>, {12345.678}, "12345.68"},
      {"ProbGradient", edge_label<ProbGradient>, {-0.001}, "-0.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.label(c.stored), c.expected) << c.semiring << " storing " << c.stored.at(0);
}

TEST(ReactiveDot, EdgeWithoutValueIsAnInternalFailure) {
  EXPECT_THROW(edge_label<LogProb>({}), InternalFailure);
  ReactiveCircuit<LogProb> c(1);
  c.structure.add_node(AlgebraicCircuit(1));
  c.structure.add_node(AlgebraicCircuit(1));
  c.structure.node(0).push_minterm({});
  c.connect(0, 1, 0);
  c.structure.edge(0) = nullptr;
  EXPECT_THROW(to_dot_text(c), InternalFailure);
}

TEST(ReactiveDot, ProductNamingAMissingColumnIsAnInternalFailure) {
  ReactiveCircuit<LogProb> c(1);
  AlgebraicCircuit formula(1);
  formula.minterms.push_back({0});
  c.structure.add_node(formula);
  EXPECT_THROW(to_dot_text(c), InternalFailure);
  EXPECT_THROW(to_dot_text(formula), InternalFailure);
}

TEST(AlgebraicDot, ProductMatrix) {
  struct Case {
    SumProduct leaves;
    std::vector<std::uint32_t> memories;  // each added as a column of the first product
    const char* label;
  } cases[] = {
      {{}, {}, "{}"},
      {{{}}, {}, "{}"},
      {{{4}}, {}, "{L4}"},
      {{{2, 0}, {1}}, {}, "{L2\u00b7L0 | L1}"},  // columns in order of first use
      {{{3}, {5}}, {9, 3}, "{L3\u00b7M9\u00b7M3 | L5}"},
  };
  for (const Case& c : cases) {
    AlgebraicCircuit circuit(1);
    circuit.add_sum_product(c.leaves);
    for (std::uint32_t edge : c.memories) circuit.minterms.at(0).push_back(circuit.create_memory(edge));
    EXPECT_EQ(to_dot_text(circuit), std::string("digraph AlgebraicCircuit {\n"
                                                "  node [shape=record];\n"
                                                "  matrix [label=\"") +
                                        c.label + "\" shape=record];\n}\n");
  }
}

TEST(AlgebraicDot, LeafNamesAreNotUsed) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5, "rain");
  c.add_sum_product({{0}}, "t");
  EXPECT_NE(to_dot_text(c).find("label=\"t\\nrain\""), std::string::npos);
  EXPECT_NE(to_dot_text(c.structure.node(0)).find("{L0}"), std::string::npos);
}

TEST(DotFiles, ToDotWritesAndTruncates) {
  TempDir dir;
  const std::string path = dir.file("c.dot");
  { std::ofstream(path) << std::string(10000, 'x'); }
  ReactiveCircuit<LogProb> c(1);
  build_sample(c);
  ASSERT_TRUE(to_dot(c, path).ok());
  EXPECT_EQ(read_file(path), to_dot_text(c));
}

TEST(DotFiles, UnwritablePathIsAnOsError) {
  TempDir dir;
  ReactiveCircuit<LogProb> c(1);
  const std::string missing = dir.file("missing/c.dot");
  struct Case {
    const char* operation;
    Status status;
  } cases[] = {
      {"to_dot", to_dot(c, missing)},
      {"to_svg", to_svg(c, missing, false)},
      {"to_svg keep_dot", to_svg(c, missing, true)},
      {"to_combined_svg", to_combined_svg(c, missing)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.operation;
    EXPECT_EQ(c.status.error().kind, ErrorKind::OS) << c.operation;
  }
  EXPECT_EQ(cases[0].status.error().message, "No such file or directory (os error 2)");
}

TEST(DotFiles, GraphvizToolThatCannotStartIsAnOsError) {
  Result<std::string> out = run_graphviz("fenlo-no-such-tool", {"-Tsvg"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::OS);
  EXPECT_TRUE(out.error().message.starts_with(kGraphvizFailureMessage)) << out.error().message;
  EXPECT_NE(out.error().message.find("(os error 2)"), std::string::npos) << out.error().message;
}

// Graphviz itself: the outputs are SVG documents.
TEST(Graphviz, ToSvgKeepsTheDotFileOnRequest) {
  TempDir dir;
  ReactiveCircuit<LogProb> c(1);
  build_sample(c);
  for (bool keep_dot : {false, true}) {
    const std::string path = dir.file(keep_dot ? "kept.svg" : "plain.svg");
    const Status status = to_svg(c, path, keep_dot);
    ASSERT_TRUE(status.ok()) << status.error().message;
    const std::string svg = read_file(path);
    EXPECT_NE(svg.find("<svg"), std::string::npos) << svg;
    EXPECT_NE(svg.find("alpha, zeta"), std::string::npos);
    EXPECT_EQ(fs::exists(path + ".dot"), keep_dot);
    if (keep_dot) {
      EXPECT_EQ(read_file(path + ".dot"), to_dot_text(c));
    }
  }
}

TEST(Graphviz, CombinedSvgHoldsEveryNode) {
  TempDir dir;
  ReactiveCircuit<LogProb> c(1);
  build_sample(c);
  const std::string path = dir.file("combined.svg");
  const Status status = to_combined_svg(c, path);
  ASSERT_TRUE(status.ok()) << status.error().message;
  const std::string svg = read_file(path);
  EXPECT_NE(svg.find("<svg"), std::string::npos) << svg;
  EXPECT_NE(svg.find("L1\u00b7L0"), std::string::npos) << svg;  // the product matrix of node 0
  EXPECT_NE(svg.find("alpha, zeta"), std::string::npos);
}

}  // namespace
}  // namespace fenlo
