#include "language/dnf.hpp"

#include <algorithm>

namespace fenlo {

void Dnf::remove(std::string_view atom) {
  for (std::vector<std::string>& term : terms) {
    std::erase_if(term, [atom](const std::string& literal) {
      std::string_view text = literal;
      if (text.starts_with('-')) text.remove_prefix(1);
      return text == atom;
    });
  }
}

}  // namespace fenlo
