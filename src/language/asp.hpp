// Stable-model enumeration with clingo.
//
// solve() grounds and solves one program text and reads every stable model as one term of a
// Dnf. Each call owns its own clingo control object and releases it before returning, on
// every path; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "language/dnf.hpp"

namespace fenlo {

// All stable models of `program`, in the order clingo yields them. Returns the model-limit
// error when there are more than `max_models` of them. A program clingo rejects, or any
// other failed clingo call, is an internal failure whose message names the failed step.
Result<Dnf> solve(std::string_view program, std::optional<std::size_t> max_models);

// The version of the clingo library in use, "major.minor.revision".
std::string clingo_version_text();

}  // namespace fenlo
