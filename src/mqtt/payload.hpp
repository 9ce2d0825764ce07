// MQTT payloads: the JSON texts sensors publish, decoded into what a source's writer takes,
// and the JSON text a target is published as.
//
// What a payload may hold follows the kind of the source its topic feeds (its row in
// kSourcePayloads):
//   Probability, Number   a JSON number or a non-empty array of numbers (one per slot)
//   Boolean               true or false
//   Density               {"dist": "normal", "params": [[means], [stds]]}; a parameter may
//                         be a single number (one slot)
//   Categorical           {"dry": 0.7, "wet": 0.2}: probabilities keyed by category name,
//                         each a number or an array (one per slot); categories left out
//                         are 0
// decode_payload() is a pure function; post_payload() hands a decoded payload to the
// source's writer, which builds exactly the message a Python write builds (threshold
// fan-out, density blocks, categorical blocks) and posts it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/ipc.hpp"
#include "common/error.hpp"
#include "common/value.hpp"
#include "language/source_kinds.hpp"

namespace fenlo {

// What an MQTT payload for a source of a kind holds.
enum class SourcePayload : std::uint8_t {
  Numbers,     // a JSON number or a non-empty array of numbers (one per slot)
  Truth,       // true or false
  Density,     // {"dist": ..., "params": ...}
  Categories,  // probabilities keyed by category name
};

struct SourcePayloadForm {
  DataType kind;
  SourcePayload payload;
};

inline constexpr std::array<SourcePayloadForm, kDataTypes> kSourcePayloads{{
    {DataType::Probability, SourcePayload::Numbers},
    {DataType::Boolean, SourcePayload::Truth},
    {DataType::Number, SourcePayload::Numbers},
    {DataType::Density, SourcePayload::Density},
    {DataType::Categorical, SourcePayload::Categories},
}};
static_assert(one_row_per_data_type(kSourcePayloads), "one row per DataType in kSourcePayloads");

// The payload form of `dtype`.
constexpr SourcePayload source_payload(DataType dtype) {
  for (const SourcePayloadForm& row : kSourcePayloads)
    if (row.kind == dtype) return row.payload;
  return kSourcePayloads.back().payload;  // unreachable: every DataType has a row (checked above)
}

// What a topic's payload must hold: the source's kind, and a categorical source's
// categories in declaration order.
struct PayloadShape {
  DataType kind = DataType::Probability;
  std::vector<std::string> categories;
};

struct NumbersPayload {  // Probability, Number
  Vector values;
};
struct TruthPayload {  // Boolean
  bool value = false;
};
struct DensityPayload {
  std::string distribution;
  std::vector<ValuePtr> params;
};
struct CategoricalPayload {  // one block per category, in declaration order
  Vector blocks;
};
using DecodedPayload = std::variant<NumbersPayload, TruthPayload, DensityPayload, CategoricalPayload>;

// Value error, saying what is wrong, for a text that is not JSON or not of the shape's form.
Result<DecodedPayload> decode_payload(std::string_view text, const PayloadShape& shape);

// Writes `payload` with `writer` (made for the same source as the shape it was decoded
// with), stamped with `timestamp` or the current time. The writer's errors (a length the
// circuit does not take, a NaN reading, an unknown distribution) are returned and nothing
// is posted.
Status post_payload(const TypedWriter& writer, const DecodedPayload& payload, std::optional<double> timestamp);

// {"value": [0.45], "timestamp": 1700000000.25}; a NaN entry becomes null.
std::string target_payload(View value, double timestamp);

}  // namespace fenlo
