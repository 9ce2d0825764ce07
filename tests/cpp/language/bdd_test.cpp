/*
 * Tests BddManager, which builds reduced ordered binary decision diagrams whose nodes are indices,
 * with kBddFalse and kBddTrue as terminals. RandomFunctions builds functions with every operation
 * and compares each result to a truth table over at most eight variables. It also checks that
 * equal functions share a node. Further tests cover algebraic identities, empty argument lists,
 * added variables, and invalid indices throwing InternalFailure without adding nodes. The rest
 * check the children-first order of reachable, agreement of separate managers on threads,
 * 100000-level chains on a 1 MiB stack, and node limits and cancel flags that stop an operation
 * but leave the manager usable.
 */
#include "language/bdd.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bitset>
#include <exception>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace fenlo {
namespace {

using Nodes = std::vector<BddNode>;
// Bit a is the function's value under assignment a, where variable v is true iff bit v of a is.
using TruthTable = std::bitset<256>;
// 2^8 = 256 assignments, which is exactly the width of TruthTable.
constexpr std::uint32_t kMaxTableVariables = 8;

// Sets only the bits of assignments that exist: 2^variables bits, so 3 variables give bits 0 to 7.
// Results of ~ are ANDed with it so that the unused high bits stay clear.
TruthTable all_assignments(std::uint32_t variables) {
  TruthTable mask;
  for (std::size_t a = 0; a < (std::size_t(1) << variables); ++a) mask.set(a);
  return mask;
}

// Walks from n, taking the high child when the node's variable is set in the assignment and the
// low child otherwise, until it reaches a terminal.
bool evaluate(const BddManager& m, BddNode n, std::size_t assignment) {
  while (!m.is_terminal(n)) n = (assignment >> m.var_of(n)) & 1 ? m.high(n) : m.low(n);
  return n == kBddTrue;
}

TruthTable truth_table(const BddManager& m, BddNode n, std::uint32_t variables) {
  TruthTable t;
  for (std::size_t a = 0; a < (std::size_t(1) << variables); ++a) t[a] = evaluate(m, n, a);
  return t;
}

// Bit a is set when variable v is true in a; for v = 1 over 2 variables, assignments 2 and 3 give
// the bits 1100.
TruthTable variable_table(std::uint32_t v, std::uint32_t variables) {
  TruthTable t;
  for (std::size_t a = 0; a < (std::size_t(1) << variables); ++a) t[a] = (a >> v) & 1;
  return t;
}

// Every node is reduced, ordered (children test later variables) and unique.
void expect_reduced(const BddManager& m) {
  std::set<std::tuple<std::uint32_t, BddNode, BddNode>> seen;
  // Indices 0 and 1 are skipped because the terminals have no variable or children.
  for (BddNode n = 2; n < m.node_count(); ++n) {
    const BddNode lo = m.low(n), hi = m.high(n);
    // A node with equal children tests nothing and would not be reduced.
    EXPECT_NE(lo, hi) << "node " << n;
    EXPECT_LT(m.var_of(n), m.variable_count()) << "node " << n;
    for (BddNode child : {lo, hi}) {
      if (!m.is_terminal(child)) {
        EXPECT_LT(m.var_of(n), m.var_of(child)) << "node " << n;
      }
    }
    // The (variable, low, high) triple must be new, or two nodes would stand for the same
    // function.
    EXPECT_TRUE(seen.emplace(m.var_of(n), lo, hi).second) << "duplicate node " << n;
  }
}

// The order reachable() promises: each node once, children before parents.
void expect_children_first(const BddManager& m, const Nodes& order) {
  // Maps each node to its place in order; a failed emplace means the node is listed twice.
  std::unordered_map<BddNode, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i)
    ASSERT_TRUE(position.emplace(order[i], i).second) << "node " << order[i] << " listed twice";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (m.is_terminal(order[i])) continue;
    for (BddNode child : {m.low(order[i]), m.high(order[i])}) {
      ASSERT_TRUE(position.contains(child)) << "child " << child << " missing";
      EXPECT_LT(position[child], i) << "child " << child << " after parent " << order[i];
    }
  }
}

