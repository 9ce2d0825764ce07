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

// ------------------------------------------------------------------------- label bounds

// How the items of a label are joined, and what the marker standing for the left-out ones
// says and is preceded by.
struct Listing {
  std::string_view separator;
  std::string_view marker_separator;
  std::string_view items;
};

constexpr Listing kProducts{" + ", " ", "products"};
constexpr Listing kTargets{", ", " ", "targets"};
constexpr Listing kRows{" | ", " | ", "rows"};

std::string more_marker(std::size_t left_out, const Listing& listing) {
  return "\u2026 (+" + std::to_string(left_out) + " more " + std::string(listing.items) + ")";
}

struct Joined {
  std::string text;
  bool complete;  // every item is in the text
};

// The texts of `count` items joined as `listing` says, when that takes at most `budget`
// bytes. Otherwise the longest run of whole leading items that fits together with the
// marker for the others (after the marker separator); the items are cut only between
// them, so no character or escape is split. Items past the budget are not made at all.
// The budget must leave room for the marker alone.
template <class TextOf>
Joined join_within(std::size_t count, TextOf&& text_of, const Listing& listing, std::size_t budget) {
  std::string joined;
  std::vector<std::size_t> ends;  // the length of `joined` after each item that fits
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += listing.separator;
    joined += text_of(i);
    if (joined.size() > budget) break;
    ends.push_back(joined.size());
  }
  if (ends.size() == count) return {std::move(joined), true};
  std::size_t kept = ends.size();
  auto fits = [&](std::size_t kept) {
    const std::size_t marker = more_marker(count - kept, listing).size();
    return (kept > 0 ? ends[kept - 1] + listing.marker_separator.size() : 0) + marker <= budget;
  };
  while (kept > 0 && !fits(kept)) --kept;
  joined.resize(kept > 0 ? ends[kept - 1] : 0);
  if (kept > 0) joined += listing.marker_separator;
  joined += more_marker(count - kept, listing);
  return {std::move(joined), false};
}

// The products text broken into lines as kWrapAbove and kLineBytes say.
std::string wrapped(std::string products) {
  if (products.size() <= kWrapAbove) return products;
  std::string out;
  out.reserve(products.size() + products.size() / kLineBytes + 1);
  std::size_t line = 0;
  for (std::size_t pos = 0; pos < products.size();) {
    const std::size_t plus = products.find(" + ", pos);
    const std::size_t end = plus == std::string::npos ? products.size() : plus;
    out.append(products, pos, end - pos);
    line += end - pos;
    if (plus == std::string::npos) break;
    if (line >= kLineBytes) {
      out += "\\n+ ";
      line = 2;
    } else {
      out += " + ";
      line += 3;
    }
    pos = plus + 3;
  }
  return out;
}

// Fails unless every product names existing columns, also those left out of a label.
void check_products(const AlgebraicCircuit& circuit) {
  for (const Minterm& product : circuit.minterms)
    for (std::size_t column : product) check_index(column, circuit.columns.size());
}

template <Semiring S>
std::string node_label(const ReactiveCircuit<S>& circuit, std::uint32_t node,
                       const std::vector<std::string>& node_targets) {
  const AlgebraicCircuit& formula = circuit.structure.node(node);
  check_products(formula);
  auto named = [&](const Column& column) -> std::string {
    if (!column.is_leaf()) return memory_label(column);
    if (column.index < circuit.leafs.size() && !circuit.leafs[column.index].name.empty())
      return circuit.leafs[column.index].name;
    return "L" + std::to_string(column.index);
  };
  const std::size_t products = formula.minterms.size();
  auto product = [&](std::size_t i) { return product_text(formula, formula.minterms[i], named); };
  auto target = [&](std::size_t i) -> const std::string& { return node_targets[i]; };
  constexpr std::string_view kLineBreak = "\\n";

  Joined products_text = join_within(products, product, kProducts, kProductBytes);
  products_text.text = wrapped(std::move(products_text.text));
  if (node_targets.empty()) return std::move(products_text.text);
  Joined targets_text = join_within(node_targets.size(), target, kTargets, kMaxLabelBytes);
  if (products_text.complete && targets_text.complete &&
      targets_text.text.size() + kLineBreak.size() + products_text.text.size() <= kMaxLabelBytes)
    return targets_text.text + std::string(kLineBreak) + products_text.text;

  // Too long: the targets keep their place unless not even the products' marker would fit
  // after them; the products take the rest.
  const std::size_t least_products = products == 0 ? 0 : more_marker(products, kProducts).size();
  std::string label =
      join_within(node_targets.size(), target, kTargets, kProductBytes - kLineBreak.size() - least_products).text;
  label += kLineBreak;
  label += wrapped(join_within(products, product, kProducts, kProductBytes - label.size()).text);
  return label;
}

// The label text of an edge's memory: the plain value of its first slot, or "-" in a
// circuit of value_size 0, whose values have no slot.
template <Semiring S>
std::string plain_value_text(const ValuePtr& value) {
  if (!value) fail("ReactiveCircuit edge without a value cannot be rendered");
  if (value->empty()) return "-";
  const double first = value->front();
  if constexpr (S::stores_logarithms) return two_decimals(std::exp(first));  // logarithms: shown exponentiated
  return two_decimals(first);
}

