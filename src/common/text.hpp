// Small pieces of text for descriptions of objects and messages: numbers, counted nouns and
// short lists.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fenlo {

// The shortest decimal text that reads back as `value`: "0.5", "1e-05", "nan", "-inf".
inline std::string number_text(double value) {
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// "1 leaf", "3 leaves": the count and the noun in the form the count takes.
inline std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "'/a', '/b', ..." : the first `shown` names quoted, then "..." when there are more.
inline std::string quoted_list(const std::vector<std::string>& names, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += (i ? ", '" : "'") + names[i] + "'";
  if (names.size() > shown) text += ", ...";
  return text;
}

}  // namespace fenlo
