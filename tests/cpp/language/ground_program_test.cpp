/*
 * Tests ground_program, which hands ASP text to clingo and returns the ground rules, weight rules,
 * shown atoms, atom count and a list of constructs it cannot represent, or a located error. The
 * Rendering helper writes the returned rules back as ASP text through the shown symbols, sorting
 * bodies and collecting rules in a set, so checks do not depend on clingo's ordering. Further
 * tests check that unsupported directives are named while the rest is still read, that rejected
 * programs give Model errors with a location, and that cancelling first gives an Interrupted
 * error.
 */
#include "language/ground_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace fenlo {
namespace {

// The rules of a ground program written back as ASP over the shown symbols; an atom shown
// under no symbol (one clingo introduced) is "_".
class Rendering {
 public:
  // Shown atoms numbered 0 are facts with no program atom, so they get no entry in the name table.
  explicit Rendering(const GroundProgram& program) {
    for (const ShownAtom& shown : program.shown)
      if (shown.atom != 0) name_.emplace(shown.atom, shown.symbol.text);
    // A set merges identical renderings and makes the comparison independent of rule order.
    for (const GroundRule& rule : program.rules) rules.insert(render(rule));
    for (const GroundWeightRule& rule : program.weight_rules) rules.insert(render(rule));
  }

  std::set<std::string> rules;

 private:
  std::string atom(GroundAtom a) const {
    auto it = name_.find(a);
    return it != name_.end() ? it->second : "_";
  }
  // A negative literal -n stands for "not" of atom n, so literal -3 renders as "not " plus the
  // name of atom 3.
  std::string literal(GroundLiteral l) const { return l < 0 ? "not " + atom(GroundAtom(-l)) : atom(GroundAtom(l)); }

  std::string head(bool choice, const std::vector<GroundAtom>& atoms) const {
    std::string text;
    for (GroundAtom a : atoms) text += (text.empty() ? "" : "; ") + atom(a);
    return choice ? "{" + text + "}" : text;
  }

  std::string render(const GroundRule& rule) const {
    // clingo orders a body as it likes; sorted, bodies compare as sets.
    std::set<std::string> literals;
    for (GroundLiteral l : rule.body) literals.insert(literal(l));
    std::string body;
    for (const std::string& l : literals) body += (body.empty() ? "" : ", ") + l;
    const std::string h = head(rule.choice, rule.head);
    // An empty body leaves just the head, as in "{c}.", and an empty head turns the rule into a
    // constraint such as ":- d.".
    return h + (body.empty() ? "" : (h.empty() ? ":- " : " :- ") + body) + ".";
  }

  std::string render(const GroundWeightRule& rule) const {
    std::set<std::string> literals;
    for (const WeightedLiteral& l : rule.body) literals.insert(literal(l.literal) + "=" + std::to_string(l.weight));
    std::string body;
    for (const std::string& l : literals) body += (body.empty() ? "" : ", ") + l;
    const std::string h = head(rule.choice, rule.head);
    // The bound and weights come from the rule, so a cardinality body over c, x, y with lower
    // bound 2 renders as "_ :- 2 {c=1, x=1, y=1}.".
    return h + (h.empty() ? ":- " : " :- ") + std::to_string(rule.lower) + " {" + body + "}.";
  }

