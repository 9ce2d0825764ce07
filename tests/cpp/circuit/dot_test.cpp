#include "circuit/dot.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

namespace fs = std::filesystem;

// Opening lines that every reactive circuit's DOT text starts with; the closing brace comes after
// the nodes and edges.
constexpr const char* kHeader =
    "digraph ReactiveCircuit {\n"
    "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
    "    edge [color=\"gray25\" penwidth=2];\n";

using test_support::read_file;
using test_support::TempDir;

// Adds a leaf whose vector holds p in every slot of the circuit's value size, and returns the
// index add_leaf gives.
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
  // Node 2 is added before node 3 and removed afterwards, so the output skips index 2 instead of
  // renumbering the nodes.
  const std::uint32_t removed = c.structure.add_node(AlgebraicCircuit(1));
  c.structure.add_node(AlgebraicCircuit(1));
  c.structure.remove_node(removed);
}

TEST(ReactiveDot, EmptyCircuitIsTheHeaderAlone) {
  ReactiveCircuit<LogProb> c(1);
  // With no nodes or edges, only the header and the closing brace remain.
  EXPECT_EQ(to_dot_text(c), std::string(kHeader) + "}\n");
}

TEST(ReactiveDot, NodesEdgesTargetsAndLeafNames) {
  ReactiveCircuit<LogProb> c(1);
  build_sample(c);
  // Node 0 serves no target, so its label is just its products. Node 1's targets appear sorted
  // although zeta came first, followed by an escaped newline and its memory column M0. The removed
  // node 2 has no line.
  const std::string nodes =
      "    0 [shape=\"box\" style=\"rounded\" label=\"L1\u00b7rain + L1\"];\n"
      "    1 [shape=\"box\" style=\"rounded\" label=\"alpha, zeta\\nM0\"];\n"
      "    3 [shape=\"box\" style=\"rounded\" label=\"\"];\n";
  // The new edge holds the placeholder (log 0) until its child is evaluated.
  EXPECT_EQ(to_dot_text(c), kHeader + nodes + "    1 -> 0 [label=\"M0=0.00\" decorate=\"true\"];\n}\n");
  // full_update evaluates node 0 and stores the result on the edge: 0.3·0.5 + 0.3 = 0.45, printed
  // back out of the log domain.
  c.full_update();
  EXPECT_EQ(to_dot_text(c), kHeader + nodes + "    1 -> 0 [label=\"M0=0.45\" decorate=\"true\"];\n}\n");
}

TEST(ReactiveDot, UnknownLeafIsShownByIndex) {
  ReactiveCircuit<LogProb> c(1);
  AlgebraicCircuit formula(1);
  formula.add_sum_product({{7}});
  c.structure.add_node(std::move(formula));
  // Leaf 7 was never added, so the product names it L7.
  EXPECT_EQ(to_dot_text(c), kHeader + std::string("    0 [shape=\"box\" style=\"rounded\" label=\"L7\"];\n}\n"));
}

TEST(ReactiveDot, EdgesAreListedByIndex) {
  ReactiveCircuit<Fuzzy> c(1);
  // Four nodes, each holding one empty product.
  for (int i = 0; i < 4; ++i) c.structure.node(c.structure.add_node(AlgebraicCircuit(1))).push_minterm({});
  c.connect(2, 0, 0);  // edge 0
  c.connect(1, 0, 0);  // edge 1
  c.connect(0, 3, 0);  // edge 2
  c.structure.remove_edge(1);
  c.connect(3, 1, 0);  // takes the freed index 1
  // Edges print in index order, so 3 -> 1 (M1) comes between edges 0 and 2; Fuzzy's placeholder
  // prints as -inf.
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
  // The value size follows the stored vector, with a minimum of 1. The edge's vector is replaced
  // after connect, so the printed value comes straight from `stored`.
  ReactiveCircuit<S> c(stored.empty() ? 1 : stored.size());
  c.structure.add_node(AlgebraicCircuit(c.value_size));
  c.structure.add_node(AlgebraicCircuit(c.value_size));
  c.structure.node(0).push_minterm({});
  c.connect(0, 1, 0);
  c.structure.edge(0) = share(std::move(stored));
  const std::string text = to_dot_text(c);
  const auto begin = text.find("label=\"M0=");
  // Returns a readable text instead of failing outright, so a mismatch shows the whole output.
  if (begin == std::string::npos) return "no edge in " + text;
  const auto from = begin + std::string("label=\"M0=").size();
  return text.substr(from, text.find('"', from) - from);
}