// Runs body on a thread with a stack far too small for recursion as deep as the diagrams
// it builds, so that any recursion over levels crashes the test.
void run_on_small_stack(const std::function<void()>& body) {
  // Call carries the body and any exception it throws through pthread's void* argument, so
  // failures on the small-stack thread are rethrown on the caller's thread.
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr error;
  } call{&body, nullptr};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 1 << 20 = 1048576 bytes, far too little for recursion 100000 levels deep.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t(1) << 20), 0);
  pthread_t thread;
  auto start = [](void* argument) -> void* {
    auto* c = static_cast<Call*>(argument);
    try {
      (*c->body)();
    } catch (...) {
      c->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &call), 0);
  // The thread is joined before call.error is read, because the thread writes it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (call.error) std::rethrow_exception(call.error);
}

// Each operation with the truth table it must produce.
struct Operation {
  const char* name;
  int arity;  // -1: a list of 0 to 6 arguments
  std::function<BddNode(BddManager&, const Nodes&)> apply;
  // expected gets the argument tables and the mask of real assignments; results built with ~ are
  // ANDed with the mask so that bits beyond 2^variables stay zero.
  std::function<TruthTable(const std::vector<TruthTable>&, const TruthTable& all)> expected;
};

const std::vector<Operation>& operations() {
  // ite takes t[1] where t[0] holds and t[2] elsewhere. The list operations start from all for
  // conjunction and from empty for disjunction, so empty lists give true and false.
  static const std::vector<Operation> table = {
      {"negate", 1, [](BddManager& m, const Nodes& a) { return m.negate(a[0]); },
       [](const auto& t, const TruthTable& all) { return ~t[0] & all; }},
      {"conjoin", 2, [](BddManager& m, const Nodes& a) { return m.conjoin(a[0], a[1]); },
       [](const auto& t, const TruthTable&) { return t[0] & t[1]; }},
      {"disjoin", 2, [](BddManager& m, const Nodes& a) { return m.disjoin(a[0], a[1]); },
       [](const auto& t, const TruthTable&) { return t[0] | t[1]; }},
      {"ite", 3, [](BddManager& m, const Nodes& a) { return m.ite(a[0], a[1], a[2]); },
       [](const auto& t, const TruthTable& all) { return (t[0] & t[1]) | (~t[0] & all & t[2]); }},
      {"equivalent", 2, [](BddManager& m, const Nodes& a) { return m.equivalent(a[0], a[1]); },
       [](const auto& t, const TruthTable& all) { return ~(t[0] ^ t[1]) & all; }},
      {"conjoin_all", -1, [](BddManager& m, const Nodes& a) { return m.conjoin_all(a); },
       [](const auto& t, const TruthTable& all) {
         TruthTable r = all;
         for (const TruthTable& x : t) r &= x;
         return r;
       }},
      {"disjoin_all", -1, [](BddManager& m, const Nodes& a) { return m.disjoin_all(a); },
       [](const auto& t, const TruthTable&) {
         TruthTable r;
         for (const TruthTable& x : t) r |= x;
         return r;
       }},
  };
  return table;
}

// Builds random functions over `variables` variables with every operation, checking each
// result against its truth table and that equal functions always get the same node.
struct RandomFunctions {
  // The seed fixes the whole sequence of operations and picks, so a failing case can be replayed.
  RandomFunctions(std::uint32_t variables, unsigned seed) : m(variables), random(seed) {}

