#include "language/clingo_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fenlo {
namespace {

// A location as "LINE:COLUMN text", for readable comparisons.
std::string place(const std::optional<TextLocation>& location) {
  if (!location) return "nowhere";
  return std::to_string(location->line) + ":" + std::to_string(location->column) + " " + location->text;
}

bool contains(const std::vector<std::string>& messages, std::string_view part) {
  for (const std::string& m : messages)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// clingo's messages go to the control's log and into the error, never to stderr; a
// rejected program is located at the line of clingo's error.
TEST(ClingoControl, CapturesMessagesAndLocatesRejections) {
  struct Case {
    std::string program;
    std::vector<const char*> messages;  // parts the log and the error must hold
    const char* error_start;            // nullptr: grounds
    std::optional<TextLocation> location;
  };
  const Case cases[] = {
      {"a :- b.", {"atom does not occur in any rule head", "b"}, nullptr, std::nullopt},
      {"a.\n  p(.\nq(.", {"<block>:2:5", "<block>:3:3", "syntax error"},
       "clingo cannot read the program: <block>:2:5", TextLocation{2, 5, "  p(."}},
      {"q.\nr(X) :- not q(X).", {"unsafe variables"}, "clingo cannot ground the program: ",
       TextLocation{2, 1, "r(X) :- not q(X)."}},
      // A note about an earlier line does not move the error there.
      {"a :- 1/0 = 1.\nr(X) :- not q(X).", {"operation undefined", "unsafe variables"},
       "clingo cannot ground the program: ", TextLocation{2, 1, "r(X) :- not q(X)."}},
      {std::string("a.\nb. c\0.\nd.", 12), {}, "the program text contains a NUL character",
       TextLocation{2, 1, std::string("b. c\0.", 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ClingoControl control({});
    ::testing::internal::CaptureStderr();
    const Status status = control.add_and_ground(c.program);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const char* part : c.messages) EXPECT_TRUE(contains(control.messages(), part)) << part;
    if (c.error_start == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().message;
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Model);
    EXPECT_TRUE(status.error().message.starts_with(c.error_start)) << status.error().message;
    for (const char* part : c.messages) EXPECT_NE(status.error().message.find(part), std::string::npos) << part;
    EXPECT_EQ(place(status.error().location), place(c.location)) << status.error().message;
  }
}

// An error clingo reports becomes the internal failure of the step, with clingo's code and
// message; running out of memory stays std::bad_alloc.
TEST(ClingoControl, CheckClingoReportsTheStep) {
  EXPECT_NO_THROW(check_clingo(true, "Unused."));
  struct Case {
    clingo_error_t code;
    const char* step;
    const char* expected;
  };
  const Case cases[] = {
      {clingo_error_runtime, "Failed to ground.", "Failed to ground. (clingo error 1) it broke"},
      {clingo_error_logic, "Failed at: ", "Failed at: (clingo error 2) it broke"},
  };
  for (const Case& c : cases) {
    clingo_set_error(c.code, "it broke");
    try {
      check_clingo(false, c.step);
      ADD_FAILURE() << "no failure for " << c.step;
    } catch (const InternalFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.expected);
    }
  }
  clingo_set_error(clingo_error_bad_alloc, "no memory");
  EXPECT_THROW(check_clingo(false, "Failed."), std::bad_alloc);
}

// Atoms read back from clingo's symbols: the text clingo prints (which parses to the same
// symbol), the predicate with its classical negation, and each argument's text.
TEST(ClingoControl, SymbolsReadAsDnfAtoms) {
  const DnfAtom cases[] = {
      {"a", "a", {}, false},
      {"-a", "-a", {}, false},
      {"p(1,\"s\")", "p", {"1", "\"s\""}, true},
      {"-q(a,f(b,-2))", "-q", {"a", "f(b,-2)"}, true},
      {"r((1,x),\"a\\\"b\\n\")", "r", {"(1,x)", "\"a\\\"b\\n\""}, true},
      {"42", "42", {}, false},
      {"\"text\"", "\"text\"", {}, false},
  };
  for (const DnfAtom& expected : cases) {
    SCOPED_TRACE(expected.text);
    clingo_symbol_t symbol = 0;
    ASSERT_TRUE(clingo_parse_term(expected.text.c_str(), nullptr, nullptr, 0, &symbol)) << clingo_error_message();
    EXPECT_EQ(symbol_text(symbol, "Step."), expected.text);
    const DnfAtom atom = dnf_atom_of(symbol, "Step.");
    EXPECT_EQ(atom, expected);
    clingo_symbol_t again = 0;
    ASSERT_TRUE(clingo_parse_term(atom.text.c_str(), nullptr, nullptr, 0, &again));
    EXPECT_TRUE(clingo_symbol_is_equal_to(symbol, again));
  }
}

// The result of a solve with the given control, waiting for it to end.
clingo_solve_result_bitset_t solve(const ClingoControl& control) {
  clingo_solve_handle_t* handle = nullptr;
  check_clingo(clingo_control_solve(control.get(), clingo_solve_mode_yield, nullptr, 0, nullptr, nullptr, &handle),
               "solve");
  clingo_solve_result_bitset_t result = 0;
  const bool got = clingo_solve_handle_get(handle, &result);
  check_clingo(clingo_solve_handle_close(handle) && got, "solve");
  return result;
}

// Cancelling from another thread stops a search that would run for minutes, and only while
// the registration lives.
TEST(ClingoControl, CancellationInterruptsARunningSolve) {
  // Thirteen pigeons in twelve holes: no model, and no quick proof of it.
  constexpr const char* kPigeons =
      "p(1..13). h(1..12). 1 { in(P,H) : h(H) } 1 :- p(P). :- in(P,H), in(Q,H), P < Q.";
  ClingoControl control({});
  ASSERT_TRUE(control.add_and_ground(kPigeons).ok());
  Cancellation cancellation;
  {
    Cancellation::Registration registration = control.interrupt_on(cancellation);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancellation.cancel();
    });
    const clingo_solve_result_bitset_t result = solve(control);
    canceller.join();
    EXPECT_TRUE(result & clingo_solve_result_interrupted) << result;
  }
  // Unregistered: a later cancellation leaves the control alone (clingo would otherwise
  // stop the next solve as soon as it starts).
  Cancellation later;
  ClingoControl small({});
  ASSERT_TRUE(small.add_and_ground("{a}.").ok());
  { Cancellation::Registration registration = small.interrupt_on(later); }
  later.cancel();
  const clingo_solve_result_bitset_t result = solve(small);
  EXPECT_TRUE(result & clingo_solve_result_satisfiable) << result;
  EXPECT_FALSE(result & clingo_solve_result_interrupted) << result;
}

}  // namespace
}  // namespace fenlo
