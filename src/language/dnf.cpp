/*
 * Converts a Dnf between literal numbers and literal texts, and strips the literals of a named
 * atom. from_texts builds the atom table as it reads, giving each new atom text the next index, so
 * repeated texts across terms share one atom.
 */
#include "language/dnf.hpp"

#include <algorithm>
#include <unordered_map>

namespace fenlo {

std::string Dnf::literal_text(DnfLiteral literal) const {
  const std::string& text = atoms[atom_of(literal)].text;
  return is_positive(literal) ? text : "-" + text;
}

std::vector<std::vector<std::string>> Dnf::texts() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(terms.size());
  for (const auto& term : terms) {
    std::vector<std::string>& texts = out.emplace_back();
    texts.reserve(term.size());
    for (DnfLiteral literal : term) texts.push_back(literal_text(literal));
  }
  return out;
}

Dnf Dnf::from_texts(const std::vector<std::vector<std::string>>& terms) {
  Dnf dnf;
  std::unordered_map<std::string, std::uint32_t> index;
  for (const auto& texts : terms) {
    auto& term = dnf.terms.emplace_back();
    for (const std::string& text : texts) {
      const bool positive = !text.starts_with('-');
      const std::string atom = positive ? text : text.substr(1);
      // For {{"a"}, {"-a"}}, both terms refer to atom 0. The first is literal 0 and the second is
      // literal 1.
      auto [it, inserted] = index.try_emplace(atom, std::uint32_t(dnf.atoms.size()));
      if (inserted) dnf.atoms.push_back(DnfAtom{atom, {}, {}, false});
      term.push_back(positive ? positive_literal(it->second) : negative_literal(it->second));
    }
  }
  return dnf;
}

void Dnf::remove_literals(std::string_view atom, bool positive, bool negative) {
  // Each atom whose text matches is handled, not only the first one found.
  for (std::uint32_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i].text != atom) continue;
    for (auto& term : terms) {
      std::erase_if(term, [&](DnfLiteral literal) {
        return atom_of(literal) == i && (is_positive(literal) ? positive : negative);
      });
    }
  }
}

}  // namespace fenlo
