// Truth tables, random formulas and vtrees of every kind, for checking SDDs against
// enumeration.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagrams/primal_graph.hpp"
#include "diagrams/sdd.hpp"
#include "diagrams/vtree.hpp"

namespace fenlo::testing {

// Reports whether the environment variable FENLO_SANITIZED is set, to any value including an empty
// one; the chain test uses it to run with 20,000 variables instead of 100,000.
inline bool sanitized() { return std::getenv("FENLO_SANITIZED") != nullptr; }

// The values of a function under the 2^n assignments; bit a is its value where variable v
// is true iff bit v of a is.
struct Table {
  // Bit a sits at position a % 64 of words[a / 64]. For n below 6 only the low 2^n bits of the
  // single word are used, and the rest must stay zero so that the defaulted == compares functions
  // rather than padding.
  std::vector<std::uint64_t> words;
  bool operator==(const Table&) const = default;
};

// Packs 2^n bits into 64-bit words: for n = 9, 512 bits need 1 << 3 = 8 words, and any n up to 6
// fits in one word.
inline std::size_t words_for(std::uint32_t n) { return n <= 6 ? 1 : std::size_t(1) << (n - 6); }

// Keeps the bits of the last word that belong to real assignments. For n = 3, (1 << 8) - 1 keeps
// eight bits. From n = 6 on every bit is used, and the n >= 6 test also keeps the shift below 64.
inline std::uint64_t last_mask(std::uint32_t n) { return n >= 6 ? ~0ULL : (1ULL << (1u << n)) - 1; }

inline Table constant_table(bool value, std::uint32_t n) {
  Table t{std::vector<std::uint64_t>(words_for(n), value ? ~0ULL : 0)};
  // Clears the padding that ~0 set, so a true constant equals a table built bit by bit.
  t.words.back() &= last_mask(n);
  return t;
}

inline Table variable_table(std::uint32_t v, std::uint32_t n) {
  Table t{std::vector<std::uint64_t>(words_for(n), 0)};
  // Visits all 2^n assignments and sets bit a exactly when bit v of a is set.
  for (std::size_t a = 0; a < (std::size_t(1) << n); ++a)
    if ((a >> v) & 1) t.words[a / 64] |= 1ULL << (a % 64);
  return t;
}

// Both operands must cover the same n, since the loop reads b at every index of a. Padding stays
// zero because it is zero in both operands.
inline Table operator&(Table a, const Table& b) {
  for (std::size_t i = 0; i < a.words.size(); ++i) a.words[i] &= b.words[i];
  return a;
}
inline Table operator|(Table a, const Table& b) {
  for (std::size_t i = 0; i < a.words.size(); ++i) a.words[i] |= b.words[i];
  return a;
}
inline Table negation(Table a, std::uint32_t n) {
  // Complementing also sets the padding bits, so the next line clears them again. Without that,
  // ~false would not compare equal to constant_table(true, n).
  for (std::uint64_t& w : a.words) w = ~w;
  a.words.back() &= last_mask(n);
  return a;
}
inline bool value_at(const Table& t, std::size_t a) { return (t.words[a / 64] >> (a % 64)) & 1; }

// The function with variable v fixed.
inline Table restrict_table(const Table& t, std::uint32_t v, bool value, std::uint32_t n) {
  Table out = constant_table(false, n);
  // For each assignment a, reads t at a with bit v forced to the given value, so the result
  // ignores v. For example, v = 1 and value true reads a = 0b100 at b = 0b110.
  for (std::size_t a = 0; a < (std::size_t(1) << n); ++a) {
    const std::size_t b = value ? a | (std::size_t(1) << v) : a & ~(std::size_t(1) << v);
    if (value_at(t, b)) out.words[a / 64] |= 1ULL << (a % 64);
  }
  return out;
}

inline bool depends_on(const Table& t, std::uint32_t v, std::uint32_t n) {
  // v matters exactly when the two cofactors differ somewhere.
  return restrict_table(t, v, true, n) != restrict_table(t, v, false, n);
}

// The table of every node reachable from the roots.
inline std::unordered_map<SddNodeId, Table> node_tables(const SddManager& m, const std::vector<SddNodeId>& roots) {
  const std::uint32_t n = m.variable_count();
  std::unordered_map<SddNodeId, Table> tables;
  // A decision node reads the tables of its primes and subs with at, so reachable must list them
  // before the nodes that use them; otherwise at throws. A decision node's table is the union over
  // its elements of prime ∧ sub.
  for (SddNodeId x : m.reachable(roots)) {
    if (SddManager::is_terminal(x)) {
      tables[x] = constant_table(x == kSddTrue, n);
    } else if (m.is_literal(x)) {
      const Table t = variable_table(m.literal_variable(x), n);
      tables[x] = m.literal_positive(x) ? t : negation(t, n);
    } else {
      Table t = constant_table(false, n);
      for (const SddElement& e : m.elements(x)) t = t | (tables.at(e.prime) & tables.at(e.sub));
      tables[x] = t;
    }
  }
  return tables;
}

inline Table table_of(const SddManager& m, const Sdd& f) { return node_tables(m, {f.id()}).at(f.id()); }

// A random formula over n variables: literals joined by and, or, not, xor (as a tree).
struct Formula {
  // var and positive are read only for literals. parts holds one child for negation and two for
  // the binary kinds.
  enum class Kind { literal, conjunction, disjunction, negation, exclusive } kind;
  std::uint32_t var = 0;
  bool positive = true;
  std::vector<Formula> parts;
};

inline Formula random_formula(std::mt19937& rng, std::uint32_t n, int depth) {
  std::uniform_int_distribution<int> pick(0, 9);
  // The walk stops at depth 0, and otherwise with chance 2/10 on a separate draw. The literal's
  // sign comes from yet another draw, positive with chance 5/10.
  if (depth == 0 || pick(rng) < 2)
    return {Formula::Kind::literal, std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng), pick(rng) < 5, {}};
  const int k = pick(rng);
  if (k == 0) return {Formula::Kind::negation, 0, true, {random_formula(rng, n, depth - 1)}};
  // k = 0 (already taken) is negation, 1–3 conjunction, 4–7 disjunction, and 8–9 exclusive or.
  const auto kind = k < 4 ? Formula::Kind::conjunction : k < 8 ? Formula::Kind::disjunction : Formula::Kind::exclusive;
  return {kind, 0, true, {random_formula(rng, n, depth - 1), random_formula(rng, n, depth - 1)}};
}

