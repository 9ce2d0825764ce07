// Small pieces of text for descriptions of objects and messages: numbers, counted nouns,
// short lists, and the names nearest to a mistyped one.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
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

// The number of single-character insertions, deletions and substitutions (bytes) that turn
// `a` into `b`; with `ignore_case`, ASCII letters that differ only in case are equal.
inline std::size_t edit_distance(std::string_view a, std::string_view b, bool ignore_case = false) {
  const auto same = [&](char x, char y) {
    if (ignore_case) return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    return x == y;
  };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// At most `count` of `names`, each once, nearest to `wanted` by edit distance first and in
// their given order among equals.
inline std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& names,
                                              std::size_t count) {
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const std::string& name : names) {
    if (std::any_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == name; })) continue;
    ranked.emplace_back(edit_distance(wanted, name), name);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i) nearest.push_back(ranked[i].second);
  return nearest;
}

// Writes `text` to standard output at once (what verbose compilation prints).
inline void print_to_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace fenlo