  // Call under ASSERT_NO_FATAL_FAILURE.
  void build(std::size_t steps) {
    const std::uint32_t variables = m.variable_count();
    const TruthTable all = all_assignments(variables);
    add(kBddFalse, TruthTable());
    add(kBddTrue, all);
    for (std::uint32_t v = 0; v < variables; ++v) {
      add(m.variable(v), variable_table(v, variables));
      add(m.negated_variable(v), ~variable_table(v, variables) & all);
    }
    for (std::size_t step = 0; step < steps; ++step) {
      const Operation& op = operations()[random() % operations().size()];
      // List operations get 0 to 6 arguments, so the empty and single-argument cases are also
      // drawn.
      const int arity = op.arity >= 0 ? op.arity : int(random() % 7);
      Nodes arguments;
      std::vector<TruthTable> tables;
      for (int i = 0; i < arity; ++i) {
        // Favour recent results, so that functions grow beyond a few nodes.
        const std::size_t size = functions.size();
        // Half the picks come from the last min(size, 8) entries, and the rest from the whole
        // pool; with 20 entries, the recent picks fall on indices 12 to 19.
        const std::size_t pick = random() % 2 ? size - 1 - random() % std::min<std::size_t>(size, 8) : random() % size;
        arguments.push_back(functions[pick]);
        tables.push_back(tables_of[pick]);
      }
      const BddNode result = op.apply(m, arguments);
      const TruthTable expected = op.expected(tables, all);
      // ASSERT returns from build at the first wrong table; the caller's ASSERT_NO_FATAL_FAILURE
      // then stops that case.
      ASSERT_EQ(truth_table(m, result, variables), expected) << op.name << " at step " << step;
      add(result, expected);
    }
  }

  void add(BddNode n, const TruthTable& t) {
    // node_of keeps the first node seen for each table, so a different node for an equal table
    // fails the canonicity check.
    auto [it, fresh] = node_of.emplace(t, n);
    ASSERT_EQ(it->second, n) << "one function, two nodes";
    // functions and tables_of stay parallel, so one pick index fetches both a node and its table.
    functions.push_back(n);
    tables_of.push_back(t);
  }

  BddManager m;
  std::mt19937 random;
  Nodes functions;
  std::vector<TruthTable> tables_of;
  std::unordered_map<TruthTable, BddNode> node_of;
};

TEST(BddOperations, MatchTruthTablesAndStayCanonical) {
  // Variable counts 0 to 8, so that even the constant-only manager is covered, each with three
  // seeds.
  for (std::uint32_t variables = 0; variables <= kMaxTableVariables; ++variables) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("variables " + std::to_string(variables) + " seed " + std::to_string(seed));
      // Mixing in the variable count gives every case its own seed.
      RandomFunctions f(variables, seed * 7919 + variables);
      ASSERT_NO_FATAL_FAILURE(f.build(400));
      expect_reduced(f.m);
      // Distinct functions have distinct nodes too.
      std::set<BddNode> nodes;
      // node_of maps tables to nodes, so a node reached from two different tables would fail to
      // insert here.
      for (const auto& [table, node] : f.node_of) EXPECT_TRUE(nodes.insert(node).second);
    }
  }
}

