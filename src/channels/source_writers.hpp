// The writer of each kind of source: one row per DataType (checked against the language's
// table of kinds, language/source_kinds.hpp), building the writer that feeds a source's
// leaves through its channel.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "channels/ipc.hpp"
#include "language/source_kinds.hpp"

namespace fenlo {

struct SourceWriter {
  DataType kind;
  // The writer of a source of the kind posting through `writer`, with the sorted
  // thresholds of its comparisons (Intervals kinds). Null for Categorical, whose writer
  // depends on its categories and the circuit's value size (CategoricalWriter).
  TypedWriter (*make)(const IpcWriter& writer, std::vector<double> thresholds);
};

inline constexpr std::array<SourceWriter, kDataTypes> kSourceWriters{{
    {DataType::Probability, [](const IpcWriter& w, std::vector<double>) { return TypedWriter{ProbabilityWriter{w}}; }},
    {DataType::Boolean, [](const IpcWriter& w, std::vector<double>) { return TypedWriter{BooleanWriter{w}}; }},
    {DataType::Number,
     [](const IpcWriter& w, std::vector<double> thresholds) {
       IpcNumberIntervalWriter number(w.sender, std::move(thresholds));
       number.writer = w;
       return TypedWriter{std::move(number)};
     }},
    {DataType::Density,
     [](const IpcWriter& w, std::vector<double> thresholds) {
       IpcDensityIntervalWriter density(w.sender, std::move(thresholds));
       density.writer = w;
       return TypedWriter{std::move(density)};
     }},
    {DataType::Categorical, nullptr},
}};
static_assert(one_row_per_data_type(kSourceWriters), "one row per DataType in kSourceWriters");

// The row of `dtype`.
constexpr const SourceWriter& source_writer(DataType dtype) {
  for (const SourceWriter& row : kSourceWriters)
    if (row.kind == dtype) return row;
  return kSourceWriters.back();  // unreachable: every DataType has a row (checked above)
}

}  // namespace fenlo
