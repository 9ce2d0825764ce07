/*
 * Tests how Dnf is built from per-term literal texts and read back through texts(), and how its
 * atom table and literal encoding come out. It also checks that remove and remove_literals take
 * out an atom's literals by its exact name, either both polarities or only the chosen one, and
 * change the Dnf in place.
 */
#include "language/dnf.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

using Strings = std::vector<std::string>;

TEST(Dnf, TextsRoundTrip) {
  const std::vector<Strings> terms = {{"a", "-b", "--c", "p(x,y)"}, {"-a", "b"}, {}};
  const Dnf dnf = Dnf::from_texts(terms);
  EXPECT_EQ(dnf.texts(), terms);
  ASSERT_EQ(dnf.atoms.size(), 4u);
  EXPECT_EQ(dnf.atoms[2].text, "-c");  // "--c" is the false literal of the atom "-c"
  EXPECT_EQ(dnf.terms[1], (std::vector<DnfLiteral>{negative_literal(0), positive_literal(1)}));
}

TEST(Dnf, RemoveDropsBothPolaritiesOfTheAtomOnly) {
  // The whole term {"-a"} is emptied rather than dropped, and "ab" stays because removal matches
  // the exact atom.
  Dnf dnf = Dnf::from_texts({{"a", "-a", "--a", "ab", "b"}, {"-a"}, {}});
  dnf.remove("a");
  EXPECT_EQ(dnf.texts(), (std::vector<Strings>{{"--a", "ab", "b"}, {}, {}}));
}

TEST(Dnf, RemoveLiteralsByPolarity) {
  const std::vector<Strings> terms = {{"a", "b"}, {"-a", "b"}};
  struct Case {
    bool positive, negative;
    std::vector<Strings> expected;
  } cases[] = {
      {true, false, {{"b"}, {"-a", "b"}}},
      {false, true, {{"a", "b"}, {"b"}}},
      {false, false, terms},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh Dnf because remove_literals changes it in place.
    Dnf dnf = Dnf::from_texts(terms);
    dnf.remove_literals("a", c.positive, c.negative);
    EXPECT_EQ(dnf.texts(), c.expected) << c.positive << c.negative;
  }
}

}  // namespace
}  // namespace fenlo
