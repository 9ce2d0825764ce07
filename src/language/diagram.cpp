#include "language/diagram.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fenlo {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

GroundAtom atom_of_literal(GroundLiteral literal) { return GroundAtom(literal < 0 ? -std::int64_t(literal) : literal); }

// How one atom is defined: the rules with it in the head.
struct Definition {
  std::vector<const GroundRule*> rules;
  std::vector<const GroundWeightRule*> weight_rules;
};

// One level of the order being made: a choice atom's variable, an auxiliary one, or a free
// leaf pair (`atom` then indexes DiagramInput::free_pairs).
struct Level {
  enum class Kind : std::uint8_t { Choice, DerivedLeaves, UnmadeChoice, FreePair } kind;
  GroundAtom atom;
};

// Everything build_diagram works out about the ground program before building diagrams.
class Analysis {
 public:
  explicit Analysis(const DiagramInput& input) : input_(input), program_(*input.program) {}

  Result<Diagram> run();

 private:
  Status read_rules();
  Status check_stratification();
  void find_relevant(const std::vector<std::vector<std::pair<GroundAtom, bool>>>& depends);
  Error cycle_error(const std::vector<GroundAtom>& members) const;
  void order_variables();
  std::vector<GroundAtom> atom_order() const;
  std::vector<std::vector<GroundAtom>> choice_groups(std::vector<std::uint32_t>& group_of);
  void place_levels(const std::vector<GroundAtom>& order);
  VtreeKind vtree_kind() const;
  Vtree make_vtree(VtreeKind kind) const;
  Vtree min_fill_vtree() const;
  std::vector<std::vector<GroundAtom>> finished_atoms() const;
  void define_atoms(SddManager& m);
  Sdd define(SddManager& m, GroundAtom a);
  void define_cycle(SddManager& m, const std::vector<GroundAtom>& members);
  std::size_t rule_count(GroundAtom a) const {
    return definitions_[a].rules.size() + definitions_[a].weight_rules.size();
  }
  Sdd way(SddManager& m, GroundAtom a, std::size_t k) const;
  Sdd literal(SddManager& m, GroundLiteral l) const;
  Sdd threshold(SddManager& m, const GroundWeightRule& rule) const;
  Sdd choice_support(SddManager& m, GroundAtom a) const;
  Sdd exactly_one(SddManager& m, const std::vector<std::uint32_t>& levels) const;
  std::string atom_name(GroundAtom a) const;
  std::vector<std::string> literal_texts(GroundAtom a, bool positive) const;
  // Whether a symbol of the atom answers yes to `question` (a DiagramInput predicate).
  bool any_symbol(GroundAtom a, const std::function<bool(const DnfAtom&)>& question) const;
  // Calls f with the atom of each body literal of a's rules, in rule order.
  template <class F>
  void for_each_body_atom(GroundAtom a, F&& f) const {
    for (const GroundRule* rule : definitions_[a].rules)
      for (GroundLiteral l : rule->body) f(atom_of_literal(l));
    for (const GroundWeightRule* rule : definitions_[a].weight_rules)
      for (const WeightedLiteral& l : rule->body) f(atom_of_literal(l.literal));
  }

  const DiagramInput& input_;
  const GroundProgram& program_;
  std::size_t n_ = 0;
  std::vector<std::vector<const DnfAtom*>> symbols_;  // by atom
  std::unordered_map<std::string_view, GroundAtom> atom_of_text_;  // the atom each shown text names
  std::vector<std::string> constants_;                // texts of facts shown without an atom
  std::vector<Definition> definitions_;
  std::vector<std::uint8_t> choice_;  // whether the atom heads a choice rule
  std::vector<std::uint8_t> fact_;    // whether a rule without a body derives it
  std::vector<const GroundRule*> constraints_;
  std::vector<const GroundWeightRule*> weight_constraints_;
  std::vector<std::vector<GroundAtom>> components_;  // strongly connected, dependencies first
  std::vector<std::uint8_t> self_loop_;              // whether the atom depends on itself
  std::vector<std::uint8_t> relevant_;               // whether what the diagrams read depends on it
  std::vector<GroundAtom> order_;  // the atoms in the order their levels were placed
  std::vector<Level> levels_;
  std::vector<std::uint32_t> choice_level_;   // by atom, kNone when none
  std::vector<std::uint32_t> derived_level_;  // by atom: the auxiliary of a derived atom with leaves
  std::vector<std::uint32_t> unmade_level_;   // by atom: the auxiliary "could have chosen, did not"
  std::vector<std::vector<std::uint32_t>> groups_;  // levels
  std::vector<bool> groups_sum_to_one_;             // by group
  // Declared before every handle of its nodes, so that the handles go first when a limit or
  // a cancellation ends the build; moved into the diagram at the end.
  std::unique_ptr<SddManager> manager_;
  std::vector<Sdd> f_;  // by atom: its truth in the stable model the choices fix
};

std::string Analysis::atom_name(GroundAtom a) const {
  if (a < symbols_.size() && !symbols_[a].empty()) return symbols_[a].front()->text;
  return "an atom the solver introduced (#" + std::to_string(a) + ")";
}

