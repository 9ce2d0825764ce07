/*
 * Turns a user-given semiring name into its SemiringTag, and builds the messages for column-length
 * failures. semiring_from_name lowers the name, then tag_of walks AllSemirings in tag order and
 * takes the first type whose name matches, either lowered or in snake case. names lists every type
 * for the error message.
 */
#include "circuit/semiring.hpp"

#include <string_view>

namespace fenlo::semiring_detail {

void broadcast_failure(std::size_t column, std::size_t value_size) {
  fail("broadcast failure: a column of length " + std::to_string(column) +
       " cannot be broadcast to value_size " + std::to_string(value_size));
}

void length_mismatch(std::size_t column, std::size_t value_size) {
  fail("length mismatch: a column of length " + std::to_string(column) +
       " in a circuit of value_size " + std::to_string(value_size));
}

}  // namespace fenlo::semiring_detail

namespace fenlo {

namespace {

// Only ASCII A–Z are lowered; every other byte passes through unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// "LogProb" -> "log_prob".
std::string snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // No underscore is added before the first character, so a name starting upper-case gets no
    // leading underscore.
    if (i > 0 && name[i] >= 'A' && name[i] <= 'Z') out += '_';
    out += name[i];
  }
  return lowered(out);
}

template <class... S>
std::optional<SemiringTag> tag_of(const std::string& wanted, SemiringList<S...>) {
  // Once found is set, later types are skipped, but index still counts each one, so it stays equal
  // to the type's position in AllSemirings, which is its tag value.
  std::optional<SemiringTag> found;
  std::size_t index = 0;
  ((!found && (wanted == lowered(S::name) || wanted == snake_case(S::name)) ? void(found = SemiringTag(index))
                                                                            : void(),
    ++index),
   ...);
  return found;
}

template <class... S>
std::string names(SemiringList<S...>) {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + std::string(S::name)), ...);
  return out;
}

}  // namespace

Result<SemiringTag> semiring_from_name(const std::optional<std::string>& name) {
  if (!name) return SemiringTag::LogProb;
  // Lowering first makes the match case-insensitive: "LOG_PROB" becomes "log_prob", which equals
  // snake_case("LogProb").
  const std::string wanted = lowered(*name);
  if (std::optional<SemiringTag> tag = tag_of(wanted, AllSemirings{})) return *tag;
  // The message quotes the lowered name, not the text as given.
  return Error{ErrorKind::Runtime, "Unknown semiring '" + wanted + "'. Supported: " + names(AllSemirings{})};
}

}  // namespace fenlo