TEST(ReactiveDot, EdgeValuesInPlainForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Only the first stored element is shown, to two decimals. LogProb, MaxProduct and
  // CriticalExplanation print its exponential, so log 0.25 shows 0.25 and minus infinity shows
  // 0.00. Fuzzy, Boolean and ProbGradient print it as is, so -0.001 keeps its sign as -0.00.
  // Non-finite results print as inf, -inf or NaN, whatever the NaN's sign.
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
  // The streamed text names the semiring and stored value when a label differs.
  for (const Case& c : cases)
    EXPECT_EQ(c.label(c.stored), c.expected) << c.semiring << " storing " << c.stored.at(0);
}

TEST(ReactiveDot, EmptyEdgeValueIsADashAndAMissingOneAnInternalFailure) {
  EXPECT_EQ(edge_label<LogProb>({}), "-");  // a circuit of value_size 0 has no slot to show
  ReactiveCircuit<LogProb> c(1);
  c.structure.add_node(AlgebraicCircuit(1));
  c.structure.add_node(AlgebraicCircuit(1));
  c.structure.node(0).push_minterm({});
  c.connect(0, 1, 0);
  // With the edge's value set to null, rendering throws InternalFailure instead of printing a
  // dash.
  c.structure.edge(0) = nullptr;
  EXPECT_THROW(to_dot_text(c), InternalFailure);
}

TEST(ReactiveDot, ProductNamingAMissingColumnIsAnInternalFailure) {
  ReactiveCircuit<LogProb> c(1);
  AlgebraicCircuit formula(1);
  // Pushing into minterms directly skips column creation, so position 0 names no column and both
  // renderers throw.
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
    // create_memory returns the new column's position, which is appended to the first product
    // after its leaf. In the last case, positions 0, 2 and 3 therefore print as L3·M9·M3.
    for (std::uint32_t edge : c.memories) circuit.minterms.at(0).push_back(circuit.create_memory(edge));
    // Products are joined by " | " inside braces and factors by a middle dot; an empty circuit and
    // a single empty product both print {}.
    EXPECT_EQ(to_dot_text(circuit), std::string("digraph AlgebraicCircuit {\n"
                                                "  node [shape=record];\n"
                                                "  matrix [label=\"") +
                                        c.label + "\" shape=record];\n}\n");
  }
}

// ------------------------------------------------------------------------- label bounds

bool valid_utf8(std::string_view text) {
  // Walks whole UTF-8 sequences. The lead byte sets a length of 1 to 4, each following byte must
  // have the form 10xxxxxx, and a sequence that runs past the end fails. It is used to check that
  // cuts never split a character.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// The label of `node` in a reactive circuit's DOT text (labels here hold no quote).
std::string label_of(const std::string& text, std::uint32_t node) {
  // Finds the node's line by its exact prefix and takes the text up to the closing quote; if the
  // node is missing, the whole text is returned for the failure message.
  const std::string start = "    " + std::to_string(node) + " [shape=\"box\" style=\"rounded\" label=\"";
  const auto begin = text.find(start);
  if (begin == std::string::npos) return "no node in " + text;
  const auto from = begin + start.size();
  return text.substr(from, text.find("\"];\n", from) - from);
}

std::string more(std::size_t left_out, const char* items) {
  // Builds the truncation marker; for example, more(3, "rows") gives "… (+3 more rows)".
  return "\u2026 (+" + std::to_string(left_out) + " more " + items + ")";
}

// Splits `text` at every `separator`.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Always yields at least one part: text without the separator comes back whole, and adjacent
  // separators give empty parts.
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

TEST(ReactiveDot, LongLabelKeepsAsManyWholeProductsAsFit) {
  // Products λ<i>·λ<i+1> of multi-byte names, far more than a label can hold.
  constexpr std::uint32_t kLeaves = 1500;
  ReactiveCircuit<LogProb> c(1);
  std::vector<std::string> products;
  SumProduct sum_product;
  for (std::uint32_t i = 0; i < kLeaves; ++i) leaf(c, 0.5, ("\u03bb" + std::to_string(i)).c_str());
  for (std::uint32_t i = 0; i + 1 < kLeaves; ++i) {
    sum_product.push_back({i, i + 1});
    products.push_back(c.leafs[i].name + "\u00b7" + c.leafs[i + 1].name);
  }
  c.add_sum_product(sum_product, "t");

  const std::string label = label_of(to_dot_text(c), 0);
  EXPECT_LE(label.size(), kMaxLabelBytes);
  EXPECT_TRUE(valid_utf8(label));
  // The label starts with target t and an escaped newline, three bytes of DOT text.
  ASSERT_TRUE(label.starts_with("t\\n")) << label.substr(0, 100);
  const auto marker = label.rfind(" \u2026 (+");
  ASSERT_NE(marker, std::string::npos) << label.substr(label.size() - 100);
  // The products before the marker are the leading ones, whole and in order.
  // Long texts are broken into lines: "\n+ " separates products like " + ".
  std::string listed = label.substr(3, marker - 3);
  // The line break "\\n+ " is four bytes of DOT text and is folded back to " + " before splitting.
  for (std::size_t at; (at = listed.find("\\n+ ")) != std::string::npos;) listed.replace(at, 4, " + ");
  const std::vector<std::string> kept = split(listed, " + ");
  ASSERT_LT(kept.size(), products.size());
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], products[i]) << i;
  const std::size_t left_out = products.size() - kept.size();
  // The marker follows the last kept product after a space and counts the products left out.
  EXPECT_EQ(label.substr(marker), " " + more(left_out, "products"));
  // One more product would not have fitted.
  EXPECT_GT(listed.size() + 3 + products[kept.size()].size() + 1 + more(left_out - 1, "products").size(),
            kProductBytes - 3);
  // Lines stay short enough to draw.
  for (const std::string& line : split(label, "\\n")) EXPECT_LT(line.size(), 2 * kLineBytes);
}