bool Analysis::any_symbol(GroundAtom a, const std::function<bool(const DnfAtom&)>& question) const {
  if (!question) return false;
  for (const DnfAtom* symbol : symbols_[a])
    if (question(*symbol)) return true;
  return false;
}

std::vector<std::string> Analysis::literal_texts(GroundAtom a, bool positive) const {
  std::vector<std::string> texts;
  for (const DnfAtom* symbol : symbols_[a]) {
    std::string text = positive ? symbol->text : "-" + symbol->text;
    if (input_.has_leaf(text)) texts.push_back(std::move(text));
  }
  return texts;
}

Status Analysis::read_rules() {
  if (!program_.unsupported.empty())
    return Error{ErrorKind::Value, "the diagram method cannot compile a program with " + program_.unsupported.front()};
  n_ = program_.atom_count;
  symbols_.assign(n_, {});
  definitions_.assign(n_, {});
  choice_.assign(n_, 0);
  fact_.assign(n_, 0);
  for (const ShownAtom& shown : program_.shown) {
    if (shown.atom == 0) {
      constants_.push_back(shown.symbol.text);
    } else {
      symbols_[shown.atom].push_back(&shown.symbol);
      atom_of_text_.emplace(shown.symbol.text, shown.atom);
    }
  }
  for (const GroundRule& rule : program_.rules) {
    if (rule.head.empty()) {
      if (!rule.choice) constraints_.push_back(&rule);
      continue;
    }
    if (!rule.choice && rule.head.size() > 1) {
      std::string atoms;
      for (GroundAtom a : rule.head) atoms += (atoms.empty() ? "" : ", ") + atom_name(a);
      return Error{ErrorKind::Value, "the diagram method cannot compile a disjunctive rule (head: " + atoms + ")"};
    }
    for (GroundAtom a : rule.head) {
      definitions_[a].rules.push_back(&rule);
      if (rule.choice) choice_[a] = 1;
      if (!rule.choice && rule.body.empty()) fact_[a] = 1;
    }
  }
  for (const GroundWeightRule& rule : program_.weight_rules) {
    for (const WeightedLiteral& l : rule.body) {
      if (l.weight < 0)
        return Error{ErrorKind::Value, "the diagram method cannot compile a sum with negative weights"};
    }
    if (rule.head.empty()) {
      if (!rule.choice) weight_constraints_.push_back(&rule);
      continue;
    }
    if (!rule.choice && rule.head.size() > 1)
      return Error{ErrorKind::Value, "the diagram method cannot compile a disjunctive rule"};
    for (GroundAtom a : rule.head) {
      definitions_[a].weight_rules.push_back(&rule);
      if (rule.choice) choice_[a] = 1;
    }
  }
  return Ok{};
}

// Tarjan's algorithm without recursion over "a depends on b" edges; components come out
// with their dependencies first. A component with an edge through negation inside it is a
// cycle through negation: its stable models are not fixed by the choices alone.
Status Analysis::check_stratification() {
  std::vector<std::vector<std::pair<GroundAtom, bool>>> depends(n_);  // (atom, through negation)
  for (GroundAtom a = 0; a < n_; ++a) {
    for (const GroundRule* rule : definitions_[a].rules)
      for (GroundLiteral l : rule->body) depends[a].push_back({atom_of_literal(l), l < 0});
    for (const GroundWeightRule* rule : definitions_[a].weight_rules)
      for (const WeightedLiteral& l : rule->body) depends[a].push_back({atom_of_literal(l.literal), l.literal < 0});
  }
  self_loop_.assign(n_, 0);
  for (GroundAtom a = 0; a < n_; ++a)
    for (const auto& [b, negative] : depends[a])
      if (b == a) self_loop_[a] = 1;
  std::vector<std::uint32_t> index(n_, kNone), low(n_, 0), component(n_, kNone);
  std::vector<std::uint8_t> on_stack(n_, 0);
  std::vector<GroundAtom> stack;
  std::vector<std::pair<GroundAtom, std::size_t>> calls;  // (atom, next dependency)
  std::uint32_t counter = 0;
  for (GroundAtom start = 0; start < n_; ++start) {
    if (index[start] != kNone) continue;
    calls.push_back({start, 0});
    while (!calls.empty()) {
      auto& [a, next] = calls.back();
      if (next == 0 && index[a] == kNone) {
        index[a] = low[a] = counter++;
        stack.push_back(a);
        on_stack[a] = 1;
      }
      if (next < depends[a].size()) {
        const GroundAtom b = depends[a][next++].first;
        if (index[b] == kNone) {
          calls.push_back({b, 0});
        } else if (on_stack[b]) {
          low[a] = std::min(low[a], index[b]);
        }
        continue;
      }
      const GroundAtom done = a;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != index[done]) continue;
      std::vector<GroundAtom> members;
      GroundAtom member;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = 0;
        component[member] = std::uint32_t(components_.size());
        members.push_back(member);
      } while (member != done);
      components_.push_back(std::move(members));
    }
  }
  find_relevant(depends);
  // A component that something read depends on must not have a cycle through negation.
  // Elsewhere only an odd one matters: labelling the atoms with the parity of the negations
  // on the way to them from one atom finds it, as an edge that contradicts its labels.
  std::vector<std::int8_t> parity(n_, -1);
  for (const std::vector<GroundAtom>& members : components_) {
    const bool relevant = relevant_[members.front()];
    if (!relevant) {
      parity[members.front()] = 0;
      std::vector<GroundAtom> work{members.front()};
      while (!work.empty()) {
        const GroundAtom a = work.back();
        work.pop_back();
        for (const auto& [b, negative] : depends[a]) {
          if (component[b] != component[a]) continue;
          const std::int8_t expected = std::int8_t(parity[a] ^ std::int8_t(negative));
          if (parity[b] < 0) {
            parity[b] = expected;
            work.push_back(b);
          } else if (parity[b] != expected) {
            return cycle_error(members);
          }
        }
      }
      continue;
    }
    for (GroundAtom a : members)
      for (const auto& [b, negative] : depends[a])
        if (negative && component[b] == component[a]) return cycle_error(members);
  }
  return Ok{};
}

