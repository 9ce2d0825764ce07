// Parsing accepts any text: random bytes, fragments of the language in random order and
// long or highly repetitive statements parse without a crash and in reasonable time, and
// whatever comes out translates.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "language/asp.hpp"
#include "language/fenlo.hpp"
#include "language/matching.hpp"
#include "registry_support.hpp"

namespace fenlo {
namespace {

// Checks only the shape of the bytes: the lead byte's high bits give a length of 1 to 4, and each
// following byte must match 10xxxxxx. For example, 0xC3 0xA4 has a lead byte with bits 110, so its
// length is 2.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                         : (lead >> 3) == 0x1E ? 4 : 0;
    // A lead byte that fits no length, or a sequence cut off by the end of the text, makes the
    // whole text invalid.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Every name the parser hands on comes from pattern matches, which never cover invalid
// UTF-8; programs and leaf names are built from these names only.
void expect_names_valid(const Fenlo& model, std::string_view text) {
  const auto check = [&](std::string_view name) {
    // On failure, prints the whole parsed text escaped, since it may hold control or stray bytes.
    EXPECT_TRUE(valid_utf8(name)) << "name from " << ::testing::PrintToString(std::string(text));
  };
  for (const Clause& clause : model.clauses) {
    check(clause.atom);
    // Every clause keeps the terminating period that split_statements leaves on each statement.
    EXPECT_TRUE(clause.text.ends_with('.'));
    for (const std::string& literal : clause.body) check(literal);
    for (const ComparisonLiteral& comparison : clause.comparisons) {
      check(comparison.atom);
      check(comparison.name);
      // A comparison's threshold must be finite, since it is written into names through
      // threshold_text.
      EXPECT_TRUE(std::isfinite(comparison.threshold));
    }
  }
  // The comma operator runs both checks in one statement.
  for (const Source& source : model.sources) check(source.atom), check(source.topic);
  for (const Target& target : model.targets) check(target.atom), check(target.topic);
  for (const CategoricalSource& source : model.categorical_sources) {
    for (const std::string& category : source.categories) check(category);
  }
}

// Parses, wires and translates for every target; returns the programs.
std::vector<std::string> translate_all(std::string_view text) {
  // The registry is filled before to_asp runs, as the compiler does, and one program is built per
  // target index. Any exception escaping here fails the calling test.
  Fenlo model = Fenlo::from_str(text);
  expect_names_valid(model, text);
  testing::fill_comparison_registry(model);
  std::vector<std::string> programs;
  for (std::size_t i = 0; i < model.targets.size(); ++i) programs.push_back(model.to_asp(i));
  return programs;
}

// Fixed seed; texts range from 0 to 4095 arbitrary bytes, NUL included. Passing means parsing and
// translating finish without an exception or a crash.
TEST(ParserFuzz, RandomBytes) {
  std::mt19937 random(1);
  for (int round = 0; round < 300; ++round) {
    std::string text(random() % 4096, '\0');
    for (char& c : text) c = static_cast<char>(random());
    translate_all(text);
  }
}

// clingo reports rejected programs on the standard error stream; keep the test log quiet.
class SilencedStderr {
 public:
  // dup keeps a copy of the real stderr descriptor, and dup2 points descriptor 2 at /dev/null. If
  // /dev/null cannot be opened, stderr stays as it was.
  SilencedStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  // Restores stderr from the saved descriptor and closes the copy. Copying is deleted, so that
  // copy is closed only once.
  ~SilencedStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  // -1 when dup failed; the destructor then restores nothing.
  int saved_;
};

TEST(ParserFuzz, LanguageFragmentsInRandomOrder) {
  // Mixes tokens, whole statements, unbalanced brackets and quotes, and NUL and stray bytes. The
  // NUL piece is given a length of 1, because a string_view built from "\0" alone would be empty.
  static const std::string_view kPieces[] = {
      "a", "b(X)", "p(a, b)", "temp(k)", "X", "<-", "->", "P(0.5)", "P(1.0)", "P(.5)", "if",
      "and", "not", "andnot", ",", "(", ")", "{", "}", "<", ">", "3", "-2.5", "+1", "0.25",
      "\u0663", "\u00e4", "\u00a0", " ", "  ", "\t", ".", ".", ".", "\n", "\r\n", "#", "%",
      std::string_view("\0", 1), "\xff", "\xc3", "source(\"/x\", Number)",
      "source(\"/p\", Probability)", "target(\"/t\")", "{a, , b} <- source(\"/c\", Categorical)",
      "temp(k) <- source(\"/k\", Density).", "t -> target(\"/t\").", "t if a.",
      "h(X) <- P(0.2) if temp(X) > 2 and a.", "\"", "/",
  };
  std::mt19937 random(2);
  // Silenced for all rounds, and restored when the test returns.
  SilencedStderr quiet;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Between 0 and 59 pieces, each followed by a space half of the time.
    const int pieces = static_cast<int>(random() % 60);
    for (int i = 0; i < pieces; ++i) {
      text += kPieces[random() % std::size(kPieces)];
      if (random() % 2) text += ' ';
    }
    const std::vector<std::string> programs = translate_all(text);
    // Some of these programs reach clingo: either they solve or clingo rejects them with
    // an internal failure; both paths must release clingo's objects.
    if (round % 10 == 0) {
      for (const std::string& program : programs) {
        try {
          (void)solve(program, 16);
        } catch (const InternalFailure&) {
        }
      }
    }
  }
}

TEST(ParserFuzz, LongAndRepetitiveStatements) {
  // repeat and concat build the long inputs from short pieces.
  const auto repeat = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const auto concat = [](std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text += piece;
    return text;
  };
  struct Case {
    std::string text;
    std::size_t clauses;
  };
  // Text with no final period yields no clause, as in the 64 KiB run of 'a'. Twenty thousand "a. "
  // give 20000 clauses. Leading stray bytes or NULs still leave "a." as one clause.
  const Case cases[] = {
      {std::string(1 << 16, 'a'), 0},
      {concat({std::string(1 << 16, 'a'), "."}), 1},
      {concat({std::string(8000, 'a'), " b."}), 1},
      {concat({repeat("a ", 4000), "."}), 0},
      {concat({"p(", repeat("a,", 4000), "."}), 0},
      {concat({"p(", repeat("a, ", 4000), ") :- ."}), 0},
      {concat({"x if ", repeat("a and ", 2000), "b."}), 1},
      {concat({"x if ", repeat("t > 1 and ", 1000), "b."}), 1},
      {concat({"x if ", repeat("not ", 3000), "b."}), 1},
      {concat({"x", repeat(" if", 3000), "."}), 1},
      {concat({"x", repeat(" <-", 3000), "."}), 0},
      {repeat("a. ", 20000), 20000},
      {repeat("a <- P(0.5) if b. ", 5000), 5000},
      {concat({"{", repeat("a, ", 3000), "b <- source(\"/c\", Categorical)."}), 0},
      {concat({repeat("{", 4000), repeat("}", 4000), " <- source(\"/c\", Categorical)."}), 0},
      {concat({repeat("\u0663", 3000), "."}), 1},
      {concat({repeat("p(\u00a0", 3000), "."}), 0},
      {concat({repeat("\xff", 10000), "a."}), 1},
      {concat({repeat(std::string_view("\0", 1), 10000), "a."}), 1},
  };
  for (const Case& c : cases) {
    const Fenlo model = Fenlo::from_str(c.text);
    // Only the first 40 bytes of a failing case are printed, since cases reach 64 KiB.
    EXPECT_EQ(model.clauses.size(), c.clauses) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace fenlo
