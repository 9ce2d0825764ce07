#include "language/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umbrella_model.hpp"

namespace fenlo {
namespace {

constexpr std::string_view kSources = R"(a <- source("/a", Probability).
b <- source("/b", Probability).
)";

std::vector<Diagnostic> diagnose_text(std::string_view text) { return diagnose(Fenlo::from_str(text)); }

// The umbrella model, and a model using variables, repeated facts, comparisons with variables,
// "not" and commas, must each draw no diagnostic at all.
TEST(Diagnostics, WellFormedModelsHaveNone) {
  EXPECT_EQ(diagnose_text(testing::kUmbrellaModel), std::vector<Diagnostic>{});
  // Variables, facts of the same predicate, comparisons with variables, "not", commas.
  EXPECT_EQ(diagnose_text(R"(
temp(kitchen) <- source("/temp/kitchen", Number).
temp(hall) <- source("/temp/hall", Density).
room(kitchen). room(hall).
hot(X) <- P(0.7) if room(X) and temp(X) > 30.
alarm if hot(X), not room(X).
alarm -> target("/alarm").
hot(kitchen) -> target("/hot").
)"),
            std::vector<Diagnostic>{});
}

// One row of the mistake table, and `name` also becomes the test's name.
struct Mistake {
  const char* name;
  std::string text;          // appended after the two sources (lines 1 and 2)
  DiagnosticKind kind;
  std::size_t line;
  const char* in_message;  // a piece the message must contain
};

class DiagnosticsOfMistakes : public ::testing::TestWithParam<Mistake> {};

// A row passes if at least one diagnostic has the expected kind, and every diagnostic of that kind
// must be on the expected line and contain the expected piece. Diagnostics of other kinds are
// ignored, so a row may draw several.
TEST_P(DiagnosticsOfMistakes, NameTheLineAndTheMistake) {
  const Mistake& mistake = GetParam();
  const std::vector<Diagnostic> diagnostics = diagnose_text(std::string(kSources) + mistake.text);
  ASSERT_FALSE(diagnostics.empty()) << mistake.name;
  bool found = false;
  for (const Diagnostic& d : diagnostics) {
    if (d.kind != mistake.kind) continue;
    found = true;
    EXPECT_EQ(d.location.line, mistake.line) << mistake.name;
    EXPECT_NE(d.message.find(mistake.in_message), std::string::npos) << mistake.name << ": " << d.message;
  }
  // `front()` is valid here because the assertion above stopped the test if the list was empty.
  EXPECT_TRUE(found) << mistake.name << ": first diagnostic " << diagnostics.front().message;
}

// Declares a target for `h`, so rows that define `h` draw no undefined-target diagnostic.
const std::string kTarget = "h -> target(\"/h\").\n";

INSTANTIATE_TEST_SUITE_P(
    Table, DiagnosticsOfMistakes,
    ::testing::Values(
        Mistake{"missing period", "h if a\nh if b.\n" + kTarget, DiagnosticKind::UndefinedAtom, 3, "period missing"},
        Mistake{"misspelt kind", "c <- source(\"/c\", Probabilty).\nh if c.\n" + kTarget,
                DiagnosticKind::UnknownSourceKind, 3, "did you mean 'Probability'"},
        Mistake{"undefined body atom", "h if a and c.\n" + kTarget, DiagnosticKind::UndefinedAtom, 3, "'c'"},
        Mistake{"adn", "h if a adn b.\n" + kTarget, DiagnosticKind::UndefinedAtom, 3, "did you mean 'and'"},
        Mistake{"ampersand", "h if a & b.\n" + kTarget, DiagnosticKind::IgnoredText, 3, "'&'"},
        Mistake{"or", "h if a or b.\n" + kTarget, DiagnosticKind::UndefinedAtom, 3, "one rule per alternative"},
        Mistake{"garbage line", "blah blah\nh if a.\n" + kTarget, DiagnosticKind::IgnoredText, 3, "'blah blah'"},
        Mistake{"garbage before a fact", "blah blah.\nh if a.\n" + kTarget, DiagnosticKind::IgnoredText, 3, "'blah'"},
        Mistake{"garbage statement", "!!!.\nh if a.\n" + kTarget, DiagnosticKind::DroppedStatement, 3,
                "matches no statement form"},
        Mistake{"single quotes", "c <- source('/c', Probability).\nh if a.\n" + kTarget,
                DiagnosticKind::DroppedStatement, 3, "double quotes"},
        Mistake{"percent", "h <- P(90%) if a.\n" + kTarget, DiagnosticKind::IgnoredText, 3, "P(0.9)"},
        Mistake{"iff", "h iff a.\n" + kTarget, DiagnosticKind::IgnoredText, 3, "'h iff'"},
        Mistake{"undefined target", "h if a.\nz -> target(\"/z\").\n", DiagnosticKind::UndefinedTarget, 4, "'z'"},
        Mistake{"duplicate source channel", "c <- source(\"/a\", Boolean).\nh if c.\n" + kTarget,
                DiagnosticKind::DuplicateChannel, 3, "line 1"},
        Mistake{"duplicate target channel", "h if a.\n" + kTarget + "a -> target(\"/h\").\n",
                DiagnosticKind::DuplicateChannel, 5, "line 4"},
        Mistake{"probability above one", "h <- P(1.5) if a.\n" + kTarget, DiagnosticKind::ProbabilityOutOfRange, 3,
                "1.5"},
        Mistake{"comparison on a probability source", "h if a > 0.5.\n" + kTarget, DiagnosticKind::UndefinedAtom, 3,
                "no Number or Density source"},
        Mistake{"no space around arrow", "h<-P(0.5) if a.\n" + kTarget, DiagnosticKind::IgnoredText, 3,
                "space on each side"},
        Mistake{"probability without decimals", "h <- P(1) if a.\n" + kTarget, DiagnosticKind::IgnoredText, 3,
                "a probability is written P(0.9)"},
        Mistake{"missing period before a target", "h <- P(0.9) if a\n" + kTarget, DiagnosticKind::IgnoredText, 3,
                "is a period missing after 'h <- P(0.9) if a'?"},
        Mistake{"no period after the last statement", "h if a.\n" + kTarget.substr(0, kTarget.size() - 2) + "\n",
                DiagnosticKind::DroppedStatement, 4, "is the period missing at its end?"},
        Mistake{"threshold in exponent notation",
                "x <- source(\"/x\", Number).\nh if x > 1e3.\n" + kTarget, DiagnosticKind::UndefinedAtom, 4,
                "a comparison on 'x' is not read as one"},
        Mistake{"uppercase atoms", "Wet if Rain.\n" + kTarget, DiagnosticKind::UppercaseAtom, 3,
                "'Wet' and 'Rain' start with an uppercase letter, which makes them variables"},
        Mistake{"uppercase source", "Hail <- source(\"/hail\", Probability).\nh if a.\n" + kTarget,
                DiagnosticKind::UppercaseAtom, 3, "(write 'hail')"},
        Mistake{"greater or equal", "x <- source(\"/x\", Number).\nh if x >= 3.\n" + kTarget, DiagnosticKind::IgnoredText,
                4, "the comparisons are '<' and '>'"},
        Mistake{"iff leaves a fact", "h iff a.\n" + kTarget, DiagnosticKind::IgnoredText, 3,
                "so 'a' has become a fact; did you mean 'if' for 'iff'?"},
        Mistake{"misspelt source", "c <- sorce(\"/c\", Probability).\nh if a.\n" + kTarget,
                DiagnosticKind::DroppedStatement, 3, "did you mean 'source' for 'sorce'?"},
        Mistake{"misspelt target", "h if a.\nh -> targt(\"/h\").\n", DiagnosticKind::DroppedStatement, 4,
                "did you mean 'target' for 'targt'?"},
        Mistake{"misspelt not", "h if a and nto b.\n" + kTarget, DiagnosticKind::UndefinedAtom, 3,
                "did you mean 'not'?"},
        Mistake{"negative probability", "h <- P(-0.2) if a.\n" + kTarget, DiagnosticKind::ProbabilityOutOfRange, 3,
                "the probability -0.2 lies outside [0, 1]"},
        Mistake{"comma before the period", "h if a,.\n" + kTarget, DiagnosticKind::StrayConnective, 3,
                "',' at the end of the body joins nothing"},
        Mistake{"and at the start", "h if and a.\n" + kTarget, DiagnosticKind::StrayConnective, 3,
                "'and' at the start of the body joins nothing"},
        Mistake{"doubled and", "h if a and and b.\n" + kTarget, DiagnosticKind::StrayConnective, 3,
                "'and and' has no literal between its connectives"},
        Mistake{"literals side by side", "h if a b.\n" + kTarget, DiagnosticKind::MissingConnective, 3,
                "the body literals 'a' and 'b' have no 'and' or ',' between them; the rule reads them as 'a and b'"},
        Mistake{"missing period before a fact", "h if a\nready.\nh if b.\n" + kTarget, DiagnosticKind::MissingConnective,
                3, "'ready' begins line 4: is a period missing at the end of line 3?"}),
    [](const ::testing::TestParamInfo<Mistake>& info) {
      // GoogleTest test names allow only letters, digits and underscores, so every other character
      // becomes '_': "missing period" becomes missing_period.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Only the "&" line draws a diagnostic, its ignored text. Mixed connectives, a body spread over
// three lines and "andz" as one literal draw none.
TEST(Diagnostics, WellFormedBodiesHaveNoConnectiveDiagnostics) {
  // Commas and "and" mixed, "not", comparisons, a rule over several lines, "&" (ignored
  // text, not a missing connective), a literal glued to "and" ("andz" is one literal).
  const std::vector<Diagnostic> diagnostics = diagnose_text(std::string(kSources) + R"(x <- source("/x", Number).
h if a, not b and x > 3.
h if a
  and not b,
  b.
h if a & b.
h if x > 3, x < 9 and a.
)" + kTarget);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].kind, DiagnosticKind::IgnoredText);
}

// Each mistake must draw exactly one diagnostic of the listed kind, not also the related kinds it
// could be mistaken for.
TEST(Diagnostics, OneMistakeDrawsOneDiagnostic) {
  // A probability read as written is not also "not read"; a threshold glued to a name is
  // not also two literals side by side; "adn" and "or" stand where a connective would.
  struct Case {
    std::string text;
    DiagnosticKind kind;
  };
  const Case cases[] = {
      {"h <- P(1.5) if a.\n", DiagnosticKind::ProbabilityOutOfRange},
      {"x <- source(\"/x\", Number).\nh if x > 1e3.\n", DiagnosticKind::UndefinedAtom},
      {"h if a adn b.\n", DiagnosticKind::UndefinedAtom},
      {"h if a or b.\n", DiagnosticKind::UndefinedAtom},
  };
  for (const Case& c : cases) {
    const std::vector<Diagnostic> diagnostics = diagnose_text(std::string(kSources) + c.text + kTarget);
    ASSERT_EQ(diagnostics.size(), 1u) << c.text << diagnostics.back().message;
    EXPECT_EQ(diagnostics[0].kind, c.kind) << c.text;
  }
}

// `with_statement_diagnostics` takes a Model error located at a statement and inserts that
// statement's diagnostics after the location line, ahead of clingo's text. Each piece in
// `in_order` must appear after the one before, so the uppercase atom or unread probability leads,
// then other diagnostics, and clingo's message comes last.
TEST(Diagnostics, SolverRejectionsLeadWithTheStatementsDiagnostics) {
  // The statement's diagnostics come after its location line, what makes the solver fail
  // first (an uppercase atom, then an unread probability) before the others.
  struct Case {
    std::string statement;
    std::vector<std::string> in_order;
  };
  const Case cases[] = {
      {"blah Wet if a.", {"'Wet' starts with an uppercase letter", "the text 'blah' is not read", "clingo cannot"}},
      {"h <- P(-0.2) if a.", {"the probability -0.2 lies outside", "the text 'h <- P(-", "clingo cannot"}},
  };
  for (const Case& c : cases) {
    const std::vector<Diagnostic> diagnostics = diagnose_text(std::string(kSources) + c.statement + "\n" + kTarget);
    const TextLocation at{3, 1, c.statement};
    const Error rejected(ErrorKind::Model, located_message(at, "clingo cannot read the program: error: ..."), at);
    const Error explained = with_statement_diagnostics(rejected, diagnostics);
    // `rfind` from position 0 only matches at the start, so this checks that the message begins
    // with the location line.
    EXPECT_EQ(explained.message.rfind("line 3, column 1: " + c.statement + "\n", 0), 0u) << explained.message;
    // Starting at 0 requires the first piece to follow the location line's opening, not to sit at
    // position 0.
    std::size_t previous = 0;
    for (const std::string& piece : c.in_order) {
      const std::size_t found = explained.message.find(piece);
      EXPECT_TRUE(found != std::string::npos && found > previous) << piece << " in " << explained.message;
      previous = found;
    }
    EXPECT_EQ(explained.location, rejected.location);
  }
  // Errors of other kinds, or at a statement without diagnostics, pass unchanged.
  const std::vector<Diagnostic> diagnostics = diagnose_text(std::string(kSources) + "h if zz.\n" + kTarget);
  const Error runtime(ErrorKind::Runtime, "Target channel '/h' is declared twice");
  EXPECT_EQ(with_statement_diagnostics(runtime, diagnostics).message, runtime.message);
  const TextLocation first{1, 1, "a <- source(\"/a\", Probability)."};
  const Error elsewhere(ErrorKind::Model, located_message(first, "x"), first);
  EXPECT_EQ(with_statement_diagnostics(elsewhere, diagnostics).message, elsewhere.message);
}

// The first statement is 31 characters long and two spaces follow it, so `h` starts at column 34.
// The location records that column and only the second statement's text.
TEST(Diagnostics, CarryTheStatementAndColumn) {
  const std::vector<Diagnostic> diagnostics = diagnose_text("a <- source(\"/a\", Probability).  h if a and zz.");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].location, (TextLocation{1, 34, "h if a and zz."}));
  EXPECT_EQ(diagnostic_kind_name(diagnostics[0].kind), "undefined_atom");
}

TEST(Diagnostics, StrictErrorListsEveryDiagnosticAtTheFirst) {
  const std::vector<Diagnostic> diagnostics = diagnose_text(std::string(kSources) + "h if zz.\nblah blah.\n" + kTarget);
  ASSERT_EQ(diagnostics.size(), 2u);
  const Error error = diagnostics_error(diagnostics);
  EXPECT_EQ(error.kind, ErrorKind::Model);
  ASSERT_TRUE(error.location);
  EXPECT_EQ(error.location->line, 3u);
  EXPECT_EQ(error.message.rfind("line 3, column 1: h if zz.\n", 0), 0u) << error.message;
  EXPECT_NE(error.message.find("line 4, column 1: blah blah."), std::string::npos) << error.message;
}

}  // namespace
}  // namespace fenlo