// The atoms the diagrams read, and everything they depend on: the targets, the integrity
// constraints, every choice (its condition says where it can be made) and every derived
// atom with leaves.
void Analysis::find_relevant(const std::vector<std::vector<std::pair<GroundAtom, bool>>>& depends) {
  relevant_.assign(n_, 0);
  std::vector<GroundAtom> work;
  auto reach = [&](GroundAtom a) {
    if (a < n_ && !relevant_[a]) {
      relevant_[a] = 1;
      work.push_back(a);
    }
  };
  for (const std::string& target : input_.target_atoms)
    if (auto it = atom_of_text_.find(target); it != atom_of_text_.end()) reach(it->second);
  for (const GroundRule* rule : constraints_)
    for (GroundLiteral l : rule->body) reach(atom_of_literal(l));
  for (const GroundWeightRule* rule : weight_constraints_)
    for (const WeightedLiteral& l : rule->body) reach(atom_of_literal(l.literal));
  for (GroundAtom a = 0; a < n_; ++a) {
    if (choice_[a] || (!fact_[a] && (!literal_texts(a, true).empty() || !literal_texts(a, false).empty())))
      reach(a);
  }
  while (!work.empty()) {
    const GroundAtom a = work.back();
    work.pop_back();
    for (const auto& [b, negative] : depends[a]) reach(b);
  }
}

Error Analysis::cycle_error(const std::vector<GroundAtom>& members) const {
  std::string atoms;
  std::size_t listed = 0;
  for (GroundAtom m : members) {
    if (listed++ == 8) {
      atoms += ", ...";
      break;
    }
    atoms += (atoms.empty() ? "" : ", ") + atom_name(m);
  }
  return Error{ErrorKind::Value,
               "the diagram method cannot compile a cycle through negation (a program whose stable models are "
               "not fixed by its choices alone); the atoms involved: " + atoms};
}

// The atoms each atom defines itself from, in rule order; listed once, since the traversals
// ask for them one by one (an atom with n rules would otherwise cost n² steps).
using Dependencies = std::vector<std::vector<GroundAtom>>;

// Depth first, each atom after what it depends on: keeps chains of rules together.
std::vector<GroundAtom> depth_first(const Dependencies& dependencies, const std::vector<GroundAtom>& starts) {
  const std::size_t n = dependencies.size();
  std::vector<GroundAtom> order;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::pair<GroundAtom, std::size_t>> stack;  // (atom, next dependency)
  for (GroundAtom start : starts) {
    if (start >= n || visited[start]) continue;
    visited[start] = 1;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      auto& [a, next] = stack.back();
      if (next < dependencies[a].size()) {
        const GroundAtom b = dependencies[a][next++];
        if (!visited[b]) {
          visited[b] = 1;
          stack.push_back({b, 0});
        }
        continue;
      }
      order.push_back(a);
      stack.pop_back();
    }
  }
  return order;
}

// Breadth first, each atom's dependencies together: keeps the atoms of bands of mutually
// recursive rules (influence between neighbours) close.
std::vector<GroundAtom> breadth_first(const Dependencies& dependencies, const std::vector<GroundAtom>& starts) {
  const std::size_t n = dependencies.size();
  std::vector<GroundAtom> order;
  std::vector<std::uint8_t> visited(n, 0);
  for (GroundAtom start : starts) {
    if (start >= n || visited[start]) continue;
    visited[start] = 1;
    order.push_back(start);
    for (std::size_t next = order.size() - 1; next < order.size(); ++next) {
      for (GroundAtom b : dependencies[order[next]]) {
        if (!visited[b]) {
          visited[b] = 1;
          order.push_back(b);
        }
      }
    }
  }
  return order;
}

