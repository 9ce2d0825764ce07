// The umbrella model: sources of three kinds, two weighted rules for one head, comparisons
// and a negated body literal, one target. Its program has 11 stable models.
#pragma once

#include <string_view>

namespace fenlo::testing {

inline constexpr std::string_view kUmbrellaModel = R"(
rain <- source("/weather/rain", Probability).
temp <- source("/weather/temp", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.3) if cloudy and temp < 10.
cold if temp < 10.
warm if temp > 20.
umbrella if wet and not warm.
umbrella -> target("/advice/umbrella").
)";

}  // namespace fenlo::testing