TEST(ReactiveDot, LabelAtTheBoundIsWhole) {
  // One product of a single leaf whose name makes the label `size` bytes long; the products
  // text may take kProductBytes.
  auto label = [](std::size_t size, bool targeted) {
    ReactiveCircuit<LogProb> c(1);
    const std::size_t name_size = targeted ? size - 3 : size;  // "t\n" before the name
    leaf(c, 0.5, std::string(name_size, 'x').c_str());
    c.add_sum_product({{0}}, targeted ? "t" : "");
    // Clearing the targets leaves a label made of products only.
    if (!targeted) c.targets.clear();
    return label_of(to_dot_text(c), 0);
  };
  // At exactly kProductBytes of products, the single product stays whole after the three-byte
  // "t\n". One byte more and it becomes the marker counting one left-out product, with or without
  // a target line.
  struct Case {
    std::size_t size;
    bool targeted;
    std::string expected;
  } cases[] = {
      {kProductBytes + 3, true, "t\\n" + std::string(kProductBytes, 'x')},
      {kProductBytes + 4, true, "t\\n" + more(1, "products")},
      {kProductBytes, false, std::string(kProductBytes, 'x')},
      {kProductBytes + 1, false, more(1, "products")},
  };
  for (const Case& k : cases) EXPECT_EQ(label(k.size, k.targeted), k.expected) << k.size << " " << k.targeted;
}

TEST(ReactiveDot, TooManyTargetsLeaveRoomForTheProducts) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5, "rain");
  leaf(c, 0.3, "");
  // Zero-padding to four digits makes the tokens' string order match their numbers, so token(i) is
  // the i-th target in a sorted listing.
  auto token = [](std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "/target/%04zu", i);
    return std::string(text);
  };
  c.add_sum_product({{0, 1}, {1}}, token(0));
  constexpr std::size_t kTargets = 2000;  // about 28 KB of tokens
  // Every extra target also maps to node 0.
  for (std::size_t i = 1; i < kTargets; ++i) c.targets[token(i)] = 0;
  const std::string label = label_of(to_dot_text(c), 0);
  EXPECT_LE(label.size(), kMaxLabelBytes);
  // Targets are cut first, so the products line after the marker stays whole; the unnamed leaf
  // shows as L1.
  ASSERT_TRUE(label.ends_with(" targets)\\nrain\u00b7L1 + L1")) << label.substr(label.size() - 100);
  const std::string targets = label.substr(0, label.find(" \u2026 (+"));
  const std::vector<std::string> kept = split(targets, ", ");
  ASSERT_LT(kept.size(), kTargets);
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], token(i));
  // The kept tokens come first, in order and joined by ", ", followed by the marker counting the
  // rest.
  EXPECT_EQ(label, targets + " " + more(kTargets - kept.size(), "targets") + "\\nrain\u00b7L1 + L1");
}