// How far apart an order puts the atoms of each rule: the sum over rules of the distance
// between the head and each body atom. Diagrams grow with the number of rules a cut
// through the order separates, which this follows.
double spread(const Dependencies& dependencies, const std::vector<GroundAtom>& order) {
  std::vector<std::size_t> position(dependencies.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  double total = 0;
  for (GroundAtom a = 0; a < dependencies.size(); ++a)
    for (GroundAtom b : dependencies[a]) total += std::abs(double(position[a]) - double(position[b]));
  return total;
}

// A static order that keeps the diagrams of typical models small: from the targets through
// the rules that define them, in program order, depth first (a choice atom placed after what
// its choice depends on, a weighted rule's cause next to its body's atoms) or breadth first,
// whichever keeps the atoms of each rule closer together; the members of an exactly-one
// group together, and an auxiliary variable after the variables of the function it stands
// for.
void Analysis::order_variables() {
  order_ = atom_order();
  place_levels(order_);
}

std::vector<GroundAtom> Analysis::atom_order() const {
  Dependencies dependencies(n_);
  for (GroundAtom a = 0; a < n_; ++a) {
    for (const GroundRule* rule : definitions_[a].rules)
      for (GroundLiteral l : rule->body) dependencies[a].push_back(atom_of_literal(l));
    for (const GroundWeightRule* rule : definitions_[a].weight_rules)
      for (const WeightedLiteral& l : rule->body) dependencies[a].push_back(atom_of_literal(l.literal));
  }
  // Where the traversals start: the targets, the constraints' atoms, then every atom.
  std::vector<GroundAtom> starts;
  for (const std::string& target : input_.target_atoms)
    if (auto it = atom_of_text_.find(target); it != atom_of_text_.end()) starts.push_back(it->second);
  for (const GroundRule* rule : constraints_)
    for (GroundLiteral l : rule->body) starts.push_back(atom_of_literal(l));
  for (const GroundWeightRule* rule : weight_constraints_)
    for (const WeightedLiteral& l : rule->body) starts.push_back(atom_of_literal(l.literal));
  for (GroundAtom a = 1; a < n_; ++a) starts.push_back(a);

  // Depth first finishes an atom after what it depends on, so the sources, which change
  // most often, sit near the roots of the diagram and a change re-evaluates few nodes. (A
  // long chain of rules then costs the building quadratic time and memory: each link's
  // diagram is made under all of the chain before it.)
  std::vector<GroundAtom> order = depth_first(dependencies, starts);
  if (std::vector<GroundAtom> other = breadth_first(dependencies, starts);
      spread(dependencies, other) < spread(dependencies, order)) {
    // Breadth first meets an atom before what it depends on; an auxiliary variable still
    // goes after the variables of its function, so derived atoms are finished last.
    std::stable_partition(other.begin(), other.end(), [&](GroundAtom a) { return choice_[a] || fact_[a]; });
    order = std::move(other);
  }
  return order;
}

// The exactly-one groups of the input, as the choice atoms of each that has two or more;
// `group_of` receives each member's group, groups_sum_to_one_ whether the group sums to one.
std::vector<std::vector<GroundAtom>> Analysis::choice_groups(std::vector<std::uint32_t>& group_of) {
  group_of.assign(n_, kNone);
  groups_sum_to_one_.clear();
  std::vector<std::vector<GroundAtom>> group_atoms;
  for (std::size_t i = 0; i < input_.groups.size(); ++i) {
    const std::vector<std::string>& group = input_.groups[i];
    std::vector<GroundAtom> atoms;
    for (const std::string& text : group) {
      auto it = atom_of_text_.find(text);
      if (it == atom_of_text_.end() || !choice_[it->second] || group_of[it->second] != kNone) continue;
      group_of[it->second] = std::uint32_t(group_atoms.size());
      atoms.push_back(it->second);
    }
    if (atoms.size() < 2) {
      for (GroundAtom a : atoms) group_of[a] = kNone;
      continue;
    }
    // A group sums to one only with all of its members.
    groups_sum_to_one_.push_back(i < input_.groups_sum_to_one.size() && input_.groups_sum_to_one[i] &&
                                 atoms.size() == group.size());
    group_atoms.push_back(std::move(atoms));
  }
  return group_atoms;
}

void Analysis::place_levels(const std::vector<GroundAtom>& order) {
  std::vector<std::uint32_t> group_of;
  const std::vector<std::vector<GroundAtom>> group_atoms = choice_groups(group_of);
  groups_.assign(group_atoms.size(), {});
  choice_level_.assign(n_, kNone);
  derived_level_.assign(n_, kNone);
  unmade_level_.assign(n_, kNone);
  auto new_level = [&](Level::Kind kind, GroundAtom a) {
    levels_.push_back(Level{kind, a});
    return std::uint32_t(levels_.size() - 1);
  };
  // Free pairs first: no diagram node tests them, so only the branches into the roots pass
  // over them, and a change of one re-evaluates nothing but those.
  for (std::size_t i = 0; i < input_.free_pairs.size(); ++i) new_level(Level::Kind::FreePair, GroundAtom(i));
  auto place_choice = [&](GroundAtom a) {
    if (choice_level_[a] != kNone) return;
    if (group_of[a] == kNone) {
      choice_level_[a] = new_level(Level::Kind::Choice, a);
      return;
    }
    const std::uint32_t g = group_of[a];
    for (GroundAtom member : group_atoms[g]) {
      choice_level_[member] = new_level(Level::Kind::Choice, member);
      groups_[g].push_back(choice_level_[member]);
    }
  };
  for (GroundAtom a : order) {
    if (choice_[a]) {
      place_choice(a);
      if (any_symbol(a, input_.conditional_negation) && !literal_texts(a, false).empty())
        unmade_level_[a] = new_level(Level::Kind::UnmadeChoice, a);
    } else if (!fact_[a] && (!literal_texts(a, true).empty() || !literal_texts(a, false).empty())) {
      derived_level_[a] = new_level(Level::Kind::DerivedLeaves, a);
    }
  }
}

Sdd Analysis::literal(SddManager& m, GroundLiteral l) const {
  const Sdd& f = f_[atom_of_literal(l)];
  return l < 0 ? m.negate(f) : f;
}

// Whether the weights of the true body literals reach the rule's lower bound: a table over
// the literals from the last to the first, by the weight still needed.
Sdd Analysis::threshold(SddManager& m, const GroundWeightRule& rule) const {
  if (rule.lower <= 0) return m.constant(true);
  const auto need = std::size_t(rule.lower);
  std::vector<Sdd> reach(need + 1, m.constant(false));  // reach[k]: the remaining literals give at least k
  reach[0] = m.constant(true);
  for (std::size_t i = rule.body.size(); i-- > 0;) {
    const Sdd f = literal(m, rule.body[i].literal);
    const auto w = std::size_t(rule.body[i].weight);
    for (std::size_t k = need; k > 0; --k) reach[k] = m.ite(f, reach[k > w ? k - w : 0], reach[k]);
  }
  return reach[need];
}

// The k-th rule of a's definition (its rules, then its weight rules) as a way a holds.
Sdd Analysis::way(SddManager& m, GroundAtom a, std::size_t k) const {
  const Definition& d = definitions_[a];
  if (k < d.rules.size()) {
    const GroundRule& rule = *d.rules[k];
    std::vector<Sdd> body;
    for (GroundLiteral l : rule.body) body.push_back(literal(m, l));
    if (rule.choice) body.push_back(m.literal(choice_level_[a]));
    return m.conjoin_all(body);
  }
  const GroundWeightRule& rule = *d.weight_rules[k - d.rules.size()];
  Sdd way = threshold(m, rule);
  if (rule.choice) way = m.conjoin(way, m.literal(choice_level_[a]));
  return way;
}

Sdd Analysis::define(SddManager& m, GroundAtom a) {
  if (fact_[a]) return m.constant(true);
  std::vector<Sdd> ways;
  for (std::size_t k = 0; k < rule_count(a); ++k) ways.push_back(way(m, a, k));
  return m.disjoin_all(ways);
}

// By component: the atoms no later definition reads once it is defined, and that nothing
// read after the definitions needs (the targets, the constraints, the choices and their
// conditions, the derived atoms with leaves keep theirs). Dropping their functions lets a
// collection free them: a long chain of rules holds one link at a time.
std::vector<std::vector<GroundAtom>> Analysis::finished_atoms() const {
  std::vector<std::uint8_t> kept(n_, 0);
  for (const std::string& target : input_.target_atoms)
    if (auto it = atom_of_text_.find(target); it != atom_of_text_.end()) kept[it->second] = 1;
  for (const GroundRule* rule : constraints_)
    for (GroundLiteral l : rule->body) kept[atom_of_literal(l)] = 1;
  for (const GroundWeightRule* rule : weight_constraints_)
    for (const WeightedLiteral& l : rule->body) kept[atom_of_literal(l.literal)] = 1;
  for (GroundAtom a = 0; a < n_; ++a) {
    if (derived_level_[a] != kNone) kept[a] = 1;
    if (!choice_[a]) continue;
    kept[a] = 1;
    for_each_body_atom(a, [&kept](GroundAtom b) { kept[b] = 1; });
  }
  std::vector<std::uint32_t> last_reader(n_, kNone);
  for (std::uint32_t k = 0; k < components_.size(); ++k) {
    if (!relevant_[components_[k].front()]) continue;
    for (GroundAtom a : components_[k]) for_each_body_atom(a, [&](GroundAtom b) { last_reader[b] = k; });
  }
  std::vector<std::vector<GroundAtom>> finished(components_.size());
  for (GroundAtom b = 0; b < n_; ++b)
    if (!kept[b] && last_reader[b] != kNone) finished[last_reader[b]].push_back(b);
  return finished;
}

// Atoms bottom-up: a component without a cycle is defined from what it depends on; a
// positive cycle is the least fixpoint, reached by defining its atoms again until nothing
// changes (each definition only adds truth, so the iteration ends).
void Analysis::define_atoms(SddManager& m) {
  f_.assign(n_, m.constant(false));
  const std::vector<std::vector<GroundAtom>> finished = finished_atoms();
  for (std::size_t k = 0; k < components_.size(); ++k) {
    const std::vector<GroundAtom>& members = components_[k];
    if (k > 0)
      for (GroundAtom done : finished[k - 1]) f_[done] = m.constant(false);
    if (!relevant_[members.front()]) continue;  // nothing read depends on it
    if (members.size() == 1 && !self_loop_[members.front()]) {
      f_[members.front()] = define(m, members.front());
    } else {
      define_cycle(m, members);
    }
    if (input_.progress != nullptr) input_.progress->count(m.stats().nodes);
  }
}

// The least fixpoint of a positive cycle, by chaotic iteration over a work list: every atom
// defined once, then, as an atom of the cycle grows, only the rules that read it evaluated
// again, each new way disjoined into what its head has (every way only adds truth, so the
// iteration ends, and a head's old ways stay true).
void Analysis::define_cycle(SddManager& m, const std::vector<GroundAtom>& members) {
  const std::unordered_set<GroundAtom> inside(members.begin(), members.end());
  std::unordered_map<GroundAtom, std::vector<std::pair<GroundAtom, std::uint32_t>>> readers;  // (head, rule)
  std::unordered_map<GroundAtom, std::vector<std::uint8_t>> stale;  // by head, by rule
  for (GroundAtom a : members) {
    const Definition& d = definitions_[a];
    stale[a].assign(rule_count(a), 0);
    auto note = [&](GroundAtom b, std::size_t k) {
      if (inside.contains(b)) readers[b].push_back({a, std::uint32_t(k)});
    };
    for (std::size_t k = 0; k < d.rules.size(); ++k)
      for (GroundLiteral l : d.rules[k]->body) note(atom_of_literal(l), k);
    for (std::size_t k = 0; k < d.weight_rules.size(); ++k)
      for (const WeightedLiteral& l : d.weight_rules[k]->body) note(atom_of_literal(l.literal), d.rules.size() + k);
  }
  std::deque<GroundAtom> work;
  std::unordered_set<GroundAtom> queued;
  auto grew = [&](GroundAtom b) {
    for (const auto& [a, k] : readers[b]) {
      stale[a][k] = 1;
      if (queued.insert(a).second) work.push_back(a);
    }
  };
  for (GroundAtom a : members) {
    Sdd first = define(m, a);
    if (first == f_[a]) continue;
    f_[a] = std::move(first);
    grew(a);
  }
  std::vector<Sdd> ways;
  while (!work.empty()) {
    const GroundAtom a = work.front();
    work.pop_front();
    queued.erase(a);
    ways.assign(1, f_[a]);
    std::vector<std::uint8_t>& rules = stale[a];
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (!rules[k]) continue;
      rules[k] = 0;
      ways.push_back(way(m, a, k));
    }
    Sdd next = m.disjoin_all(ways);
    ways.clear();
    if (next == f_[a]) continue;
    f_[a] = std::move(next);
    grew(a);
  }
}

