#include "circuit/semiring.hpp"

namespace fenlo::semiring_detail {

void broadcast_failure(std::size_t column, std::size_t value_size) {
  fail("broadcast failure: a column of length " + std::to_string(column) +
       " cannot be broadcast to value_size " + std::to_string(value_size));
}

void length_mismatch(std::size_t column, std::size_t value_size) {
  fail("length mismatch: a column of length " + std::to_string(column) +
       " in a circuit of value_size " + std::to_string(value_size));
}

}  // namespace fenlo::semiring_detail

namespace fenlo {

Result<SemiringTag> semiring_from_name(const std::optional<std::string>& name) {
  if (!name) return SemiringTag::LogProb;
  std::string lowered = *name;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  static const std::pair<const char*, SemiringTag> kNames[] = {
      {"logprob", SemiringTag::LogProb},
      {"log_prob", SemiringTag::LogProb},
      {"maxproduct", SemiringTag::MaxProduct},
      {"max_product", SemiringTag::MaxProduct},
      {"fuzzy", SemiringTag::Fuzzy},
      {"boolean", SemiringTag::Boolean},
      {"probgradient", SemiringTag::ProbGradient},
      {"prob_gradient", SemiringTag::ProbGradient},
      {"criticalexplanation", SemiringTag::CriticalExplanation},
      {"critical_explanation", SemiringTag::CriticalExplanation},
  };
  for (const auto& [accepted, tag] : kNames)
    if (lowered == accepted) return tag;
  return Error{ErrorKind::Runtime,
               "Unknown semiring '" + lowered +
                   "'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation"};
}

}  // namespace fenlo
