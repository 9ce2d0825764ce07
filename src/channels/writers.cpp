/*
 * Turns caller data into signal messages: each typed writer checks its input, builds one flat
 * vector and hands it to IpcWriter::write, which adds the wall-clock time when no timestamp is
 * given and sends it on the channel. The number and density writers expand n slots into k+1 blocks
 * of n entries, one block per interval cut by the k sorted thresholds, so entry i·n+j is the
 * weight of interval i for slot j. The categorical writer takes only payloads whose length is
 * n_categories times one of its block lengths, and each slot it checks must sum to 1.
 */
#include "channels/ipc.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/text.hpp"

namespace fenlo {

Result<double> unix_timestamp() {
  // A clock reading before the epoch is refused. Whole seconds and the sub-second remainder are
  // converted separately and then summed.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error{ErrorKind::Runtime, "Acquiring UNIX timestamp failed!"};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return double(seconds.count()) + double(nanos.count()) / 1e9;
}

Status IpcWriter::write(ValuePtr values, std::optional<double> timestamp) const {
  // With no timestamp given, the current time is used. If the clock fails, that error comes back
  // and nothing is sent.
  if (!timestamp) {
    FENLO_ASSIGN_OR_RETURN(timestamp, unix_timestamp());
  }
  sender.send(SignalMessage{std::move(values), *timestamp});  // nobody reading: dropped
  return Ok{};
}

Status IpcWriter::check_block(std::size_t length) const {
  // blocks.text is the accepted length as it appears in the error message.
  if (blocks.accepts(length)) return Ok{};
  return Error{ErrorKind::Value, "channel \"" + channel + "\" takes " + blocks.text + " per slot block, got " +
                                     std::to_string(length) + (length == 1 ? " value" : " values")};
}

namespace {

bool is_probability(double x) { return x >= 0.0 && x <= 1.0; }

Error not_probability(const std::string& channel, double value, std::string_view argument, std::size_t index) {
  return Error{ErrorKind::Value, "channel \"" + channel + "\" takes probabilities in [0, 1], got " + number_text(value) +
                                     " at " + std::string(argument) + "[" + std::to_string(index) + "]"};
}

}  // namespace

Status IpcWriter::check_probabilities(View values, std::string_view argument) const {
  // Only the first read_of(values.size()) entries are checked, the slots a leaf reads. Entries
  // after them are not checked.
  for (std::size_t i = 0; i < blocks.read_of(values.size()); ++i)
    if (!is_probability(values[i])) return not_probability(channel, values[i], argument, i);
  return Ok{};
}

std::vector<double> normalise_thresholds(std::vector<double> thresholds) {
  // After sorting, a threshold within 1e-12 of the last one kept is dropped. For example, {2, 1,
  // 1+1e-13} becomes {1, 2}.
  if (thresholds.size() >= 2) std::sort(thresholds.begin(), thresholds.end());
  std::vector<double> kept;
  for (double t : thresholds)
    if (kept.empty() || std::fabs(t - kept.back()) >= 1e-12) kept.push_back(t);
  return kept;
}

IpcNumberIntervalWriter::IpcNumberIntervalWriter(SignalSender sender, std::vector<double> thresholds)
    : writer{std::move(sender)}, thresholds(normalise_thresholds(std::move(thresholds))) {}

Result<Vector> IpcNumberIntervalWriter::payload(View values) const {
  const std::size_t n = values.size();
  const std::size_t k = thresholds.size();
  // This is a one-hot layout: slot j sets 1.0 in the block of the first threshold it does not
  // exceed, or in block k if it exceeds them all. With thresholds {1, 3} and values {0.5, 2, 5}
  // (n=3), the ones land at entries 0, 4 and 8. A value equal to a threshold goes to the lower
  // interval.
  Vector out((k + 1) * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isnan(values[j])) {
      return Error{ErrorKind::Value, "value[" + std::to_string(j) +
                                         "] is NaN: a missing reading cannot be placed in a threshold interval"};
    }
    std::size_t i = 0;
    while (i < k && !(values[j] <= thresholds[i])) ++i;
    out[i * n + j] = 1.0;
  }
  return out;
}

Status IpcNumberIntervalWriter::write(View values, std::optional<double> timestamp) const {
  // The block length is checked before any payload is built.
  FENLO_RETURN_IF_ERROR(writer.check_block(values.size()));
  FENLO_ASSIGN_OR_RETURN(Vector built, payload(values));
  return writer.write(share(std::move(built)), timestamp);
}

IpcDensityIntervalWriter::IpcDensityIntervalWriter(SignalSender sender, std::vector<double> thresholds)
    : writer{std::move(sender)}, thresholds(normalise_thresholds(std::move(thresholds))) {}

double approximate_erf(double x) {
  const double a = std::fabs(x);
  // This is a rational-polynomial approximation in s = 1/(1 + 0.3275911·|x|), evaluated for |x|,
  // with the sign of x put back at the end. A NaN input gives NaN.
  const double s = 1.0 / (1.0 + 0.3275911 * a);
  const double poly = ((((1.061405429 * s - 1.453152027) * s + 1.421413741) * s - 0.284496736) * s + 0.254829592) * s;
  const double e = 1.0 - poly * std::exp(-a * a);
  return (x < 0 || std::isnan(x)) ? -e : e;
}

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

