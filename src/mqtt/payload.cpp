/*
 * Decodes the JSON text of an MQTT payload into the form a source's writer takes, hands a decoded
 * payload to that writer, and encodes a target's values as JSON text. decode_payload picks the
 * expected form from the shape's kind and tries a fast path for a bare number on Numbers sources.
 * Otherwise it parses with nlohmann::json and dispatches to numbers, density or categorical, each
 * of which returns a Value error naming the offending part. post_payload visits the writer variant
 * with Post, which fails when the payload was decoded for another kind. target_payload stands
 * apart from the other two.
 */
#include "mqtt/payload.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace fenlo {
namespace {

using Json = nlohmann::json;

// Every decoding failure in this file is a Value error that carries only the message.
Error bad(std::string message) { return Error{ErrorKind::Value, std::move(message)}; }

// "a string", "an object": what a JSON value is, for messages.
std::string what_is(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    // A boolean is named by its value, so a message reads "got true" rather than naming a type.
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    // Integer, unsigned and floating kinds all land here.
    default: return "a number";
  }
}

// Always finite: JSON has no NaN, and the parser refuses a literal too large for a double.
Result<double> number(const Json& value, const std::string& where) {
  if (!value.is_number()) return bad(where + " must be a number, got " + what_is(value));
  // Integers convert too, so 3 and 3.0 give the same double.
  return value.get<double>();
}

// A number (one slot) or a non-empty array of numbers (one per slot).
Result<Vector> numbers(const Json& value, const std::string& where) {
  // A bare number becomes a one-slot vector: 0.4 gives {0.4}.
  if (value.is_number()) {
    FENLO_ASSIGN_OR_RETURN(const double x, number(value, where));
    return Vector{x};
  }
  if (!value.is_array()) return bad(where + " must be a number or an array of numbers, got " + what_is(value));
  // Refusing the empty array means every vector returned from here has at least one element.
  if (value.empty()) return bad(where + " is an empty array");
  Vector out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Each element's path carries its index, so a nested error reads like "params[1][2] must be a
    // number, got a string".
    FENLO_ASSIGN_OR_RETURN(const double x, number(value[i], where + "[" + std::to_string(i) + "]"));
    out.push_back(x);
  }
  return out;
}

Result<DecodedPayload> density(const Json& value) {
  if (!value.is_object())
    return bad("a Density source takes {\"dist\": ..., \"params\": [...]}, got " + what_is(value));
  // Keys are checked first, so a misspelt key is reported as unexpected rather than as a missing
  // "dist" or "params".
  for (const auto& [key, member] : value.items()) {
    (void)member;
    if (key != "dist" && key != "params") return bad("unexpected key \"" + key + "\" in a density");
  }
  const auto dist = value.find("dist");
  if (dist == value.end() || !dist->is_string()) return bad("a density needs \"dist\", the distribution's name");
  const auto params = value.find("params");
  if (params == value.end() || !params->is_array())
    return bad("a density needs \"params\", an array of parameters");
  // The distribution name is taken as given; nothing here checks it against known distributions.
  DensityPayload out{dist->get<std::string>(), {}};
  // An empty "params" array passes and gives no parameters; otherwise each entry, a number or an
  // array, becomes one shared parameter in order.
  for (std::size_t i = 0; i < params->size(); ++i) {
    FENLO_ASSIGN_OR_RETURN(Vector parameter, numbers((*params)[i], "params[" + std::to_string(i) + "]"));
    out.params.push_back(share(std::move(parameter)));
  }
  return DecodedPayload{std::move(out)};
}

Result<DecodedPayload> categorical(const Json& value, const std::vector<std::string>& categories) {
  if (!value.is_object())
    return bad("a Categorical source takes an object of category probabilities, got " + what_is(value));
  // Refusing an empty object also guarantees that block is set before the fill below dereferences
  // it.
  if (value.empty()) return bad("no category given");
  std::vector<std::optional<Vector>> given(categories.size());
  std::optional<std::size_t> block;
  for (const auto& [key, member] : value.items()) {
    // Linear search over the declared categories; if a name is declared twice, the first match
    // wins, and an unknown key is refused rather than skipped.
    std::size_t index = 0;
    while (index < categories.size() && categories[index] != key) ++index;
    if (index == categories.size()) return bad("unknown category \"" + key + "\"");
    Result<Vector> probabilities = numbers(member, "\"" + key + "\"");
    if (!probabilities) return probabilities.error();
    // Every category given must have the same slot count as the first one seen, so {"dry": 0.7,
    // "wet": [0.2, 0.3]} is refused (1 and 2).
    if (block && *block != probabilities.value().size())
      return bad("the categories give different numbers of slots (" + std::to_string(*block) + " and " +
                 std::to_string(probabilities.value().size()) + ")");
    block = probabilities.value().size();
    // Stored by declaration index, so the output follows declaration order and ignores key order
    // in the JSON object.
    given[index] = std::move(probabilities).value();
  }
  CategoricalPayload out;
  out.blocks.reserve(categories.size() * *block);
  // Example: with categories dry, wet, ice and {"wet": [0.2, 0.3], "dry": [0.7, 0.6]}, block is 2
  // and blocks becomes [0.7, 0.6, 0.2, 0.3, 0, 0].
  for (const std::optional<Vector>& probabilities : given) {
    if (probabilities)
      out.blocks.insert(out.blocks.end(), probabilities->begin(), probabilities->end());
    else
      out.blocks.insert(out.blocks.end(), *block, 0.0);
  }
  return DecodedPayload{std::move(out)};
}