TEST(AlgebraicDot, LongMatrixKeepsWholeRows) {
  constexpr std::uint32_t kRows = 3000;
  AlgebraicCircuit circuit(1);
  SumProduct rows;
  // Three thousand single-leaf rows print as L0 to L2999, far past the bound.
  for (std::uint32_t i = 0; i < kRows; ++i) rows.push_back({i});
  circuit.add_sum_product(rows);
  const std::string text = to_dot_text(circuit);
  const std::string start = "  matrix [label=\"";
  const auto from = text.find(start) + start.size();
  const std::string label = text.substr(from, text.find("\" shape=record];", from) - from);
  EXPECT_LE(label.size(), kMaxLabelBytes);
  ASSERT_TRUE(label.starts_with("{L0 | L1 | ")) << label.substr(0, 100);
  // Dropping the braces leaves the rows, with the marker as the last field.
  const std::vector<std::string> fields = split(label.substr(1, label.size() - 2), " | ");
  const std::size_t kept = fields.size() - 1;
  for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(fields[i], "L" + std::to_string(i));
  EXPECT_EQ(fields.back(), more(kRows - kept, "rows"));
  // Appending the next row with its " | " would have passed kMaxLabelBytes, so as many whole rows
  // as fit were kept.
  EXPECT_GT(label.size() + 3 + ("L" + std::to_string(kept)).size(), kMaxLabelBytes);
}

TEST(AlgebraicDot, LeafNamesAreNotUsed) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5, "rain");
  c.add_sum_product({{0}}, "t");
  // Reactive labels show leaf names, while the algebraic matrix of the same node shows the leaf by
  // index.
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
  // The directory named missing does not exist, so every output operation below must fail with an
  // OS error.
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
  // The message pairs the system's error text with the errno value, 2 for ENOENT.
  EXPECT_EQ(cases[0].status.error().message, "No such file or directory (os error 2)");
}

TEST(DotFiles, GraphvizToolThatCannotStartIsAnOsError) {
  // A tool absent from PATH cannot start; the message leads with kGraphvizFailureMessage and
  // carries the same os error 2.
  Result<std::string> out = run_graphviz("fenlo-no-such-tool", {"-Tsvg"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::OS);
  EXPECT_TRUE(out.error().message.starts_with(kGraphvizFailureMessage)) << out.error().message;
  EXPECT_NE(out.error().message.find("(os error 2)"), std::string::npos) << out.error().message;
}

// Stand-ins for Graphviz's tools: shell scripts in a temporary directory that comes first
// on the executable search path while the test runs.
class FakeGraphviz : public ::testing::Test {
 protected:
  // Saves PATH, creates bin and puts it first, so the scripts shadow any installed Graphviz;
  // TearDown restores the saved value.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    fs::create_directory(bin_);
    ::setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
    build_sample(circuit_);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void install(const std::string& tool, const std::string& script) {
    const std::string file = bin_ + "/" + tool;
    // Each install overwrites the script, so one test can change a tool's behaviour between cases.
    std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n" << script << "\n";
    // owner_all makes the script executable for the user running the test.
    fs::permissions(file, fs::perms::owner_all);
  }

  TempDir dir_;
  ReactiveCircuit<LogProb> circuit_{1};

 private:
  // bin_ is built from dir_, which is declared before it and so is constructed first.
  std::string bin_ = dir_.file("bin");
  std::string saved_path_;
};

TEST_F(FakeGraphviz, FailingDotIsAnOsErrorAndWritesNoResult) {
  struct Case {
    const char* what;
    const char* script;
    const char* message;  // null for success
    const char* svg;      // what a success writes
  } cases[] = {
      {"non-zero exit after partial output",
       "printf '<svg'; printf '\\n  Error: syntax error in line 4\\n\\n' >&2; exit 1",
       "dot failed (exit status 1): Error: syntax error in line 4", nullptr},
      {"killed", "printf '<svg'; echo 'out of memory' >&2; kill -KILL $$",
       "dot failed (killed by signal 9): out of memory", nullptr},
      {"no output", "exit 0", "dot failed (exit status 0, no output)", nullptr},
      {"no output, a warning", "echo 'Warning: nothing to draw' >&2",
       "dot failed (exit status 0, no output): Warning: nothing to draw", nullptr},
      {"success with a warning", "echo '<svg/>'; echo 'Warning: ignored' >&2", nullptr, "<svg/>\n"},
  };
  // Each script is run in both keep_dot modes, against separate paths.
  for (const Case& k : cases) {
    install("dot", k.script);
    for (bool keep_dot : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (keep_dot ? ", keep_dot" : ""));
      const std::string path = dir_.file(keep_dot ? "kept.svg" : "plain.svg");
      // Removing the path first makes the existence check reflect only this run.
      fs::remove(path);
      const Status status = to_svg(circuit_, path, keep_dot);
      if (!k.message) {
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(read_file(path), k.svg);
        continue;
      }
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind, ErrorKind::OS);
      EXPECT_EQ(status.error().message, k.message);
      // The DOT file is written as before; nothing the tool printed becomes the result.
      EXPECT_EQ(read_file(keep_dot ? path + ".dot" : path), to_dot_text(circuit_));
      // Without keep_dot, the DOT text is written at path itself and left there on failure. With
      // keep_dot, it goes to path.dot and path is never created.
      EXPECT_EQ(fs::exists(path), !keep_dot);
    }
  }
}