enum class Distribution { Normal, LogNormal, Exponential, Uniform };

struct DistributionKind {
  const char* name;
  Distribution distribution;
  // parameters is how many vectors of params the kind reads. parameter_names label those vectors
  // in errors. Exponential's second name is null and is never read, because its count is 1.
  std::size_t parameters;
  const char* too_few;
  const char* parameter_names[2];
};

std::size_t shortest(const std::vector<ValuePtr>& params, std::size_t count) {
  // params must hold at least `count` vectors (with count at least 1). The result is the fewest
  // slots among the first `count` of them.
  std::size_t n = params[0]->size();
  for (std::size_t i = 1; i < count; ++i) n = std::min(n, params[i]->size());
  return n;
}

// The cumulative distribution at t, one entry per slot.
Vector cumulative(Distribution d, const std::vector<ValuePtr>& params, double t) {
  Vector f;
  switch (d) {
    case Distribution::Normal: {
      const std::size_t n = shortest(params, 2);
      for (std::size_t j = 0; j < n; ++j)
        f.push_back(0.5 * (1.0 + approximate_erf((t - (*params[0])[j]) / ((*params[1])[j] * kSqrt2))));
      break;
    }
    case Distribution::LogNormal: {
      // For t at or below 0 the result has params[0]'s length rather than the shortest length.
      // payload trims every threshold's vector to the shortest one.
      if (t <= 0) return Vector(params[0]->size(), 0.0);
      const std::size_t n = shortest(params, 2);
      for (std::size_t j = 0; j < n; ++j)
        f.push_back(0.5 * (1.0 + approximate_erf((std::log(t) - (*params[0])[j]) / ((*params[1])[j] * kSqrt2))));
      break;
    }
    case Distribution::Exponential: {
      if (t <= 0) return Vector(params[0]->size(), 0.0);
      for (double rate : *params[0]) f.push_back(1.0 - std::exp(-rate * t));
      break;
    }
    case Distribution::Uniform: {
      const std::size_t n = shortest(params, 2);
      for (std::size_t j = 0; j < n; ++j) {
        const double low = (*params[0])[j];
        const double high = (*params[1])[j];
        // When low equals high, t is either at or below low (giving 0) or at or above high (giving
        // 1), so the division is never reached with a zero width.
        f.push_back(low >= t ? 0.0 : (t >= high ? 1.0 : (t - low) / (high - low)));
      }
      break;
    }
  }
  return f;
}

// This clamps negative differences between cumulative values to 0. Because NaN > 0 is false, a NaN
// also becomes 0.
double non_negative(double x) { return x > 0.0 ? x : 0.0; }

// Parameters that define no distribution would give interval probabilities that do not sum
// to 1 (NaN blocks become 0): refused for every slot the payload reads.
Status check_parameters(const DistributionKind& kind, const std::vector<ValuePtr>& params,
                        const std::string& channel) {
  const std::string prefix = "channel \"" + channel + "\": the " + kind.name + " distribution takes ";
  auto at = [&](std::size_t p, std::size_t j) {
    return number_text((*params[p])[j]) + " at " + kind.parameter_names[p] + "[" + std::to_string(j) + "]";
  };
  // Only the slots present in every parameter vector are checked, the same ones cumulative fills.
  // The NaN test runs before the per-distribution rules.
  const std::size_t n = shortest(params, kind.parameters);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = 0; p < kind.parameters; ++p)
      if (std::isnan((*params[p])[j])) return Error{ErrorKind::Value, prefix + "numbers, got " + at(p, j)};
    switch (kind.distribution) {
      case Distribution::Normal:
      case Distribution::LogNormal:
        if (!((*params[1])[j] > 0.0))
          return Error{ErrorKind::Value, prefix + "standard deviations above 0, got " + at(1, j)};
        break;
      case Distribution::Exponential:
        if (!((*params[0])[j] > 0.0)) return Error{ErrorKind::Value, prefix + "rates above 0, got " + at(0, j)};
        break;
      case Distribution::Uniform: {
        for (std::size_t p = 0; p < 2; ++p)
          if (!std::isfinite((*params[p])[j])) return Error{ErrorKind::Value, prefix + "finite bounds, got " + at(p, j)};
        if ((*params[0])[j] > (*params[1])[j])
          return Error{ErrorKind::Value, prefix + "lows no greater than highs, got " + at(0, j) + " and " + at(1, j)};
        break;
      }
    }
  }
  return Ok{};
}

}  // namespace