// A payload that is one JSON number and nothing else (the common case of a sensor),
// read without building a JSON value; nothing for anything else, which the parser then
// reads or refuses. The grammar is JSON's: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// so from_chars never sees what JSON refuses (".5", "1.", "+1", "inf").
std::optional<double> plain_number(std::string_view text) {
  // Only JSON's four whitespace characters are trimmed, the same ones the parser skips around a
  // value.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  // The minus sign is optional; a leading plus is not consumed, so "+1" fails the digit check and
  // gets nullopt.
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t first = i;
  const std::size_t whole = digits();
  // No integer digits, or a leading zero followed by more digits ("01", "-00"), gives nullopt.
  if (whole == 0 || (whole > 1 && text[first] == '0')) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A dot must be followed by at least one digit, so "1." is refused.
    if (digits() == 0) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs digits after its optional sign, so "1e" and "1e+" are refused.
    if (digits() == 0) return std::nullopt;
  }
  double x = 0.0;
  // Example: "  -0.5e3\n" trims to "-0.5e3"; the walk ends at i = 6, which equals the size, and
  // from_chars yields -500.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), x);
  // Trailing text such as "1x" or "1 2" leaves i short of the end, and a value outside double
  // range sets an error; both fall back to the JSON parser.
  if (i != text.size() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return x;
}

}  // namespace

Result<DecodedPayload> decode_payload(std::string_view text, const PayloadShape& shape) {
  // The form comes from the kind's row in the payload table.
  const SourcePayload form = source_payload(shape.kind);
  if (form == SourcePayload::Numbers) {
    // The fast path is only for Numbers sources; a bare number sent to any other form goes through
    // the parser and is refused by that form's check.
    if (std::optional<double> x = plain_number(text)) return DecodedPayload{NumbersPayload{Vector{*x}}};
  }
  Json value;
  try {
    // The whole text must be a single JSON value; anything after it is a parse error.
    value = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& error) {
    // error.byte is the parser's position within the text, so the message points at where reading
    // stopped.
    return bad("not JSON (at byte " + std::to_string(error.byte) + ")");
  } catch (const Json::out_of_range&) {
    return bad("a number is out of range");
  }
  switch (form) {
    case SourcePayload::Numbers: {
      FENLO_ASSIGN_OR_RETURN(Vector values,
                             numbers(value, std::string("a ") + std::string(data_type_name(shape.kind)) + " source's value"));
      return DecodedPayload{NumbersPayload{std::move(values)}};
    }
    case SourcePayload::Truth:
      if (!value.is_boolean())
        return bad("a " + std::string(data_type_name(shape.kind)) + " source takes true or false, got " + what_is(value));
      // Only the literals true and false are taken; 1 or "true" is refused.
      return DecodedPayload{TruthPayload{value.get<bool>()}};
    case SourcePayload::Density:
      return density(value);
    case SourcePayload::Categories:
      // shape.categories supplies the declaration order that fixes the block layout.
      return categorical(value, shape.categories);
  }
  // Reached only when form holds a value outside the enumerators.
  fail("unknown source kind");
}

namespace {

// Hands each writer the payload of its own kind.
struct Post {
  // A reference, so a Post is only valid while the payload it was built from lives; post_payload
  // uses it within one visit.
  const DecodedPayload& payload;
  std::optional<double> timestamp;

  template <class P>
  const P& as() const {
    // get_if rather than get, so a mismatch reaches fail with a message instead of throwing
    // bad_variant_access.
    if (const P* p = std::get_if<P>(&payload)) return *p;
    fail("a payload decoded for another kind of source");
  }
  // The probability writer takes its values as a shared value; the number writer takes the vector
  // itself.
  Status operator()(const ProbabilityWriter& w) const { return w.write(share(as<NumbersPayload>().values), timestamp); }
  Status operator()(const IpcNumberIntervalWriter& w) const { return w.write(as<NumbersPayload>().values, timestamp); }
  Status operator()(const BooleanWriter& w) const { return w.write(as<TruthPayload>().value, timestamp); }
  Status operator()(const IpcDensityIntervalWriter& w) const {
    const DensityPayload& density = as<DensityPayload>();
    return w.write(density.distribution, density.params, timestamp);
  }
  Status operator()(const CategoricalWriter& w) const {
    return w.write(share(as<CategoricalPayload>().blocks), timestamp);
  }
};

}  // namespace

Status post_payload(const TypedWriter& writer, const DecodedPayload& payload, std::optional<double> timestamp) {
  // The writer's own Status is returned unchanged, so its errors reach the caller as the writer
  // reported them.
  return std::visit(Post{payload, timestamp}, writer);
}

std::string target_payload(View value, double timestamp) {
  // Ordered, so that "value" comes first as documented.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  // NaN and the infinities become null because JSON has no literal for them: [0.45, NaN] gives
  // [0.45,null].
  for (double x : value) values.push_back(std::isfinite(x) ? nlohmann::ordered_json(x) : nullptr);
  out["value"] = std::move(values);
  // A non-finite timestamp likewise becomes null.
  out["timestamp"] = std::isfinite(timestamp) ? nlohmann::ordered_json(timestamp) : nullptr;
  // Compact output with no spaces: value [0.45] at 1.5 gives {"value":[0.45],"timestamp":1.5}.
  return out.dump();
}

}  // namespace fenlo
