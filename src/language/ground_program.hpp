// A program as clingo grounds it: its rules over numbered atoms and the symbols shown for
// them, read through clingo's ground-program observer without solving.
//
// Atoms are clingo's program atoms (1, 2, ...); a literal is an atom or its negation
// (-atom, "not atom"). Shown atoms carry their symbols; atom 0 stands for a fact: a symbol
// shown with atom 0 holds in every stable model. Atoms that clingo introduces itself (for
// cardinality constraints, for example) are not shown.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/dnf.hpp"

namespace fenlo {

using GroundAtom = std::uint32_t;
using GroundLiteral = std::int32_t;

struct GroundRule {
  bool choice = false;            // a choice over the head atoms, else a disjunction
  std::vector<GroundAtom> head;   // an empty non-choice head is an integrity constraint
  std::vector<GroundLiteral> body;
};

struct WeightedLiteral {
  GroundLiteral literal = 0;
  std::int32_t weight = 0;
};

// A rule whose body holds when the weights of its true literals add up to `lower` or more.
struct GroundWeightRule {
  bool choice = false;
  std::vector<GroundAtom> head;
  std::int64_t lower = 0;
  std::vector<WeightedLiteral> body;
};

struct ShownAtom {
  DnfAtom symbol;
  GroundAtom atom = 0;  // 0: a fact
};

struct GroundProgram {
  std::vector<GroundRule> rules;
  std::vector<GroundWeightRule> weight_rules;
  std::vector<ShownAtom> shown;
  GroundAtom atom_count = 1;  // every atom of the rules is below it
  // What the observer saw that rules, weight rules and shown atoms cannot say (minimize
  // statements, external atoms, theory atoms, ...), one text each.
  std::vector<std::string> unsupported;
};

// Grounds `program`. Errors: a program clingo rejects because of its text (Model, located
// in the program); cancellation (Interrupted), polled at every ground rule. `progress`, when
// given, goes on to the step "ground rules" and counts them.
Result<GroundProgram> ground_program(std::string_view program, Cancellation* cancellation,
                                     Progress* progress = nullptr);

}  // namespace fenlo