  // Maps atom numbers to shown symbol text; any atom missing here renders as "_", so distinct
  // unnamed atoms print alike.
  std::unordered_map<GroundAtom, std::string> name_;
};

// A location as "LINE:COLUMN text", for readable comparisons.
std::string place(const std::optional<TextLocation>& location) {
  // An absent location renders as "nowhere", so comparisons still work when one side has none.
  if (!location) return "nowhere";
  return std::to_string(location->line) + ":" + std::to_string(location->column) + " " + location->text;
}

// Returns the first shown atom whose symbol text matches exactly, or nullptr if none does.
const ShownAtom* shown(const GroundProgram& program, std::string_view text) {
  for (const ShownAtom& s : program.shown)
    if (s.symbol.text == text) return &s;
  return nullptr;
}

TEST(GroundProgram, ListsRulesOverTheShownAtoms) {
  const Result<GroundProgram> result = ground_program(
      "{c}. {e}.\n"
      "d :- c, not e.\n"
      "f. -g. p(1,\"s\").\n"
      ":- d, f.\n"
      "2 {x; y; z}.\n"
      "w :- 2 {c; x; y}.\n",
      nullptr);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const GroundProgram& program = result.value();
  EXPECT_TRUE(program.unsupported.empty());

  const std::set<std::string> rules = Rendering(program).rules;
  std::string listing;
  for (const std::string& rule : rules) listing += rule + "\n";
  // The fact f drops out of the constraint's body; the cardinality bodies become weight
  // rules with an atom of clingo's own as head.
  for (const char* expected :
       {"{c}.", "{e}.", "d :- c, not e.", ":- d.", "w :- _.", "_ :- 2 {c=1, x=1, y=1}.", "_ :- 2 {x=1, y=1, z=1}."})
    EXPECT_TRUE(rules.contains(expected)) << expected << " missing from\n" << listing;
  // Only the choice head is pinned down here, because whatever follows it in the rendering is not
  // checked.
  EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [](const std::string& r) { return r.starts_with("{x; y; z}"); }))
      << listing;

  // Facts are shown with atom 0; every other shown atom has a number.
  struct Expected {
    const char* text;
    DnfAtom symbol;
    bool fact;
  };
  const Expected symbols[] = {
      {"f", {"f", "f", {}, false}, true},
      {"-g", {"-g", "-g", {}, false}, true},
      {"p(1,\"s\")", {"p(1,\"s\")", "p", {"1", "\"s\""}, true}, true},
      {"c", {"c", "c", {}, false}, false},
      {"w", {"w", "w", {}, false}, false},
  };
  // Each symbol must be shown, must split into the expected parts, and is a fact exactly when its
  // atom number is 0.
  for (const Expected& e : symbols) {
    const ShownAtom* s = shown(program, e.text);
    ASSERT_NE(s, nullptr) << e.text;
    EXPECT_EQ(s->symbol, e.symbol);
    EXPECT_EQ(s->atom == 0, e.fact) << e.text;
  }

  // atom_count bounds every atom the program mentions.
  std::vector<GroundAtom> atoms;
  for (const ShownAtom& s : program.shown) atoms.push_back(s.atom);
  for (const GroundRule& rule : program.rules) {
    atoms.insert(atoms.end(), rule.head.begin(), rule.head.end());
    // Body literals are turned back into atom numbers by dropping the sign.
    for (GroundLiteral l : rule.body) atoms.push_back(GroundAtom(l < 0 ? -l : l));
  }
  for (const GroundWeightRule& rule : program.weight_rules) {
    atoms.insert(atoms.end(), rule.head.begin(), rule.head.end());
    for (const WeightedLiteral& l : rule.body) atoms.push_back(GroundAtom(l.literal < 0 ? -l.literal : l.literal));
  }
  ASSERT_FALSE(atoms.empty());
  // atom_count is one more than the largest atom number seen in shown atoms, heads and bodies, so
  // for a largest atom of 9 it is 10.
  EXPECT_EQ(program.atom_count, *std::max_element(atoms.begin(), atoms.end()) + 1);
}

// What rules cannot say is named, and what they can say is still read.
TEST(GroundProgram, ListsWhatItCannotRepresent) {
  struct Case {
    const char* program;
    const char* unsupported;
  };
  const Case cases[] = {
      {"{a}. #minimize{1:a}.", "a minimize statement"},
      {"{a}. :~ a. [1]", "a minimize statement"},
      {"{a}. #external e. b :- e.", "an external atom"},
      {"{a}. #project a/0.", "a projection"},
      {"{a}. #show x : a.", "a shown term"},
      {"{a}. #heuristic a. [1,level]", "a heuristic directive"},
      {"{a}. #edge (1,2) : a.", "an edge directive"},
      {"{a}. #theory t { term{}; &q/0: term, any }. &q{}.", "a theory atom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Result<GroundProgram> result = ground_program(c.program, nullptr);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value().unsupported, std::vector<std::string>{c.unsupported});
    // Every case keeps "{a}." so the test also proves the supported part of the program survives.
    EXPECT_TRUE(Rendering(result.value()).rules.contains("{a}."));
  }
}

TEST(GroundProgram, RejectedProgramsAreLocatedModelErrors) {
  struct Case {
    const char* program;
    const char* message_start;
    TextLocation location;
  };
  const Case cases[] = {
      {"a.\nb :- a.\np(.", "clingo cannot read the program", {3, 3, "p(."}},
      {"q.\n\nr(X) :- not q(X).\n", "clingo cannot ground the program", {3, 1, "r(X) :- not q(X)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Result<GroundProgram> result = ground_program(c.program, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Model);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    EXPECT_EQ(place(result.error().location), place(c.location)) << result.error().message;
  }
}

TEST(GroundProgram, CancelledBeforeGroundingIsInterrupted) {
  Cancellation cancellation;
  cancellation.cancel();
  // A cancellation that is already set stops the work before grounding and gives an Interrupted
  // error, not a Model error.
  const Result<GroundProgram> result = ground_program("{a}. b :- a.", &cancellation);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Interrupted);

  Cancellation idle;
  // A Cancellation that was never cancelled lets grounding finish normally.
  EXPECT_TRUE(ground_program("{a}. b :- a.", &idle).ok());
}

}  // namespace
}  // namespace fenlo