TEST(BddOperations, IdentitiesGiveTheSameNode) {
  BddManager m(6);
  Nodes x;
  for (std::uint32_t v = 0; v < 6; ++v) x.push_back(m.variable(v));
  // Three functions that share variables, so that the identities cannot hold by accident.
  const BddNode a = m.disjoin(m.conjoin(x[0], x[1]), m.negated_variable(2));
  const BddNode b = m.equivalent(x[3], m.negate(x[1]));
  const BddNode c = m.ite(x[4], x[5], m.disjoin(x[0], x[2]));
  using Build = std::function<BddNode()>;
  struct Case {
    const char* name;
    Build left, right;
  };
  const Case cases[] = {
      {"de Morgan, and", [&] { return m.negate(m.conjoin(a, b)); },
       [&] { return m.disjoin(m.negate(a), m.negate(b)); }},
      {"de Morgan, or", [&] { return m.negate(m.disjoin(a, c)); },
       [&] { return m.conjoin(m.negate(a), m.negate(c)); }},
      {"and over or", [&] { return m.conjoin(a, m.disjoin(b, c)); },
       [&] { return m.disjoin(m.conjoin(a, b), m.conjoin(a, c)); }},
      {"or over and", [&] { return m.disjoin(a, m.conjoin(b, c)); },
       [&] { return m.conjoin(m.disjoin(a, b), m.disjoin(a, c)); }},
      {"double negation", [&] { return m.negate(m.negate(c)); }, [&] { return c; }},
      {"ite as sum", [&] { return m.ite(a, b, c); },
       [&] { return m.disjoin(m.conjoin(a, b), m.conjoin(m.negate(a), c)); }},
      {"equivalence", [&] { return m.equivalent(a, c); },
       [&] { return m.disjoin(m.conjoin(a, c), m.conjoin(m.negate(a), m.negate(c))); }},
      {"absorption", [&] { return m.disjoin(b, m.conjoin(b, c)); }, [&] { return b; }},
      {"contradiction", [&] { return m.conjoin(c, m.negate(c)); }, [&] { return kBddFalse; }},
      {"excluded middle", [&] { return m.disjoin(m.negate(a), a); }, [&] { return kBddTrue; }},
      {"self equivalence", [&] { return m.equivalent(b, b); }, [&] { return kBddTrue; }},
      {"negated variable", [&] { return m.negate(x[2]); }, [&] { return m.negated_variable(2); }},
      {"conjoin_all, any order", [&] { return m.conjoin_all(Nodes{a, b, c}); },
       [&] { return m.conjoin(c, m.conjoin(b, a)); }},
      {"disjoin_all, any order", [&] { return m.disjoin_all(Nodes{c, a, b, a}); },
       [&] { return m.disjoin(b, m.disjoin(a, c)); }},
  };
  // Canonical diagrams make equal functions the same node, so the nodes themselves are compared,
  // not just their truth tables.
  for (const Case& c : cases) EXPECT_EQ(c.left(), c.right()) << c.name;
  expect_reduced(m);
}

TEST(BddOperations, EmptyListsGiveTheUnits) {
  BddManager m(2);
  EXPECT_EQ(m.conjoin_all({}), kBddTrue);
  EXPECT_EQ(m.disjoin_all({}), kBddFalse);
  // A single-element list gives back that element unchanged.
  EXPECT_EQ(m.conjoin_all(Nodes{m.variable(1)}), m.variable(1));
}

TEST(BddManager, AddedVariableGoesToTheBottom) {
  BddManager m(0);
  // A manager made with zero variables has none to return yet.
  EXPECT_THROW(m.variable(0), InternalFailure);
  EXPECT_EQ(m.add_variable(), 0u);
  EXPECT_EQ(m.add_variable(), 1u);
  const BddNode f = m.disjoin(m.variable(1), m.variable(0));
  EXPECT_EQ(m.add_variable(), 2u);
  EXPECT_EQ(m.variable_count(), 3u);
  const BddNode g = m.conjoin(m.variable(2), f);
  // Variable 2 was added after 0 and 1, so it is tested last, and g's root still tests variable 0.
  EXPECT_EQ(m.var_of(g), 0u);
  EXPECT_EQ(truth_table(m, g, 3), variable_table(2, 3) & (variable_table(0, 3) | variable_table(1, 3)));
  expect_reduced(m);
}

TEST(BddManager, WalksTheNodesOfAVariable) {
  BddManager m(3);
  const BddNode x = m.variable(1), not_x = m.negated_variable(1);
  EXPECT_FALSE(m.is_terminal(x));
  EXPECT_TRUE(m.is_terminal(kBddFalse) && m.is_terminal(kBddTrue));
  EXPECT_EQ(std::tuple(m.var_of(x), m.low(x), m.high(x)), std::tuple(1u, kBddFalse, kBddTrue));
  EXPECT_EQ(std::tuple(m.var_of(not_x), m.low(not_x), m.high(not_x)), std::tuple(1u, kBddTrue, kBddFalse));
  // Two terminals plus x and not_x give 4 nodes, and asking for variable 1 again reuses x instead
  // of adding a node.
  EXPECT_EQ(m.node_count(), 4u);
  EXPECT_EQ(m.variable(1), x);
  EXPECT_EQ(m.node_count(), 4u);
}

