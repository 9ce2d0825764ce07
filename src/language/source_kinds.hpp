// The kinds of source a model declares, as one table that every layer reads: the name the
// model writes, the leaves a source of the kind gets, the writer that feeds them and the
// payload the MQTT bridge decodes for it.
//
// The parser and the diagnostics read the names; the translation to ASP, the wiring of the
// leaves and the source gradients read `leaves`; `make_writer` builds a source's writer
// with `writer`; the MQTT bridge decodes by `payload`. A kind that reuses leaves, a writer
// and a payload form is one row here (and its name in the source pattern of matching.cpp,
// which a static_assert there checks against this table).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/ipc.hpp"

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

// The leaves of one source, and so the rules its atom gets.
enum class SourceLeaves : std::uint8_t {
  Pair,        // the atom and its complement ("-atom"): a free choice where something reads it
  Intervals,   // one leaf per interval between the thresholds the model compares it with
  Categories,  // one leaf per category of the statement: exactly one holds
};

// What an MQTT payload for a source of the kind holds.
enum class SourcePayload : std::uint8_t {
  Numbers,     // a JSON number or a non-empty array of numbers (one per slot)
  Truth,       // true or false
  Density,     // {"dist": ..., "params": ...}
  Categories,  // probabilities keyed by category name
};

struct SourceKind {
  DataType kind;
  std::string_view name;
  SourceLeaves leaves;
  SourcePayload payload;
  // The writer of a source of the kind posting through `writer`, with the sorted
  // thresholds of its comparisons (Intervals kinds). Null for Categorical, whose writer
  // depends on its categories and the circuit (CompiledFenlo::make_categorical_writer).
  TypedWriter (*writer)(const IpcWriter& writer, std::vector<double> thresholds);
};

// In the order messages list the kinds.
inline constexpr std::array<SourceKind, 5> kSourceKinds{{
    {DataType::Probability, "Probability", SourceLeaves::Pair, SourcePayload::Numbers,
     [](const IpcWriter& w, std::vector<double>) { return TypedWriter{ProbabilityWriter{w}}; }},
    {DataType::Boolean, "Boolean", SourceLeaves::Pair, SourcePayload::Truth,
     [](const IpcWriter& w, std::vector<double>) { return TypedWriter{BooleanWriter{w}}; }},
    {DataType::Number, "Number", SourceLeaves::Intervals, SourcePayload::Numbers,
     [](const IpcWriter& w, std::vector<double> thresholds) {
       IpcNumberIntervalWriter number(w.sender, std::move(thresholds));
       number.writer = w;
       return TypedWriter{std::move(number)};
     }},
    {DataType::Density, "Density", SourceLeaves::Intervals, SourcePayload::Density,
     [](const IpcWriter& w, std::vector<double> thresholds) {
       IpcDensityIntervalWriter density(w.sender, std::move(thresholds));
       density.writer = w;
       return TypedWriter{std::move(density)};
     }},
    {DataType::Categorical, "Categorical", SourceLeaves::Categories, SourcePayload::Categories, nullptr},
}};

// The row of `dtype`.
constexpr const SourceKind& source_kind(DataType dtype) {
  for (const SourceKind& row : kSourceKinds)
    if (row.kind == dtype) return row;
  return kSourceKinds.back();  // unreachable: every DataType has a row (checked below)
}

// DataType values are 0 to the number of kinds - 1, each in one row.
constexpr bool every_data_type_has_one_row() {
  for (std::size_t i = 0; i < kSourceKinds.size(); ++i) {
    if (std::size_t(kSourceKinds[i].kind) >= kSourceKinds.size()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kSourceKinds[i].kind == kSourceKinds[j].kind) return false;
  }
  return true;
}
static_assert(every_data_type_has_one_row(), "one row per DataType in kSourceKinds");

// "Probability", "Density", "Number", "Boolean" or "Categorical"; nothing for other texts.
std::optional<DataType> data_type_from_str(std::string_view text);
std::string_view data_type_name(DataType dtype);

}  // namespace fenlo