// Where the choice of a could be made: the bodies of its choice rules.
Sdd Analysis::choice_support(SddManager& m, GroundAtom a) const {
  std::vector<Sdd> ways;
  std::vector<Sdd> body;
  for (const GroundRule* rule : definitions_[a].rules) {
    if (!rule->choice) continue;
    body.clear();
    for (GroundLiteral l : rule->body) body.push_back(literal(m, l));
    ways.push_back(m.conjoin_all(body));
  }
  for (const GroundWeightRule* rule : definitions_[a].weight_rules)
    if (rule->choice) ways.push_back(threshold(m, *rule));
  return m.disjoin_all(ways);
}

// The constraints, split into components over disjoint variables. A component that is
// just a group's exactly-one constraint (the program also states it, as weight rules over
// the group) goes into `of_group` and is conjoined only into the roots that read the group
// (with_groups_read); every other component is in `always`.
struct ConstraintParts {
  Sdd always;
  // By group, empty where the group's constraint is in `always`; no entries at all when no
  // group's constraint stands apart.
  std::vector<Sdd> of_group;
};

ConstraintParts split_constraints(SddManager& m, const std::vector<Sdd>& constraints,
                                  const std::vector<Sdd>& exactly_one_of, const std::vector<DiagramVariable>& variables) {
  std::vector<std::uint32_t> parent(variables.size());
  std::iota(parent.begin(), parent.end(), 0u);
  auto find = [&parent](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::vector<std::vector<std::uint32_t>> read(constraints.size());
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    read[i] = m.variables_of(constraints[i].id());
    for (std::uint32_t level : read[i]) parent[find(level)] = find(read[i].front());
  }
  std::vector<std::vector<Sdd>> members(variables.size());
  std::vector<Sdd> always;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (read[i].empty()) always.push_back(constraints[i]);  // a constant
    else members[find(read[i].front())].push_back(constraints[i]);
  }
  ConstraintParts parts;
  parts.of_group.resize(exactly_one_of.size());
  for (std::uint32_t level = 0; level < variables.size(); ++level) {
    if (members[level].empty()) continue;
    Sdd component = m.conjoin_all(members[level]);
    const std::optional<std::size_t> g = variables[level].group;
    if (g && component == exactly_one_of[*g]) parts.of_group[*g] = std::move(component);
    else always.push_back(std::move(component));
  }
  parts.always = m.conjoin_all(always);
  if (std::ranges::all_of(parts.of_group, &Sdd::empty)) parts.of_group.clear();
  return parts;
}