TEST(BddManager, InvalidIndicesFailWithoutChangingTheManager) {
  BddManager m(3);
  const BddNode x = m.variable(0);
  const BddNode y = m.variable(1);
  const BddNode bad = 99;
  using Call = std::function<void()>;
  const std::pair<const char*, Call> cases[] = {
      {"variable", [&] { m.variable(3); }},
      {"negated_variable", [&] { m.negated_variable(3); }},
      {"var_of false", [&] { m.var_of(kBddFalse); }},
      {"var_of true", [&] { m.var_of(kBddTrue); }},
      {"low of terminal", [&] { m.low(kBddFalse); }},
      {"high of terminal", [&] { m.high(kBddTrue); }},
      {"var_of", [&] { m.var_of(bad); }},
      {"low", [&] { m.low(bad); }},
      {"high", [&] { m.high(bad); }},
      {"negate", [&] { m.negate(bad); }},
      {"conjoin", [&] { m.conjoin(x, bad); }},
      {"disjoin", [&] { m.disjoin(bad, y); }},
      {"ite", [&] { m.ite(x, y, bad); }},
      {"equivalent", [&] { m.equivalent(bad, x); }},
      // The bad index comes last: nothing may be built before it is seen.
      {"conjoin_all", [&] { m.conjoin_all(Nodes{x, y, m.negated_variable(2), bad}); }},
      {"disjoin_all", [&] { m.disjoin_all(Nodes{y, x, bad}); }},
      {"reachable", [&] { m.reachable(Nodes{x, bad}); }},
  };
  // Variable 2's negation is built before the count is taken, so the conjoin_all case finds it
  // already present and only the bad index is being tested.
  m.negated_variable(2);
  const std::size_t nodes = m.node_count();
  for (const auto& [name, call] : cases) {
    EXPECT_THROW(call(), InternalFailure) << name;
    // No node may be added on the way to the throw.
    EXPECT_EQ(m.node_count(), nodes) << name;
  }
}

TEST(BddReachable, ListsEachNodeOnceChildrenFirst) {
  RandomFunctions f(7, 11);
  ASSERT_NO_FATAL_FAILURE(f.build(300));
  const BddManager& m = f.m;
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    Nodes roots;
    // One to five roots per round, plus the repeat of the first root added below.
    for (int i = 0; i < 1 + round % 5; ++i) roots.push_back(f.functions[random() % f.functions.size()]);
    roots.push_back(roots.front());  // a repeated root
    const Nodes order = m.reachable(roots);
    expect_children_first(m, order);
    // Exactly the closure of the roots.
    std::set<BddNode> closure;
    // An independent depth-first search gives the closure that reachable must list exactly.
    Nodes pending(roots);
    while (!pending.empty()) {
      const BddNode n = pending.back();
      pending.pop_back();
      if (!closure.insert(n).second || m.is_terminal(n)) continue;
      pending.push_back(m.low(n));
      pending.push_back(m.high(n));
    }
    EXPECT_EQ(std::set<BddNode>(order.begin(), order.end()), closure);
  }
  const struct {
    Nodes roots;
    Nodes expected;
  } fixed[] = {{{}, {}}, {{kBddFalse}, {kBddFalse}}, {{kBddTrue, kBddTrue}, {kBddTrue}}};
  for (const auto& c : fixed) EXPECT_EQ(m.reachable(c.roots), c.expected);
}