inline Table formula_table(const Formula& f, std::uint32_t n) {
  switch (f.kind) {
    case Formula::Kind::literal: {
      const Table t = variable_table(f.var, n);
      return f.positive ? t : negation(t, n);
    }
    case Formula::Kind::negation:
      return negation(formula_table(f.parts[0], n), n);
    case Formula::Kind::conjunction:
      return formula_table(f.parts[0], n) & formula_table(f.parts[1], n);
    case Formula::Kind::disjunction:
      return formula_table(f.parts[0], n) | formula_table(f.parts[1], n);
    case Formula::Kind::exclusive: {
      const Table a = formula_table(f.parts[0], n), b = formula_table(f.parts[1], n);
      // Exclusive or as (a ∧ ¬b) ∨ (¬a ∧ b), using only the operators the tables provide.
      return (a & negation(b, n)) | (negation(a, n) & b);
    }
  }
  // Each enumerator returns inside the switch, so this line is reached only for a value outside
  // the enum.
  return {};
}

// The ways of building a formula that must meet in one node.
enum class Way { direct, de_morgan, ite, reversed };

inline Sdd build(SddManager& m, const Formula& f, Way way) {
  if (f.kind == Formula::Kind::literal) return m.literal(f.var, f.positive);
  if (f.kind == Formula::Kind::negation) return m.negate(build(m, f.parts[0], way));
  // Under reversed, the children of every binary node are built and passed in swapped order. The
  // other ways keep the formula's order.
  Sdd a = build(m, f.parts[way == Way::reversed ? 1 : 0], way);
  Sdd b = build(m, f.parts[way == Way::reversed ? 0 : 1], way);
  const bool conjunction = f.kind == Formula::Kind::conjunction;
  if (f.kind == Formula::Kind::exclusive) {
    // Exclusive or ignores de_morgan and reversed beyond that operand swap; only ite gives it a
    // different route, ite(a, ¬b, b).
    if (way == Way::ite) return m.ite(a, m.negate(b), b);
    return m.disjoin(m.conjoin(a, m.negate(b)), m.conjoin(m.negate(a), b));
  }
  switch (way) {
    case Way::direct:
    case Way::reversed:
      return conjunction ? m.conjoin(a, b) : m.disjoin(a, b);
    case Way::de_morgan:
      // De Morgan duals: a ∧ b as ¬(¬a ∨ ¬b) and a ∨ b as ¬(¬a ∧ ¬b). Each way reaches the same
      // function through different manager operations, so a canonical manager must return the same
      // node for all of them.
      return conjunction ? m.negate(m.disjoin(m.negate(a), m.negate(b)))
                         : m.negate(m.conjoin(m.negate(a), m.negate(b)));
    case Way::ite:
      // a ∧ b is ite(a, b, false) and a ∨ b is ite(a, true, b).
      return conjunction ? m.ite(a, b, m.constant(false)) : m.ite(a, m.constant(true), b);
  }
  return {};
}