// f (a target's function `holds` conjoined with the constraints in `always`) and the
// constraint of every group f reads whose constraint stands apart. The others factor out of
// f's sum over the models, each as the sum over its group's members, which the circuit's
// paths that skip the group count; so a change of a group f does not read leaves f's nodes
// alone. A group whose constraint stands apart shares no variable with `always` (a
// constraint over any of its variables would have joined its component), so the groups f
// reads are those `holds` reads: looking at holds costs the target's cone, not the model.
Sdd with_groups_read(SddManager& m, const Sdd& f, const Sdd& holds, const ConstraintParts& parts,
                     const std::vector<DiagramVariable>& variables) {
  if (parts.of_group.empty() || f.is_false()) return f;
  std::vector<Sdd> read{f};
  // The variables come in level order, and a group's levels are contiguous.
  std::optional<std::size_t> last;
  for (std::uint32_t level : m.variables_of(holds.id())) {
    const std::optional<std::size_t> g = variables[level].group;
    if (g && g != last && !parts.of_group[*g].empty()) read.push_back(parts.of_group[*g]);
    last = g;
  }
  return m.conjoin_all(read);
}

Sdd Analysis::exactly_one(SddManager& m, const std::vector<std::uint32_t>& levels) const {
  Sdd none = m.constant(true);
  Sdd one = m.constant(false);
  for (std::size_t i = levels.size(); i-- > 0;) {
    const Sdd x = m.literal(levels[i]);
    one = m.ite(x, none, one);
    none = m.ite(x, m.constant(false), none);
  }
  return one;
}