TEST_F(FakeGraphviz, CombinedSvgStopsAtTheFailingTool) {
  // The expected gvpack input: the reactive DOT text followed by the algebraic DOT text of each
  // live node.
  std::string combined = to_dot_text(circuit_);
  for (std::uint32_t node : circuit_.structure.node_indices())
    combined += to_dot_text(circuit_.structure.node(node));
  // In the passing case, the fake gvpack echoes its first argument and the first 25 bytes of its
  // input, "digraph ReactiveCircuit {". The fake dot wraps its first argument and that file in
  // <svg>. The result shows gvpack got -u, dot got -Tsvg, and each read the file at path.
  struct Case {
    const char* what;
    const char* gvpack;
    const char* dot;
    const char* message;  // null for success
    std::string left;     // the content of the path afterwards
  } cases[] = {
      {"gvpack fails", "echo 'gvpack: bad graph' >&2; exit 2", "echo '<svg/>'",
       "gvpack failed (exit status 2): gvpack: bad graph", combined},
      {"dot prints nothing", "echo 'digraph packed {}'", "exit 0", "dot failed (exit status 0, no output)",
       "digraph packed {}\n"},
      {"both succeed", "echo \"packed $1 $(head -c 25 \"$2\")\"", "echo \"<svg>$1 $(cat \"$2\")</svg>\"", nullptr,
       "<svg>-Tsvg packed -u digraph ReactiveCircuit {</svg>\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    install("gvpack", k.gvpack);
    install("dot", k.dot);
    const std::string path = dir_.file("combined.svg");
    const Status status = to_combined_svg(circuit_, path);
    if (k.message) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind, ErrorKind::OS);
      EXPECT_EQ(status.error().message, k.message);
    } else {
      EXPECT_TRUE(status.ok()) << status.error().message;
    }
    // Each stage overwrites path: after a gvpack failure it still holds the combined DOT, and
    // after a dot failure it holds gvpack's output.
    EXPECT_EQ(read_file(path), k.left);
  }
}

TEST_F(FakeGraphviz, FloodOfDiagnosticsIsCutAtACharacter) {
  install("dot", "yes '\u20ac' | head -n 5000 | tr -d '\\n' >&2; exit 1");  // 15,000 bytes
  const Status status = to_svg(circuit_, dir_.file("a.svg"), true);
  ASSERT_FALSE(status.ok());
  const std::string& message = status.error().message;
  // The message keeps the leading euro signs whole and ends with " …" under 4100 bytes; valid_utf8
  // confirms that no three-byte sign was split.
  EXPECT_TRUE(message.starts_with("dot failed (exit status 1): \u20ac\u20ac")) << message.substr(0, 100);
  EXPECT_TRUE(message.ends_with("\u20ac \u2026")) << message.substr(message.size() - 20);
  EXPECT_LT(message.size(), 4100u);
  EXPECT_TRUE(valid_utf8(message));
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
    // The DOT file beside the SVG exists only with keep_dot, and then it matches to_dot_text.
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
  // Root node 1's target list appears in the combined drawing as well.
  EXPECT_NE(svg.find("alpha, zeta"), std::string::npos);
}

}  // namespace
}  // namespace fenlo
