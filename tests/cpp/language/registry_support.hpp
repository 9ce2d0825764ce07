// A parsed model with its comparison registry filled, as the compiler fills it
// (register_comparisons), for tests of the translation to ASP.
#pragma once

#include <string_view>

#include "language/compile.hpp"
#include "language/fenlo.hpp"

namespace fenlo::testing {

inline void fill_comparison_registry(Fenlo& model) { register_comparisons(model); }

// A parsed model with its registry filled.
inline Fenlo wired_model(std::string_view text) {
  Fenlo model = Fenlo::from_str(text);
  register_comparisons(model);
  return model;
}

}  // namespace fenlo::testing