// Vtrees of every kind this library makes, over n variables.
struct VtreeKind {
  std::string name;
  // Takes the variable count and a generator; kinds that do not shuffle or draw a graph ignore the
  // generator.
  std::function<Vtree(std::uint32_t n, std::mt19937& rng)> make;
};

inline std::vector<std::uint32_t> shuffled_order(std::uint32_t n, std::mt19937& rng) {
  std::vector<std::uint32_t> order = natural_order(n);
  // A random permutation of natural_order(n) drawn from rng; each call advances the shared
  // generator.
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// A random graph with about two edges per variable.
inline PrimalGraph random_graph(std::uint32_t n, std::mt19937& rng) {
  PrimalGraph graph(n);
  std::uniform_int_distribution<std::uint32_t> var(0, n - 1);
  // Draws 2n pairs of random variables. A pair may repeat one variable or an earlier edge, so the
  // edge count is only about 2n.
  for (std::uint32_t i = 0; i < 2 * n; ++i) {
    const std::uint32_t clique[] = {var(rng), var(rng)};
    graph.add_clique(clique);
  }
  return graph;
}

inline std::vector<VtreeKind> vtree_kinds() {
  // Six kinds. The last three consume draws from rng, so the order in which kinds are made changes
  // the random formulas drawn after them from the same generator.
  return {
      {"balanced", [](std::uint32_t n, std::mt19937&) { return Vtree::balanced(natural_order(n)); }},
      {"right_linear", [](std::uint32_t n, std::mt19937&) { return Vtree::right_linear(natural_order(n)); }},
      {"left_linear", [](std::uint32_t n, std::mt19937&) { return Vtree::left_linear(natural_order(n)); }},
      {"balanced_shuffled",
       [](std::uint32_t n, std::mt19937& rng) { return Vtree::balanced(shuffled_order(n, rng)); }},
      {"min_fill_balanced",
       [](std::uint32_t n, std::mt19937& rng) {
         return min_fill_vtree(random_graph(n, rng), {}, EliminationShape::balanced);
       }},
      {"min_fill_tree",
       [](std::uint32_t n, std::mt19937& rng) { return min_fill_vtree(random_graph(n, rng), {}, EliminationShape::tree); }},
  };
}

}  // namespace fenlo::testing