Result<Vector> IpcDensityIntervalWriter::payload(const std::string& distribution,
                                                 const std::vector<ValuePtr>& params) const {
  std::string name = distribution;
  // The name is lower-cased in ASCII, so "Normal" and "NORMAL" both match.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  static const DistributionKind kKinds[] = {
      {"normal", Distribution::Normal, 2, "Normal requires [[means], [stds]]", {"means", "stds"}},
      {"lognormal", Distribution::LogNormal, 2, "LogNormal requires [[log_means], [log_stds]]",
       {"log_means", "log_stds"}},
      {"exponential", Distribution::Exponential, 1, "Exponential requires [[rates]]", {"rates", nullptr}},
      {"uniform", Distribution::Uniform, 2, "Uniform requires [[lows], [highs]]", {"lows", "highs"}},
  };
  const DistributionKind* kind = nullptr;
  for (const DistributionKind& k : kKinds)
    if (name == k.name) kind = &k;
  if (kind == nullptr) {
    return Error{ErrorKind::Value,
                 "Unknown distribution '" + name + "'. Supported: normal, lognormal, exponential, uniform"};
  }
  // The count check comes before check_parameters and cumulative because both index params[0] up
  // to params[parameters-1].
  if (params.size() < kind->parameters) return Error{ErrorKind::Value, kind->too_few};
  FENLO_RETURN_IF_ERROR(check_parameters(*kind, params, writer.channel));

  const std::size_t k = thresholds.size();
  // With no thresholds there is a single interval holding everything, so the payload is the one
  // entry 1.0 whatever the slot count.
  if (k == 0) return Vector{1.0};
  std::vector<Vector> f;
  for (double t : thresholds) f.push_back(cumulative(kind->distribution, params, t));
  // Slots run to the shortest vector, so every block reads only entries that exist.
  std::size_t n = f[0].size();
  for (const Vector& v : f) n = std::min(n, v.size());
  Vector out((k + 1) * n);
  // Worked example with thresholds {0, 1} and one normal slot of mean 0 and standard deviation 1.
  // f[0][0] is about 0.5 and f[1][0] about 0.841. The blocks are then about 0.5, 0.341 and 0.159.
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = non_negative(f[0][j]);
    for (std::size_t i = 1; i < k; ++i) out[i * n + j] = non_negative(f[i][j] - f[i - 1][j]);
    out[k * n + j] = non_negative(1.0 - f[k - 1][j]);
  }
  return out;
}

Status IpcDensityIntervalWriter::write(const std::string& distribution, const std::vector<ValuePtr>& params,
                                       std::optional<double> timestamp) const {
  FENLO_ASSIGN_OR_RETURN(Vector built, payload(distribution, params));
  // The slot count is recovered as the payload length divided by k+1. When k is 0 that is the
  // single entry, so the length checked is 1.
  FENLO_RETURN_IF_ERROR(writer.check_block(built.size() / (thresholds.size() + 1)));
  return writer.write(share(std::move(built)), timestamp);
}

Status BooleanWriter::write(bool value, std::optional<double> timestamp) const {
  // A boolean is sent as a one-entry vector, 1.0 for true and 0.0 for false, with no block check.
  return writer.write(share(Vector{value ? 1.0 : 0.0}), timestamp);
}

Status CategoricalWriter::check_distributions(View probabilities, std::size_t block) const {
  // Slot j of category c is entry c·block + j; a leaf reads the first read_of(block) slots.
  const std::size_t slots = writer.blocks.read_of(block);
  for (std::size_t j = 0; j < slots; ++j) {
    double sum = 0.0;
    for (std::size_t c = 0; c < n_categories; ++c) {
      const double p = probabilities[c * block + j];
      if (!is_probability(p)) return not_probability(writer.channel, p, "probabilities", c * block + j);
      sum += p;
    }
    // With zero categories there is nothing to sum, so no slot is refused. Otherwise the sum may
    // differ from 1 by at most 1e-9.
    if (n_categories > 0 && !(std::fabs(sum - 1.0) <= 1e-9)) {
      return Error{ErrorKind::Value, "channel \"" + writer.channel + "\" takes one distribution per slot: the " +
                                         std::to_string(n_categories) + " categories of slot " + std::to_string(j) +
                                         " sum to " + number_text(sum) + ", not 1"};
    }
  }
  return Ok{};
}

Status CategoricalWriter::write(ValuePtr probabilities, std::optional<double> timestamp) const {
  // The payload is checked against the first block length whose n_categories multiple equals its
  // size, and sent if it passes.
  for (std::size_t block : block_lengths) {
    if (probabilities->size() != n_categories * block) continue;
    FENLO_RETURN_IF_ERROR(check_distributions(*probabilities, block));
    return writer.write(std::move(probabilities), timestamp);
  }
  std::string accepted;
  // The error lists every accepted length. With 3 categories and block lengths {1, 4}, the message
  // reads "expected 3 or 12 values".
  for (std::size_t block : block_lengths) {
    if (!accepted.empty()) accepted += " or ";
    accepted += std::to_string(n_categories * block);
  }
  return Error{ErrorKind::Value, "channel \"" + writer.channel + "\" expected " + accepted + " values (" + std::to_string(n_categories) +
                                     " categories), got " + std::to_string(probabilities->size())};
}

}  // namespace fenlo