// The vtree the input asks for, or the one that suits the program (see DiagramInput::vtree).
VtreeKind Analysis::vtree_kind() const {
  if (input_.vtree) return *input_.vtree;
  for (const std::vector<GroundAtom>& members : components_)
    if (relevant_[members.front()] && (members.size() > 1 || self_loop_[members.front()])) return VtreeKind::RightLinear;
  return VtreeKind::MinFill;
}

// Over the levels in their order, each exactly-one group one subtree.
Vtree Analysis::make_vtree(VtreeKind kind) const {
  const auto count = std::uint32_t(levels_.size());
  if (count == 0) return Vtree();
  if (kind == VtreeKind::MinFill) return min_fill_vtree();
  const std::vector<std::uint32_t> order = natural_order(count);
  return kind == VtreeKind::Balanced ? Vtree::balanced(order, groups_) : Vtree::right_linear(order, groups_);
}

// The primal graph has a vertex per atom (then one per free pair) and a clique per rule and
// constraint; min-fill eliminates it (each group as one vertex), and the vtree over the
// levels follows the elimination forest, each level at its atom's place (an atom without a
// level only joins what was eliminated below it). Where the structure has no small
// separators (targets reading sources picked at random), the elimination stops at a width
// bound (MinFillLimits) and leaves a core in the level order, as the balanced vtree has it,
// with each eliminated subtree beside the first core atom it meets: so the cost of the
// elimination stays linear in the program, and a target whose cone is separated from the
// rest by few atoms keeps its subtree.
Vtree Analysis::min_fill_vtree() const {
  const auto vertices = std::uint32_t(n_ + input_.free_pairs.size());
  PrimalGraph graph(vertices);
  std::vector<std::uint32_t> clique;
  auto add_rule = [&](std::optional<GroundAtom> head, auto&& body, auto&& atom_of) {
    clique.clear();
    if (head) clique.push_back(*head);
    for (const auto& l : body) clique.push_back(atom_of(l));
    graph.add_clique(clique);
  };
  auto plain = [](GroundLiteral l) { return atom_of_literal(l); };
  auto weighted = [](const WeightedLiteral& l) { return atom_of_literal(l.literal); };
  for (GroundAtom a = 0; a < n_; ++a) {
    for (const GroundRule* rule : definitions_[a].rules) add_rule(a, rule->body, plain);
    for (const GroundWeightRule* rule : definitions_[a].weight_rules) add_rule(a, rule->body, weighted);
  }
  for (const GroundRule* rule : constraints_) add_rule(std::nullopt, rule->body, plain);
  for (const GroundWeightRule* rule : weight_constraints_) add_rule(std::nullopt, rule->body, weighted);

  std::vector<std::vector<std::uint32_t>> levels_of(vertices);
  for (std::uint32_t level = 0; level < levels_.size(); ++level) {
    const auto [kind, a] = levels_[level];
    levels_of[kind == Level::Kind::FreePair ? n_ + a : a].push_back(level);
  }
  std::vector<std::vector<std::uint32_t>> group_vertices;
  for (const std::vector<std::uint32_t>& group : groups_) {
    group_vertices.emplace_back();
    for (std::uint32_t level : group) group_vertices.back().push_back(levels_[level].atom);
  }
  // What the elimination leaves as its core keeps the order of the levels.
  std::vector<std::uint32_t> rank(vertices, UINT32_MAX);
  for (std::uint32_t i = 0; i < input_.free_pairs.size(); ++i) rank[n_ + i] = i;
  for (std::uint32_t i = 0; i < order_.size(); ++i) rank[order_[i]] = std::uint32_t(input_.free_pairs.size()) + i;
  EliminationForest forest = min_fill_elimination(graph, group_vertices, MinFillLimits{.rank = rank});
  for (std::vector<std::uint32_t>& unit : forest.units) {
    std::vector<std::uint32_t> levels;
    for (std::uint32_t v : unit) levels.insert(levels.end(), levels_of[v].begin(), levels_of[v].end());
    unit = std::move(levels);
  }
  return elimination_vtree(forest, EliminationShape::balanced);
}

