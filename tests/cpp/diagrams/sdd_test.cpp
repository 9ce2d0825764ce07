/*
 * Checks SddManager against truth-table enumeration. Random formulas are built several ways over
 * every vtree kind, and each result must match the formula's table and be one shared node; every
 * reachable node must also meet the canonical-form rules checked in expect_canonical_nodes.
 * Further tests cover scale, with chains and wide disjunctions that must not recurse deeply, and
 * collection of nodes that no Sdd handle reaches. They also cover the live-node limit,
 * cancellation through an atomic flag, and managers on separate threads. Closed-form model counts
 * give the expected values where full tables would be too large.
 */
#include "diagrams/sdd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "diagrams/model_count.hpp"
#include "diagrams/sdd_support.hpp"

namespace fenlo {
namespace {

using testing::Formula;
using testing::Table;
using testing::Way;

std::vector<SddNodeId> ids(const std::vector<Sdd>& fs) {
  std::vector<SddNodeId> out;
  for (const Sdd& f : fs) out.push_back(f.id());
  return out;
}

// Every node reachable from the roots is a compressed, trimmed partition at the lowest
// vtree node that holds its variables, and no two of them are the same function.
void expect_canonical_nodes(const SddManager& m, const std::vector<SddNodeId>& roots) {
  const Vtree& t = m.vtree();
  const std::uint32_t n = m.variable_count();
  // One table per reachable node; each check below compares functions through these tables.
  const auto tables = testing::node_tables(m, roots);
  std::map<std::vector<std::uint64_t>, SddNodeId> by_function;
  for (const auto& [x, table] : tables) {
    // Keyed by the table's words, so a failed emplace means two distinct nodes compute one
    // function.
    const auto [it, fresh] = by_function.emplace(table.words, x);
    EXPECT_TRUE(fresh) << "nodes " << x << " and " << it->second << " are one function";
    // Terminals and literals have no partition to check.
    if (!m.is_decision(x)) continue;
    const VtreeNode v = m.vtree_of(x);
    ASSERT_FALSE(t.is_leaf(v));
    const std::span<const SddElement> elements = m.elements(x);
    ASSERT_GE(elements.size(), 2u);
    Table cover = testing::constant_table(false, n);
    std::set<SddNodeId> subs;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const SddElement e = elements[i];
      // Primes must not be constants; subs may be.
      ASSERT_FALSE(SddManager::is_terminal(e.prime));
      // Primes lie in the left subtree of the node's vtree node, and non-constant subs in the
      // right one.
      EXPECT_TRUE(t.contains(t.left(v), m.vtree_of(e.prime)));
      EXPECT_TRUE(SddManager::is_terminal(e.sub) || t.contains(t.right(v), m.vtree_of(e.sub)));
      // Compressed means no two elements share a sub.
      EXPECT_TRUE(subs.insert(e.sub).second) << "not compressed";
      // Each prime is checked against the union of earlier primes, which proves the primes
      // pairwise disjoint.
      EXPECT_EQ(tables.at(e.prime) & cover, testing::constant_table(false, n)) << "primes overlap";
      cover = cover | tables.at(e.prime);
      if (i > 0) {
        // Elements are stored with strictly increasing prime ids.
        EXPECT_LT(elements[i - 1].prime, e.prime);
      }
    }
    EXPECT_EQ(cover, testing::constant_table(true, n)) << "primes do not cover";
    // {(p, true), (¬p, false)} is just p, so a two-element node with subs false and true must not
    // exist.
    const bool trimmable = elements.size() == 2 && subs == std::set<SddNodeId>{kSddFalse, kSddTrue};
    EXPECT_FALSE(trimmable) << "not trimmed";
    bool left = false, right = false;
    for (std::uint32_t var : t.variables(t.left(v))) left |= testing::depends_on(table, var, n);
    for (std::uint32_t var : t.variables(t.right(v))) right |= testing::depends_on(table, var, n);
    // A node whose function uses variables from only one side belongs at a lower vtree node.
    EXPECT_TRUE(left && right) << "node " << x << " could sit lower";
  }
}

TEST(SddTest, TerminalsAndLiterals) {
  // Three variables on a balanced vtree, with literals of variable 1.
  SddManager m(Vtree::balanced(natural_order(3)));
  const Sdd x = m.literal(1), not_x = m.literal(1, false);
  EXPECT_TRUE(m.constant(true).is_true());
  EXPECT_TRUE(m.constant(false).is_false());
  EXPECT_TRUE(m.is_literal(x.id()));
  EXPECT_EQ(m.literal_variable(not_x.id()), 1u);
  EXPECT_TRUE(m.literal_positive(x.id()));
  EXPECT_FALSE(m.literal_positive(not_x.id()));
  EXPECT_EQ(m.vtree_of(x.id()), m.vtree().leaf(1));
  EXPECT_EQ(m.negate(x), not_x);
  EXPECT_EQ(m.negate(m.constant(true)), m.constant(false));
  EXPECT_TRUE(m.conjoin(x, not_x).is_false());
  EXPECT_TRUE(m.disjoin(x, not_x).is_true());
  // Fixing x's own variable to true gives true; fixing another variable leaves x unchanged.
  EXPECT_EQ(m.condition(x, 1, true), m.constant(true));
  EXPECT_EQ(m.condition(x, 0, true), x);
  const Sdd both = m.conjoin(x, m.literal(2));
  EXPECT_TRUE(m.is_decision(both.id()));
  EXPECT_EQ(m.variables_of(both.id()), (std::vector<std::uint32_t>{1, 2}));
  // The conjunction is expected to count as one decision node with two elements; the literals and
  // terminals below it are not counted.
  EXPECT_EQ(m.node_count(std::vector<SddNodeId>{both.id()}), 1u);
  EXPECT_EQ(m.element_count(std::vector<SddNodeId>{both.id()}), 2u);
}

TEST(SddTest, MisuseFails) {
  SddManager m(Vtree::balanced(natural_order(3)));
  SddManager other(Vtree::balanced(natural_order(3)));
  const Sdd x = m.literal(0);
  // Variable 3 is outside a three-variable manager. The later checks cover mixing two managers, a
  // default-constructed Sdd, elements of a literal, literal_variable of a terminal and an unknown
  // node id.
  EXPECT_THROW(m.literal(3), InternalFailure);
  EXPECT_THROW(m.conjoin(x, other.literal(1)), InternalFailure);
  EXPECT_THROW(m.negate(Sdd()), InternalFailure);
  EXPECT_THROW(m.elements(x.id()), InternalFailure);
  EXPECT_THROW(m.literal_variable(kSddTrue), InternalFailure);
  EXPECT_THROW(m.vtree_of(1000), InternalFailure);
}

TEST(SddTest, ResultsAreTheFunctionsAndEqualFunctionsAreOneNode) {
  std::mt19937 rng(2024);
  // Nine variables give 512 assignments, or eight table words.
  const std::uint32_t n = 9;
  for (const testing::VtreeKind& kind : testing::vtree_kinds()) {
    SCOPED_TRACE(kind.name);
    SddManager m(kind.make(n, rng));
    std::vector<Sdd> roots;
    for (int round = 0; round < 12; ++round) {
      const Formula f = testing::random_formula(rng, n, 5);
      const Table expected = testing::formula_table(f, n);
      const Sdd direct = testing::build(m, f, Way::direct);
      // ASSERT stops the round here, because the checks that follow compare against direct.
      ASSERT_EQ(testing::table_of(m, direct), expected);
      // Node identity is the test: equal functions must be the same node, whatever the way of
      // building.
      for (Way way : {Way::de_morgan, Way::ite, Way::reversed}) EXPECT_EQ(testing::build(m, f, way), direct);
      EXPECT_EQ(m.negate(m.negate(direct)), direct);
      // Shannon expansion on each variable rebuilds the node; conditioning and forgetting
      // are the functions they should be.
      for (std::uint32_t var = 0; var < n; ++var) {
        // Shannon cofactors on var; high must match the table with var fixed to true.
        const Sdd high = m.condition(direct, var, true), low = m.condition(direct, var, false);
        EXPECT_EQ(testing::table_of(m, high), testing::restrict_table(expected, var, true, n));
        const Sdd x = m.literal(var);
        EXPECT_EQ(m.disjoin(m.conjoin(x, high), m.conjoin(m.negate(x), low)), direct);
        EXPECT_EQ(m.ite(x, high, low), direct);
        // Existential quantification of var is high ∨ low.
        EXPECT_EQ(m.exists(direct, var), m.disjoin(high, low));
      }
      roots.push_back(direct);
      // roots holds each function followed by its negation, so roots[2k + 1] is ¬roots[2k].
      roots.push_back(m.negate(direct));
    }
    // Combinations in any order and grouping meet too.
    std::vector<Sdd> shuffled = roots;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    Sdd folded = m.constant(false);
    for (const Sdd& f : shuffled) folded = m.disjoin(f, folded);
    // Because roots holds f and ¬f, both sides are the constant true; the check is that order and
    // grouping reach the same node.
    EXPECT_EQ(m.disjoin_all(roots), folded);
    const Sdd sides = m.conjoin_all(std::vector<Sdd>(roots.begin(), roots.begin() + 3));
    // roots[0] ∧ roots[1] is f ∧ ¬f, so sides is false however the three are grouped.
    EXPECT_EQ(m.conjoin(m.conjoin(roots[2], roots[0]), roots[1]), sides);
    roots.push_back(sides);
    // With roots[1] = ¬roots[0] and roots[3] = ¬roots[2], this is ¬((r0 ∧ ¬r2) ∨ (¬r0 ∧ r2)), the
    // equivalence of r0 and r2.
    EXPECT_EQ(m.equivalent(roots[0], roots[2]), m.negate(m.disjoin(m.conjoin(roots[0], roots[3]),
                                                                  m.conjoin(roots[1], roots[2]))));
    expect_canonical_nodes(m, ids(roots));
  }
}

TEST(SddTest, AnyOfManyOnABalancedVtreeIsLinearAndShallow) {
  // Disjunction of every literal: at most 2n decision nodes and depth at most 2·log2 n.
  for (std::uint32_t n : {64u, 1024u}) {
    SddManager m(Vtree::balanced(natural_order(n)));
    std::vector<Sdd> sources;
    for (std::uint32_t v = 0; v < n; ++v) sources.push_back(m.literal(v));
    const Sdd any = m.disjoin_all(sources);
    // Longest path of decision nodes from the root.
    std::unordered_map<SddNodeId, std::uint32_t> depth;
    std::uint32_t deepest = 0;
    // Children come before parents in reachable, so their depths are stored before use. Terminals
    // and literals get depth 0, and a decision node gets one more than its deepest prime or sub.
    for (SddNodeId x : m.reachable(std::vector<SddNodeId>{any.id()})) {
      std::uint32_t d = 0;
      if (m.is_decision(x))
        for (const SddElement& e : m.elements(x)) d = std::max({d, depth[e.prime] + 1, depth[e.sub] + 1});
      depth[x] = d;
      deepest = std::max(deepest, d);
    }
    // Floor of log2 n: bit_width(64) - 1 = 6, and 1024 gives 10.
    const std::uint32_t log_n = std::bit_width(n) - 1;
    EXPECT_LE(m.node_count(std::vector<SddNodeId>{any.id()}), 2 * n) << n;
    EXPECT_LE(deepest, 2 * log_n) << n;
    // Every assignment but the all-false one is a model, hence 2^n − 1, computed in double.
    EXPECT_EQ(model_count(m, any), std::ldexp(1.0, n) - 1) << n;
  }
}

// A 100,000-variable chain: on a right-linear vtree the implications x_0 -> x_1 -> ...
// make apply, negation and conditioning recurse as deep as the vtree; on a balanced one the
// conjunction x_0 and x_1 and ... (a chain of rules) is built at that scale too.
TEST(SddTest, LongChainsNeedNoDeepCallStack) {
  // A smaller chain under sanitizers.
  const std::uint32_t n = testing::sanitized() ? 20000 : 100000;
  const std::vector<std::uint32_t> order = natural_order(n);
  struct Case {
    std::string name;
    Vtree vtree;
    bool implications;
    double models;        // over all variables
    double first_true;    // with x_0 true
    double last_false;    // with x_{n-1} false
  };
  // Implications x0→…→x_{n−1} hold when the variables are false up to some point and true after
  // it, giving n + 1 models. Conditioning on x0 true forces x1…x_{n−1} true and leaves x0 free,
  // giving 2; x_{n−1} false forces all false, giving 1. The conjunction has 1 model, 2 with x0
  // conditioned, and 0 with x_{n−1} false.
  const Case cases[] = {
      {"right-linear implications", Vtree::right_linear(order), true, double(n) + 1, 2, 1},
      {"balanced conjunction", Vtree::balanced(order), false, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SddManager m(c.vtree);
    Sdd chain = m.constant(true);
    if (c.implications) {
      // From the last link on, each link meets the chain at the top of the vtree.
      for (std::uint32_t v = n - 1; v-- > 0;) chain = m.conjoin(m.disjoin(m.literal(v, false), m.literal(v + 1)), chain);
    } else {
      std::vector<Sdd> literals;
      for (std::uint32_t v = 0; v < n; ++v) literals.push_back(m.literal(v));
      chain = m.conjoin_all(literals);
    }
    EXPECT_EQ(model_count(m, chain), c.models);
    EXPECT_EQ(model_count(m, m.condition(chain, 0, true)), c.first_true);
    EXPECT_EQ(model_count(m, m.conjoin(chain, m.literal(n - 1, false))), c.last_false);
    const Sdd negated = m.negate(chain);
    // Double negation and f ∨ ¬f must give back canonical nodes even at this depth.
    EXPECT_EQ(m.negate(negated), chain);
    EXPECT_TRUE(m.disjoin(chain, negated).is_true());
    // The test expects at most 2n decision nodes.
    EXPECT_LE(m.node_count(std::vector<SddNodeId>{chain.id()}), 2 * std::size_t(n));
  }
}

// ---- Lifetimes

TEST(SddTest, CollectionFreesWhatNoHandleReaches) {
  std::mt19937 rng(17);
  const std::uint32_t n = 10;
  // A collect_after this large keeps automatic collection away, so only the explicit collect calls
  // free nodes.
  SddManager m(Vtree::balanced(natural_order(n)), {.collect_after = std::size_t(1) << 30});
  const Sdd kept = testing::build(m, testing::random_formula(rng, n, 6), Way::direct);
  Sdd copied;
  std::vector<Sdd> dropped;
  {
    Sdd moved = testing::build(m, testing::random_formula(rng, n, 6), Way::direct);
    // copied shares moved's function; moved is then moved into other, and both go out of scope at
    // the closing brace, leaving copied as that function's only handle.
    copied = moved;
    Sdd other = std::move(moved);
    // The five ite-built results stay alive in dropped until it is cleared.
    for (int i = 0; i < 5; ++i) dropped.push_back(testing::build(m, testing::random_formula(rng, n, 6), Way::ite));
  }
  // Tables are taken before collection so they can be compared with the tables read after it.
  const Table kept_table = testing::table_of(m, kept), copied_table = testing::table_of(m, copied);
  m.collect();
  // After collection, the live-node count must equal the decision nodes reachable from the handles
  // still alive.
  EXPECT_EQ(m.stats().nodes, m.node_count(std::vector<SddNodeId>{kept.id(), copied.id(), dropped[0].id(),
                                                                  dropped[1].id(), dropped[2].id(), dropped[3].id(),
                                                                  dropped[4].id()}));
  dropped.clear();
  // collect returns how many nodes it freed, which must be positive once dropped's handles are
  // gone.
  EXPECT_GT(m.collect(), 0u);
  EXPECT_EQ(m.stats().nodes, m.node_count(std::vector<SddNodeId>{kept.id(), copied.id()}));
  EXPECT_EQ(testing::table_of(m, kept), kept_table);
  EXPECT_EQ(testing::table_of(m, copied), copied_table);
  // Assigning a default Sdd releases copied's reference.
  copied = Sdd();
  m.collect();
  EXPECT_EQ(m.stats().nodes, m.node_count(std::vector<SddNodeId>{kept.id()}));
  EXPECT_EQ(m.stats().live_after_collection, m.stats().nodes);
}

// A collection at (almost) every new node, in the middle of operations: intermediate
// results survive, and cache entries of freed nodes do not answer for their slots' reuse.
TEST(SddTest, ResultsStayRightWhenCollectingAtEveryNode) {
  std::mt19937 rng(99);
  const std::uint32_t n = 8;
  // With collect_growth 0 and collect_after 1, collection runs at almost every new node; the vtree
  // is right-linear over a shuffled order.
  SddManager m(Vtree::right_linear(testing::shuffled_order(n, rng)), {.collect_growth = 0.0, .collect_after = 1});
  for (int round = 0; round < 30; ++round) {
    const Formula f = testing::random_formula(rng, n, 5);
    const Sdd built = testing::build(m, f, round % 2 == 0 ? Way::direct : Way::de_morgan);
    ASSERT_EQ(testing::table_of(m, built), testing::formula_table(f, n)) << round;
    // Building again through ite must reach the same node, so no cache entry may return a freed
    // slot's old answer.
    const Sdd again = testing::build(m, f, Way::ite);
    ASSERT_EQ(again, built) << round;
  }
  // More than 100 collections over 30 rounds shows they ran during the operations.
  EXPECT_GT(m.stats().collections, 100u);
  EXPECT_GT(m.stats().freed_nodes, 0u);
}

// Fixpoint-style churn: many results made and dropped, few kept. The limit counts the
// nodes a collection cannot free, so the churn stays within it; holding more fails, and the
// manager goes on after the failure.
TEST(SddTest, NodeLimitCountsLiveNodes) {
  std::mt19937 rng(31);
  const std::uint32_t n = 12;
  // The limit is on live nodes; at most 400 may be held at once.
  const std::size_t limit = 400;
  SddManager m(Vtree::balanced(natural_order(n)), {.max_nodes = limit});
  std::vector<Formula> formulas;
  for (int i = 0; i < 40; ++i) formulas.push_back(testing::random_formula(rng, n, 6));
  for (const Formula& f : formulas) {
    // built is released at the end of each iteration, so its nodes become collectable.
    const Sdd built = testing::build(m, f, Way::direct);
    ASSERT_EQ(testing::table_of(m, built), testing::formula_table(f, n));
  }
  // More nodes were freed than the limit allows to be held, yet the peak stayed within it.
  EXPECT_GT(m.stats().freed_nodes, limit);
  EXPECT_LE(m.stats().peak_nodes, limit);

  const Sdd before = testing::build(m, formulas[0], Way::direct);
  std::vector<Sdd> held;
  // Keeping every result raises the live count until the manager throws SddLimitExceeded.
  EXPECT_THROW(
      {
        for (const Formula& f : formulas) held.push_back(testing::build(m, f, Way::direct));
        for (int i = 0; i < 1000; ++i) held.push_back(testing::build(m, testing::random_formula(rng, n, 7), Way::ite));
      },
      SddLimitExceeded);
  held.clear();
  const Sdd after = testing::build(m, formulas[0], Way::direct);
  // before is still held, so rebuilding the same formula must reach its node.
  EXPECT_EQ(after, before);
  EXPECT_EQ(testing::table_of(m, after), testing::formula_table(formulas[0], n));
  m.collect();
  // After held is cleared, collection leaves only before's nodes.
  EXPECT_EQ(m.stats().nodes, m.node_count(std::vector<SddNodeId>{before.id()}));
}

TEST(SddTest, CancellationStopsAnOperationAndLeavesTheManagerUsable) {
  const std::uint32_t n = 2000;
  std::atomic<bool> cancel{false};
  // The manager reads cancel while it works, so setting it makes the running operation throw
  // SddCancelled.
  SddManager m(Vtree::right_linear(natural_order(n)), {.cancel = &cancel});
  std::vector<Sdd> links;
  // The 1,999 links ¬x_v ∨ x_{v+1}; their conjunction is the implication chain.
  for (std::uint32_t v = 0; v + 1 < n; ++v) links.push_back(m.disjoin(m.literal(v, false), m.literal(v + 1)));
  cancel = true;
  EXPECT_THROW(m.conjoin_all(links), SddCancelled);
  cancel = false;
  const Sdd chain = m.conjoin_all(links);
  // After cancel is cleared the same call completes, with n + 1 = 2001 models.
  EXPECT_EQ(model_count(m, chain), double(n) + 1);
  links.clear();
  m.collect();
  // The cancelled attempt left no extra live nodes once the links are released and collected.
  EXPECT_EQ(m.stats().nodes, m.node_count(std::vector<SddNodeId>{chain.id()}));
}

TEST(SddTest, ManagersOnSeparateThreadsAreIndependent) {
  const std::uint32_t n = 10;
  std::vector<Formula> formulas;
  std::mt19937 rng(4);
  for (int i = 0; i < 20; ++i) formulas.push_back(testing::random_formula(rng, n, 6));
  std::vector<std::vector<Table>> results(2);
  // Each thread owns its manager and writes only results[k]; the formulas are shared but only
  // read.
  auto work = [&](std::size_t k) {
    // Small collection thresholds make collection run during the work.
    SddManager m(Vtree::balanced(natural_order(n)), {.collect_growth = 0.1, .collect_after = 64});
    for (const Formula& f : formulas) results[k].push_back(testing::table_of(m, testing::build(m, f, Way::direct)));
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  ASSERT_EQ(results[0].size(), formulas.size());
  // Both threads must produce identical tables, each equal to the enumerated one.
  EXPECT_EQ(results[0], results[1]);
  for (std::size_t i = 0; i < formulas.size(); ++i) EXPECT_EQ(results[0][i], testing::formula_table(formulas[i], n));
}

}  // namespace
}  // namespace fenlo
