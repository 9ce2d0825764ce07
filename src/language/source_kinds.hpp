// The kinds of source a model declares, as the compiler knows them: the name the model
// writes and the leaves a source of the kind gets.
//
// The parser and the diagnostics read the names; the translation to ASP and the leaf table
// read `leaves`. The runtime keeps the rest of a kind in tables of its own, keyed by
// DataType and checked to have a row for every kind: the writer that feeds a source's
// leaves (channels/source_writers.hpp) and the MQTT payload it is decoded from
// (mqtt/payload.hpp). A kind that reuses leaves, a writer and a payload form is one row
// in each (and its name in the source pattern of matching.cpp, which a static_assert there
// checks against this table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fenlo {

// The kind of value a source delivers. A parsed Source never carries Categorical:
// categorical sources are separate statements.
enum class DataType : std::uint8_t {
  Probability = 0,
  Density = 1,
  Number = 2,
  Boolean = 3,
  Categorical = 4,
};
inline constexpr std::size_t kDataTypes = 5;

// The leaves of one source, and so the rules its atom gets.
enum class SourceLeaves : std::uint8_t {
  Pair,        // the atom and its complement ("-atom"): a free choice where something reads it
  Intervals,   // one leaf per interval between the thresholds the model compares it with
  Categories,  // one leaf per category of the statement: exactly one holds
};

struct SourceKind {
  DataType kind;
  std::string_view name;
  SourceLeaves leaves;
};

// In the order messages list the kinds.
inline constexpr std::array<SourceKind, 5> kSourceKinds{{
    {DataType::Probability, "Probability", SourceLeaves::Pair},
    {DataType::Boolean, "Boolean", SourceLeaves::Pair},
    {DataType::Number, "Number", SourceLeaves::Intervals},
    {DataType::Density, "Density", SourceLeaves::Intervals},
    {DataType::Categorical, "Categorical", SourceLeaves::Categories},
}};

// The row of `dtype`.
constexpr const SourceKind& source_kind(DataType dtype) {
  for (const SourceKind& row : kSourceKinds)
    if (row.kind == dtype) return row;
  return kSourceKinds.back();  // unreachable: every DataType has a row (checked below)
}

// Whether `rows` (a table keyed by DataType in its member `kind`) has exactly one row for
// each kind: DataType values are 0 to the number of kinds - 1. The runtime's tables of
// kinds are checked with it too.
template <class Row, std::size_t N>
constexpr bool one_row_per_data_type(const std::array<Row, N>& rows) {
  if (N != kDataTypes) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (std::size_t(rows[i].kind) >= kDataTypes) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (rows[i].kind == rows[j].kind) return false;
  }
  return true;
}
static_assert(one_row_per_data_type(kSourceKinds), "one row per DataType in kSourceKinds");

// "Probability", "Density", "Number", "Boolean" or "Categorical"; nothing for other texts.
std::optional<DataType> data_type_from_str(std::string_view text);
std::string_view data_type_name(DataType dtype);

}  // namespace fenlo