Result<Diagram> Analysis::run() {
  FENLO_RETURN_IF_ERROR(read_rules());
  FENLO_RETURN_IF_ERROR(check_stratification());
  order_variables();

  Diagram diagram;
  diagram.vtree = vtree_kind();
  manager_ = std::make_unique<SddManager>(make_vtree(diagram.vtree), input_.limits);
  SddManager& m = *manager_;
  define_atoms(m);

  // The stable models: every choice as its atom turned out, every auxiliary variable as the
  // function it stands for, no integrity constraint violated.
  std::vector<Sdd> constraints;
  diagram.variables.assign(levels_.size(), {});
  for (std::uint32_t level = 0; level < levels_.size(); ++level) {
    const auto [kind, a] = levels_[level];
    DiagramVariable& variable = diagram.variables[level];
    const Sdd x = m.literal(level);
    switch (kind) {
      case Level::Kind::Choice: {
        // A free choice's variable takes both values where the choice cannot be made; the
        // atom holds where it is made (f_[a] is the choice's condition and x).
        if (!(f_[a] == x) && !any_symbol(a, input_.free_choice)) constraints.push_back(m.equivalent(x, f_[a]));
        variable.when_true = literal_texts(a, true);
        if (unmade_level_[a] == kNone) variable.when_false = literal_texts(a, false);
        break;
      }
      case Level::Kind::UnmadeChoice: {
        const Sdd support = choice_support(m, a);
        if (support.is_true()) {
          // The choice can always be made: its false literal belongs to the choice itself,
          // and this level stands for nothing (auxiliary, so that no path counts it twice).
          diagram.variables[choice_level_[a]].when_false = literal_texts(a, false);
          variable.auxiliary = true;
          break;
        }
        variable.auxiliary = true;
        variable.when_true = literal_texts(a, false);
        constraints.push_back(m.equivalent(x, m.conjoin(m.literal(choice_level_[a], false), support)));
        break;
      }
      case Level::Kind::FreePair: {
        const auto& [positive, negated] = input_.free_pairs[a];
        if (input_.has_leaf(positive)) variable.when_true.push_back(positive);
        if (input_.has_leaf(negated)) variable.when_false.push_back(negated);
        break;
      }
      case Level::Kind::DerivedLeaves: {
        variable.auxiliary = true;
        if (f_[a].is_true() || f_[a].is_false()) {
          // True (or false) in every model: a constant factor, not a decision.
          for (std::string& text : literal_texts(a, f_[a].is_true())) diagram.constant_literals.push_back(std::move(text));
          break;
        }
        variable.when_true = literal_texts(a, true);
        variable.when_false = literal_texts(a, false);
        constraints.push_back(m.equivalent(x, f_[a]));
        break;
      }
    }
  }
  std::vector<Sdd> exactly_one_of;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    exactly_one_of.push_back(exactly_one(m, groups_[g]));
    constraints.push_back(exactly_one_of.back());
    for (std::uint32_t level : groups_[g]) diagram.variables[level].group = g;
  }
  std::vector<Sdd> body;
  for (const GroundRule* rule : constraints_) {
    body.clear();
    for (GroundLiteral l : rule->body) body.push_back(literal(m, l));
    constraints.push_back(m.negate(m.conjoin_all(body)));
  }
  for (const GroundWeightRule* rule : weight_constraints_) constraints.push_back(m.negate(threshold(m, *rule)));
  ConstraintParts stable = split_constraints(m, constraints, exactly_one_of, diagram.variables);
  constraints.clear();
  exactly_one_of.clear();

  for (const std::string& text : constants_)
    if (input_.has_leaf(text)) diagram.constant_literals.push_back(text);
  for (GroundAtom a = 0; a < n_; ++a) {
    if (!fact_[a] || choice_[a]) continue;
    for (std::string& text : literal_texts(a, true)) diagram.constant_literals.push_back(std::move(text));
  }
  const std::unordered_set<std::string_view> constant_atoms(constants_.begin(), constants_.end());
  for (const std::string& target : input_.target_atoms) {
    Sdd holds = m.constant(false);
    if (constant_atoms.contains(target)) {
      holds = m.constant(true);
    } else if (auto it = atom_of_text_.find(target); it != atom_of_text_.end()) {
      holds = f_[it->second];
    }
    diagram.roots.push_back(with_groups_read(m, m.conjoin(holds, stable.always), holds, stable, diagram.variables));
    if (input_.progress != nullptr) input_.progress->count(m.stats().nodes);
  }
  diagram.groups = std::move(groups_);
  diagram.groups_sum_to_one = std::move(groups_sum_to_one_);
  // Only what the roots reach is kept for the circuit.
  stable = {};
  f_.clear();
  m.collect();
  diagram.manager = std::move(manager_);
  return diagram;
}

}  // namespace

Result<VtreeKind> vtree_from_name(std::string_view name) {
  if (name == "right-linear") return VtreeKind::RightLinear;
  if (name == "balanced") return VtreeKind::Balanced;
  if (name == "min-fill") return VtreeKind::MinFill;
  return Error{ErrorKind::Value,
               "vtree must be \"right-linear\", \"balanced\" or \"min-fill\", got \"" + std::string(name) + "\""};
}

Result<Diagram> build_diagram(const DiagramInput& input) { return Analysis(input).run(); }

}  // namespace fenlo