// ------------------------------------------------------------------------- rendering steps

// A tool's standard error as part of a message: surrounding white space trimmed, and a
// flood of diagnostics cut (at a character boundary) to its beginning.
std::string tool_message(std::string_view err) {
  constexpr std::size_t kMaxBytes = 4000;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = err.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  err = err.substr(first, err.find_last_not_of(kSpace) - first + 1);
  if (err.size() <= kMaxBytes) return std::string(err);
  std::size_t end = kMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(err[end]) & 0xC0) == 0x80) --end;  // continuation byte
  return std::string(err.substr(0, end)) + " \u2026";
}

// "<tool> failed (<how it ended>)", then ": " and its message when it printed one.
std::string tool_failure(const std::string& tool, const ProcessOutput& output) {
  std::string text = tool + " failed (";
  if (output.signal != 0)
    text += "killed by signal " + std::to_string(output.signal);
  else
    text += "exit status " + std::to_string(output.exit_code);
  if (output.signal == 0 && output.exit_code == 0) text += ", no output";
  text += ")";
  const std::string message = tool_message(output.err);
  if (!message.empty()) text += ": " + message;
  return text;
}

Status write_dot_file(const std::string& path, const std::string& text) { return write_file(path, text, false); }

Status replace_with_output(const std::string& tool, const std::string& option, const std::string& path) {
  FENLO_ASSIGN_OR_RETURN(const std::string output, run_graphviz(tool, {option, path_argument(path)}));
  return write_file(path, output, true);
}

}  // namespace

Result<std::string> run_graphviz(const std::string& tool, const std::vector<std::string>& arguments) {
  Result<ProcessOutput> ran = run_process(tool, arguments);
  if (!ran) return Error{ErrorKind::OS, std::string(kGraphvizFailureMessage) + " " + ran.error().message};
  ProcessOutput& output = ran.value();
  if (output.signal == 0 && output.exit_code == 0 && !output.out.empty()) return std::move(output.out);
  return Error{ErrorKind::OS, tool_failure(tool, output)};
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
            plain_value_text<S>(circuit.structure.edge(edge)) + "\" decorate=\"true\"];\n";
  }
  text += "}\n";
  return text;
}

std::string to_dot_text(const AlgebraicCircuit& circuit) {
  check_products(circuit);
  auto row = [&](std::size_t i) { return product_text(circuit, circuit.minterms[i], index_label); };
  constexpr std::size_t kBraces = 2;
  const std::string rows = join_within(circuit.minterms.size(), row, kRows, kMaxLabelBytes - kBraces).text;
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
  FENLO_ASSIGN_OR_RETURN(const std::string svg, run_graphviz("dot", {"-Tsvg", path_argument(dot_path)}));
  return write_file(path, svg, true);
}

template <Semiring S>
Result<std::string> to_svg_text(const ReactiveCircuit<S>& circuit) {
  FENLO_ASSIGN_OR_RETURN(const TemporaryFile dot, TemporaryFile::create(to_dot_text(circuit), ".dot"));
  return run_graphviz("dot", {"-Tsvg", dot.path()});
}

template <Semiring S>
Result<std::optional<std::string>> notebook_svg(const ReactiveCircuit<S>& circuit) {
  if (circuit.structure.node_count() > kLargestDrawnCircuit) return std::optional<std::string>();
  FENLO_ASSIGN_OR_RETURN(std::string svg, to_svg_text(circuit));
  return std::optional<std::string>(std::move(svg));
}

template <Semiring S>
Status to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path) {
  {
    FENLO_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
    FENLO_RETURN_IF_ERROR(file.write(to_dot_text(circuit)));
    for (std::uint32_t node : circuit.structure.node_indices())
      FENLO_RETURN_IF_ERROR(file.write(to_dot_text(circuit.structure.node(node))));
    FENLO_RETURN_IF_ERROR(file.sync());
    FENLO_RETURN_IF_ERROR(file.close());
  }
  FENLO_RETURN_IF_ERROR(replace_with_output("gvpack", "-u", path));
  return replace_with_output("dot", "-Tsvg", path);
}

#define FENLO_DEFINE_RENDERING(S)                                                   \
  template std::string to_dot_text<S>(const ReactiveCircuit<S>&);                   \
  template Status to_dot<S>(const ReactiveCircuit<S>&, const std::string&);         \
  template Status to_svg<S>(const ReactiveCircuit<S>&, const std::string&, bool);   \
  template Result<std::string> to_svg_text<S>(const ReactiveCircuit<S>&);           \
  template Result<std::optional<std::string>> notebook_svg<S>(const ReactiveCircuit<S>&); \
  template Status to_combined_svg<S>(const ReactiveCircuit<S>&, const std::string&);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_RENDERING)
#undef FENLO_DEFINE_RENDERING

}  // namespace fenlo