// Managers share nothing: the same builds on several threads at once give the same diagrams.
TEST(BddManager, SeparateManagersOnThreadsAgree) {
  constexpr int kThreads = 4;
  constexpr std::uint32_t kVariables = 12;  // bounds every function's size
  std::vector<std::vector<std::tuple<std::uint32_t, BddNode, BddNode>>> dumps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread uses seed 17, so all of them perform the same sequence of operations.
    threads.emplace_back([&dumps, t] {
      BddManager m(kVariables);
      std::mt19937 random(17);
      Nodes fs;
      for (std::uint32_t v = 0; v < kVariables; ++v) fs.push_back(random() % 2 ? m.variable(v) : m.negated_variable(v));
      for (int i = 0; i < 3000; ++i) {
        // Draws from the last 30 results, so the functions keep combining into larger ones.
        auto pick = [&] { return fs[fs.size() - 1 - random() % std::min<std::size_t>(fs.size(), 30)]; };
        const BddNode a = pick(), b = pick(), c = pick();
        switch (random() % 4) {
          case 0: fs.push_back(m.equivalent(a, b)); break;
          case 1: fs.push_back(m.conjoin(a, b)); break;
          case 2: fs.push_back(m.disjoin(a, b)); break;
          default: fs.push_back(m.ite(a, b, c)); break;
        }
      }
      // Terminals are dumped as (n, n, n) and other nodes as (variable, low, high), so equal dumps
      // also require the same node numbering on every thread.
      for (BddNode n : m.reachable(fs))
        dumps[t].emplace_back(m.is_terminal(n) ? n : m.var_of(n), m.is_terminal(n) ? n : m.low(n),
                              m.is_terminal(n) ? n : m.high(n));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // More than 1000 nodes ensures the threads agree on substantial diagrams, not trivial ones.
  EXPECT_GT(dumps[0].size(), 1000u);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(dumps[t], dumps[0]) << "thread " << t;
}

constexpr std::uint32_t kChainVariables = 100000;

// A disjunction (or conjunction) of all variables is a chain through every level, the
// shape that breaks recursive implementations.
void expect_chain(const BddManager& m, BddNode root, bool disjunction) {
  BddNode n = root;
  for (std::uint32_t v = 0; v < kChainVariables; ++v) {
    ASSERT_FALSE(m.is_terminal(n)) << "level " << v;
    ASSERT_EQ(m.var_of(n), v);
    ASSERT_EQ(disjunction ? m.high(n) : m.low(n), disjunction ? kBddTrue : kBddFalse) << "level " << v;
    n = disjunction ? m.low(n) : m.high(n);
  }
  EXPECT_EQ(n, disjunction ? kBddFalse : kBddTrue);
}

TEST(BddLargeDiagrams, ChainsOfAHundredThousandLevelsOnASmallStack) {
  BddManager m(kChainVariables);
  // The results start as kBddFalse so they hold a value even if the body throws before assigning
  // them.
  BddNode disjunction = kBddFalse, conjunction = kBddFalse, shuffled = kBddFalse, de_morgan = kBddFalse;
  Nodes order;
  run_on_small_stack([&] {
    Nodes positive, negative;
    for (std::uint32_t v = 0; v < kChainVariables; ++v) {
      positive.push_back(m.variable(v));
      negative.push_back(m.negated_variable(v));
    }
    disjunction = m.disjoin_all(positive);
    conjunction = m.conjoin_all(positive);
    // Shuffling the arguments must still give the same node, since the order of variables in the
    // diagram is fixed.
    std::shuffle(positive.begin(), positive.end(), std::mt19937(3));
    shuffled = m.disjoin_all(positive);
    // Negating a chain walks all of it in one ite.
    de_morgan = m.negate(m.conjoin_all(negative));
    order = m.reachable(Nodes{disjunction, conjunction});
  });
  expect_chain(m, disjunction, true);
  expect_chain(m, conjunction, false);
  EXPECT_EQ(shuffled, disjunction);
  EXPECT_EQ(de_morgan, disjunction);
  // The two chains share only their last node.
  EXPECT_EQ(order.size(), 2 * std::size_t(kChainVariables) + 1);
  expect_children_first(m, order);
}

struct LimitCase {
  const char* name;
  // prepare fits under the limit, exceed does not; both may keep functions in `built`.
  std::function<void(BddManager&, Nodes& built)> prepare, exceed;
};

TEST(BddLimits, ExceedingMaxNodesThrowsAndKeepsWhatWasBuilt) {
  const LimitCase cases[] = {
      {"variables", [](BddManager&, Nodes&) {},
       [](BddManager& m, Nodes&) {
         // Thirty negated variables each add a node, which is enough to pass the limit.
         for (std::uint32_t v = 0; v < 30; ++v) m.negated_variable(v);
       }},
      {"conjoin_all", [](BddManager& m, Nodes& built) {
         // Twelve equivalences of neighbouring variables overlap, so their conjunction needs many
         // new nodes.
         for (std::uint32_t v = 0; v < 12; ++v) built.push_back(m.equivalent(m.variable(v), m.variable(v + 1)));
       },
       [](BddManager& m, Nodes& built) { m.conjoin_all(built); }},
      {"disjoin_all", [](BddManager& m, Nodes& built) {
         for (std::uint32_t v = 0; v < 30; ++v) built.push_back(m.variable(v));
       },
       [](BddManager& m, Nodes& built) { m.disjoin_all(built); }},
      // Stops one deep ite halfway down.
      {"negate", [](BddManager& m, Nodes& built) {
         Nodes pairs;
         // Fifteen conjunctions of the pairs (0,1), (2,3) and so on up to (28,29), then joined
         // into one disjunction.
         for (std::uint32_t v = 0; v < 30; v += 2) pairs.push_back(m.conjoin(m.variable(v), m.variable(v + 1)));
         built.push_back(m.disjoin_all(pairs));
       },
       [](BddManager& m, Nodes& built) { m.negate(built[0]); }},
  };
  // The cases use variables 0 to 29; the last one is left for a node that cannot exist yet.
  constexpr std::uint32_t kVariables = 31;
  // A small function built before the limit is reached, used to check that it survives the
  // failure.
  auto build_before = [](BddManager& m) { return m.disjoin(m.conjoin(m.variable(0), m.variable(1)), m.variable(2)); };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizes the limit to fall inside `exceed`.
    BddManager unlimited(kVariables);
    Nodes built;
    build_before(unlimited);
    c.prepare(unlimited, built);
    const std::size_t prepared = unlimited.node_count();
    c.exceed(unlimited, built);
    // Requiring at least four new nodes puts the halfway limit strictly inside exceed.
    ASSERT_GE(unlimited.node_count(), prepared + 4);
    // For example, 50 nodes after prepare and 90 after exceed give a limit of 70.
    const std::size_t limit = prepared + (unlimited.node_count() - prepared) / 2;

    BddManager m(kVariables, BddLimits{.max_nodes = limit});
    const BddNode before = build_before(m);
    // The negation is built before the limit is hit, so negating it again later needs no new node.
    const BddNode negated = m.negate(before);
    const TruthTable table = truth_table(m, before, 3);
    built.clear();
    c.prepare(m, built);
    try {
      c.exceed(m, built);
      ADD_FAILURE() << "no BddLimitExceeded";
    } catch (const BddLimitExceeded& e) {
      EXPECT_EQ(e.nodes, limit);
    }
    // The manager stops at exactly the limit and keeps every node it built, including those from
    // the aborted operation.
    EXPECT_EQ(m.node_count(), limit);
    expect_reduced(m);
    EXPECT_EQ(truth_table(m, before, 3), table);
    // Operations that need no new node still work, with the aborted one's stack gone.
    EXPECT_EQ(m.negate(negated), before);
    EXPECT_EQ(m.conjoin(before, kBddTrue), before);
    // Variable 30 was never used, so asking for it needs a node that the full manager cannot add.
    EXPECT_THROW(m.variable(kVariables - 1), BddLimitExceeded);
  }
}

TEST(BddLimits, CancelFlagStopsALargeOperation) {
  std::atomic<bool> cancel{true};
  // The flag is already set, so the first large operation that checks it stops.
  BddManager m(kChainVariables, BddLimits{.cancel = &cancel});
  Nodes variables;
  for (std::uint32_t v = 0; v < kChainVariables; ++v) variables.push_back(m.variable(v));
  // Stops within the first few thousand steps, leaving a half-done operation behind.
  EXPECT_THROW(m.disjoin_all(variables), BddCancelled);
  // The variables take 100002 nodes, so this bound allows fewer than about 10000 nodes from the
  // aborted operation.
  EXPECT_LT(m.node_count(), std::size_t(kChainVariables) + 10000);
  // Clearing the flag lets the same call run to completion, and the half-done nodes must not
  // disturb its result.
  cancel = false;
  expect_chain(m, m.disjoin_all(variables), true);
  expect_reduced(m);
}

}  // namespace
}  // namespace fenlo
