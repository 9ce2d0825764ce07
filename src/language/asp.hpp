// Stable-model enumeration with clingo.
//
// solve() grounds and solves one program text and reads every stable model as one term of a
// Dnf. Each call owns its own clingo control object and releases it before returning, on
// every path; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/dnf.hpp"

namespace fenlo {

struct SolveOptions {
  // More stable models than this are the model-limit error.
  std::optional<std::size_t> max_models;
  // Enumeration ends quietly after this many models (e.g. 1 to read the first model).
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  // The bytes the formula, and a circuit built from it, may take; more is a Memory error.
  std::size_t memory_budget = std::numeric_limits<std::size_t>::max();
  Cancellation* cancellation = nullptr;  // cancelling interrupts clingo: an Interrupted error
  Progress* progress = nullptr;          // counts the models found
};

// The stable models of `program`, in the order clingo yields them. Errors: the model
// limit (Runtime); a program clingo rejects because of its text (Model, located in the
// program); the memory budget (Memory, saying how many models were read); cancellation
// (Interrupted). Any other failed clingo call is an internal failure naming the step.
Result<Dnf> solve(std::string_view program, const SolveOptions& options);
// The bytes `dnf` and a circuit built from it take, as solve() counts them against the
// memory budget.
std::size_t formula_bytes(const Dnf& dnf);
inline Result<Dnf> solve(std::string_view program, std::optional<std::size_t> max_models) {
  return solve(program, SolveOptions{.max_models = max_models});
}

// A ground term as clingo prints it after reading it ("p(01)" gives "p(1)"); nothing when
// clingo cannot read `text` as a ground term (it has variables, or is no term at all).
std::optional<std::string> ground_term_text(std::string_view text);

// The version of the clingo library in use, "major.minor.revision".
std::string clingo_version_text();

}  // namespace fenlo
