#include "circuit/dot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/file.hpp"
#include "common/process.hpp"

namespace fenlo {
namespace {

// ------------------------------------------------------------------------- DOT text

constexpr std::string_view kMiddleDot = "\u00b7";

// The semirings that store logarithms show their edges' values exponentiated.
template <Semiring S>
constexpr bool kStoresLogarithms =
    std::is_same_v<S, LogProb> || std::is_same_v<S, MaxProduct> || std::is_same_v<S, CriticalExplanation>;

// Two decimals; NaN and the infinities spelled "NaN", "inf" and "-inf".
std::string two_decimals(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[400];  // enough for the integer digits of the largest finite double
  const int n = std::snprintf(buffer, sizeof buffer, "%.2f", x);
  return std::string(buffer, std::size_t(n));
}

// Joins the labels of a product's columns with the middle dot.
template <class Label>
std::string product_text(const AlgebraicCircuit& circuit, const Minterm& product, Label&& label) {
  std::string text;
  for (std::size_t i = 0; i < product.size(); ++i) {
    check_index(product[i], circuit.columns.size());
    if (i > 0) text += kMiddleDot;
    text += label(circuit.columns[product[i]]);
  }
  return text;
}

std::string memory_label(const Column& column) { return "M" + std::to_string(column.index); }

std::string index_label(const Column& column) {
  return (column.is_leaf() ? "L" : "M") + std::to_string(column.index);
}

template <Semiring S>
std::string node_label(const ReactiveCircuit<S>& circuit, std::uint32_t node,
                       const std::vector<std::string>& node_targets) {
  const AlgebraicCircuit& formula = circuit.structure.node(node);
  auto named = [&](const Column& column) -> std::string {
    if (!column.is_leaf()) return memory_label(column);
    if (column.index < circuit.leafs.size() && !circuit.leafs[column.index].name.empty())
      return circuit.leafs[column.index].name;
    return "L" + std::to_string(column.index);
  };
  std::string products;
  for (std::size_t i = 0; i < formula.minterms.size(); ++i) {
    if (i > 0) products += " + ";
    products += product_text(formula, formula.minterms[i], named);
  }
  if (node_targets.empty()) return products;
  std::string label;
  for (std::size_t i = 0; i < node_targets.size(); ++i) {
    if (i > 0) label += ", ";
    label += node_targets[i];
  }
  return label + "\\n" + products;
}

template <Semiring S>
double plain_value(const ValuePtr& value) {
  if (!value || value->empty()) fail("ReactiveCircuit edge without a value cannot be rendered");
  const double first = value->front();
  if constexpr (kStoresLogarithms<S>) return std::exp(first);
  return first;
}

// ------------------------------------------------------------------------- rendering steps

Status write_dot_file(const std::string& path, const std::string& text) { return write_file(path, text, false); }

Status replace_with_output(const std::string& tool, const std::string& option, const std::string& path) {
  Result<std::string> output = run_graphviz(tool, {option, path_argument(path)});
  if (!output) return output.error();
  return write_file(path, output.value(), true);
}

}  // namespace

Result<std::string> run_graphviz(const std::string& tool, const std::vector<std::string>& arguments) {
  Result<ProcessOutput> ran = run_process(tool, arguments);
  if (!ran) return Error{ErrorKind::OS, std::string(kGraphvizFailureMessage) + " " + ran.error().message};
  return std::move(ran.value().out);
}

template <Semiring S>
std::string to_dot_text(const ReactiveCircuit<S>& circuit) {
  std::vector<std::vector<std::string>> targets_of(circuit.structure.node_bound());
  for (const auto& [token, node] : circuit.targets)
    if (node < targets_of.size()) targets_of[node].push_back(token);

  std::string text =
      "digraph ReactiveCircuit {\n"
      "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
      "    edge [color=\"gray25\" penwidth=2];\n";
  for (std::uint32_t node : circuit.structure.node_indices()) {
    std::vector<std::string>& tokens = targets_of[node];
    std::sort(tokens.begin(), tokens.end());
    text += "    " + std::to_string(node) + " [shape=\"box\" style=\"rounded\" label=\"" +
            node_label(circuit, node, tokens) + "\"];\n";
  }
  std::vector<std::uint32_t> edges;
  for (std::uint32_t node : circuit.structure.node_indices())
    edges.insert(edges.end(), circuit.structure.outgoing(node).begin(), circuit.structure.outgoing(node).end());
  std::sort(edges.begin(), edges.end());
  for (std::uint32_t edge : edges) {
    text += "    " + std::to_string(circuit.structure.source(edge)) + " -> " +
            std::to_string(circuit.structure.target(edge)) + " [label=\"M" + std::to_string(edge) + "=" +
            two_decimals(plain_value<S>(circuit.structure.edge(edge))) + "\" decorate=\"true\"];\n";
  }
  text += "}\n";
  return text;
}

std::string to_dot_text(const AlgebraicCircuit& circuit) {
  std::string rows;
  for (std::size_t i = 0; i < circuit.minterms.size(); ++i) {
    if (i > 0) rows += " | ";
    rows += product_text(circuit, circuit.minterms[i], index_label);
  }
  return "digraph AlgebraicCircuit {\n"
         "  node [shape=record];\n"
         "  matrix [label=\"{" +
         rows +
         "}\" shape=record];\n"
         "}\n";
}

template <Semiring S>
Status to_dot(const ReactiveCircuit<S>& circuit, const std::string& path) {
  return write_dot_file(path, to_dot_text(circuit));
}

template <Semiring S>
Status to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot) {
  const std::string dot_path = keep_dot ? path + ".dot" : path;
  FENLO_RETURN_IF_ERROR(write_dot_file(dot_path, to_dot_text(circuit)));
  Result<std::string> svg = run_graphviz("dot", {"-Tsvg", path_argument(dot_path)});
  if (!svg) return svg.error();
  return write_file(path, svg.value(), true);
}

template <Semiring S>
Status to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path) {
  {
    Result<OutputFile> file = OutputFile::create(path);
    if (!file) return file.error();
    FENLO_RETURN_IF_ERROR(file.value().write(to_dot_text(circuit)));
    for (std::uint32_t node : circuit.structure.node_indices())
      FENLO_RETURN_IF_ERROR(file.value().write(to_dot_text(circuit.structure.node(node))));
    FENLO_RETURN_IF_ERROR(file.value().sync());
    FENLO_RETURN_IF_ERROR(file.value().close());
  }
  FENLO_RETURN_IF_ERROR(replace_with_output("gvpack", "-u", path));
  return replace_with_output("dot", "-Tsvg", path);
}

#define FENLO_DEFINE_RENDERING(S)                                                   \
  template std::string to_dot_text<S>(const ReactiveCircuit<S>&);                   \
  template Status to_dot<S>(const ReactiveCircuit<S>&, const std::string&);         \
  template Status to_svg<S>(const ReactiveCircuit<S>&, const std::string&, bool);   \
  template Status to_combined_svg<S>(const ReactiveCircuit<S>&, const std::string&);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_RENDERING)
#undef FENLO_DEFINE_RENDERING

}  // namespace fenlo
