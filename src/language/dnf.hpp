// A formula in disjunctive normal form read from the stable models of a program.
//
// Each term is one stable model: the positive literals (atom texts) of the atoms true in it,
// then the negative literals ("-" + atom text) of the atoms of the program's atom base that
// are false in it. No terms means the program has no stable model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenlo {

struct Dnf {
  std::vector<std::vector<std::string>> terms;

  // Removes every literal of `atom`, in either polarity, from every term; terms are kept
  // even when they become empty.
  void remove(std::string_view atom);
  bool operator==(const Dnf&) const = default;
};

}  // namespace fenlo
