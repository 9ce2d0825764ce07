// A formula in disjunctive normal form read from the stable models of a program.
//
// Each term is one stable model: the positive literals of the atoms true in it (in the
// order clingo reports them), then the negative literals of the atoms of the program's
// atom base that are false in it. No terms means the program has no stable model.
//
// Atoms are stored once, with the predicate and argument texts clingo knows them by, and
// terms refer to them by literal number, so a formula over many models stays compact and
// nothing has to parse literal texts again. A literal's text is the atom's text for a true
// atom and "-" + the atom's text for a false one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenlo {

// One atom as clingo prints it: "room(kitchen)" has predicate "room" and the argument
// "kitchen"; a classically negated atom "-a" has the predicate "-a".
struct DnfAtom {
  std::string text;
  std::string predicate;
  std::vector<std::string> args;  // each as clingo prints it
  bool has_args = false;          // "p()" cannot occur; "p" has no argument list

  bool operator==(const DnfAtom&) const = default;
};

// Literal number 2·i stands for atom i being true, 2·i + 1 for atom i being false.
using DnfLiteral = std::uint32_t;
inline constexpr DnfLiteral positive_literal(std::uint32_t atom) { return 2 * atom; }
inline constexpr DnfLiteral negative_literal(std::uint32_t atom) { return 2 * atom + 1; }
inline constexpr std::uint32_t atom_of(DnfLiteral literal) { return literal / 2; }
inline constexpr bool is_positive(DnfLiteral literal) { return literal % 2 == 0; }

struct Dnf {
  std::vector<DnfAtom> atoms;
  std::vector<std::vector<DnfLiteral>> terms;

  // The text of a literal: the atom's text, with "-" in front when the atom is false.
  std::string literal_text(DnfLiteral literal) const;
  // Every term as literal texts.
  std::vector<std::vector<std::string>> texts() const;
  // A formula from literal texts: a leading "-" makes a false literal of the atom named by
  // the rest ("--a" is the false literal of "-a"). Atoms get no predicate or arguments.
  static Dnf from_texts(const std::vector<std::vector<std::string>>& terms);

  // Removes every literal of `atom`, in either polarity, from every term; terms are kept
  // even when they become empty.
  void remove(std::string_view atom) { remove_literals(atom, true, true); }
  // Removes the true literal and/or the false literal of `atom` from every term.
  void remove_literals(std::string_view atom, bool positive, bool negative);
  bool operator==(const Dnf&) const = default;
};

}  // namespace fenlo
