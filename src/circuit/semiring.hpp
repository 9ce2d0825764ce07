// The six semirings of the circuits.
//
// A semiring is a stateless type with static operations: how a raw leaf input is stored
// (encode_leaf_vec), how a node combines its inputs (reset_term, multiply, the running
// Sum with add and finish), the empty-circuit value, the complement used for negated
// leaves and how results are reported (decode_vec). Everything that computes over values
// is a template over one of these types; nothing dispatches on the semiring at run time.
//
// Evaluation order for one node: sum = Sum(n); for each product: reset_term(term), then
// multiply(term, column) per column in ascending order, then add(sum, term); finally
// finish(sum). A node without products yields empty_value(n).
//
// Traits are static members too: `name`, `pair_sums_to_one` (below), `stores_logarithms`
// (values are logarithms: shown exponentiated) and `shape` (how a value is laid out over a
// circuit's value_size slots, which fixes the lengths a leaf update takes: value_length.hpp).
// The list of semirings is FENLO_FOR_EACH_SEMIRING at the end of this file; everything that
// enumerates them (AllSemirings, names, with_semiring, the Python classes' variants) is
// made from it, so a new semiring is its type and one line there.
//
// A negated leaf holds the encoding of 1 − x where its partner holds that of x (complement).
// pair_sums_to_one says whether such a pair always sums to the semiring's one: then a choice
// that an explanation leaves open needs no factor, elsewhere it counts as the sum of its two
// sides.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/value.hpp"

namespace fenlo {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// How a semiring lays a value out over a circuit's value_size slots.
enum class ValueShape {
  SlotWise,           // one independent value per slot
  ValueAndGradients,  // slot 0 the value, each other slot its derivative by one leaf
  ExplanationBlocks,  // four blocks of value_size / 4: P, then the computed ones
};

namespace semiring_detail {

// min(max(x, 0), 1) with NaN passed through.
inline double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// max and min that ignore one NaN operand, as std::fmax and std::fmin without the library
// call: the larger (smaller) of the two, the other one if one is NaN.
inline double max_ignoring_nan(double a, double b) { return (b > a || a != a) ? b : a; }
inline double min_ignoring_nan(double a, double b) { return (b < a || a != a) ? b : a; }

inline double log_clamped(double x) { return std::log(clamp01(x)); }

// 1 − x per slot: the raw value of a negated leaf, as the readers compute it.
inline Vector one_minus(View raw) {
  Vector out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = 1.0 - raw[i];
  return out;
}

[[noreturn]] void broadcast_failure(std::size_t column, std::size_t value_size);
[[noreturn]] void length_mismatch(std::size_t column, std::size_t value_size);

// A column of length 1 is spread over every slot; any other length must equal the term's.
inline bool broadcasts(View column, std::size_t value_size) {
  if (column.size() == value_size) return false;
  if (column.size() == 1) return true;
  broadcast_failure(column.size(), value_size);
}

inline void require_exact(View column, std::size_t value_size) {
  if (column.size() != value_size) length_mismatch(column.size(), value_size);
}

// The first value_size slots of the column are read.
inline void require_prefix(View column, std::size_t value_size) {
  if (column.size() < value_size) check_index(value_size - 1, column.size());
}

template <class F>
Vector map(View raw, F f) {
  Vector out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = f(raw[i]);
  return out;
}

// A running sum that is a single vector starting at `identity`.
struct PlainSum {
  PlainSum(std::size_t n, double identity) : value(n, identity) {}
  Vector value;
};

// The sum of the semirings that sum by maximum, slot by slot (a NaN term is passed over).
struct MaxSum {
  using Sum = PlainSum;
  static void add(Sum& sum, View term) {
    for (std::size_t k = 0; k < term.size(); ++k) sum.value[k] = max_ignoring_nan(sum.value[k], term[k]);
  }
  static Vector finish(Sum& sum) { return std::move(sum.value); }
};

}  // namespace semiring_detail

// Natural log of a probability; sums by streaming log-sum-exp.
struct LogProb {
  static constexpr const char* name = "LogProb";
  static constexpr bool pair_sums_to_one = true;  // log(x) ⊕ log(1 − x) = log 1
  static constexpr bool stores_logarithms = true;
  static constexpr ValueShape shape = ValueShape::SlotWise;

  static Vector encode_leaf_vec(View raw, std::uint32_t /*leaf_index*/) {
    return semiring_detail::map(raw, semiring_detail::log_clamped);
  }
  static Vector decode_vec(View v) { return semiring_detail::map(v, [](double x) { return std::exp(x); }); }
  static Vector complement(View raw) { return encode_leaf_vec(semiring_detail::one_minus(raw), 0); }
  static Vector empty_value(std::size_t n) { return Vector(n, -kInf); }
  static Vector placeholder(std::size_t n) { return Vector(n, -kInf); }

  static void reset_term(MutView term) { std::fill(term.begin(), term.end(), 0.0); }

  static void multiply(MutView term, View column) {
    double* t = term.data();
    const double* c = column.data();
    const std::size_t n = term.size();
    if (semiring_detail::broadcasts(column, n)) {
      const double b = c[0];
      for (std::size_t k = 0; k < n; ++k) t[k] += b;
    } else {
      for (std::size_t k = 0; k < n; ++k) t[k] += c[k];
    }
  }

  // Running maximum and the sum scaled by it.
  struct Sum {
    explicit Sum(std::size_t n) : max(n, -kInf), scaled(n, 0.0) {}
    Vector max;
    Vector scaled;
  };

  static void add(Sum& sum, View term) {
    double* m = sum.max.data();
    double* s = sum.scaled.data();
    const double* t = term.data();
    for (std::size_t k = 0; k < term.size(); ++k) {
      const double next = semiring_detail::max_ignoring_nan(m[k], t[k]);
      // exp(M − m') is exactly 1 when a finite maximum stays; the call is skipped then.
      if (m[k] == -kInf) {
        s[k] *= 0.0;
      } else if (m[k] != next || m[k] == kInf) {
        s[k] *= std::exp(m[k] - next);
      }
      m[k] = next;
      if (next != -kInf && !std::isnan(next)) s[k] += std::exp(t[k] - next);
    }
  }

  static Vector finish(Sum& sum) {
    Vector out(sum.max.size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = sum.max[k] + std::log(sum.scaled[k]);
    return out;
  }
};

// Natural log of a probability; the sum keeps the best product.
struct MaxProduct : semiring_detail::MaxSum {
  static constexpr const char* name = "MaxProduct";
  static constexpr bool pair_sums_to_one = false;  // max(x, 1 − x)
  static constexpr bool stores_logarithms = true;
  static constexpr ValueShape shape = ValueShape::SlotWise;

  static Vector encode_leaf_vec(View raw, std::uint32_t) {
    return semiring_detail::map(raw, semiring_detail::log_clamped);
  }
  static Vector decode_vec(View v) { return semiring_detail::map(v, [](double x) { return std::exp(x); }); }
  static Vector complement(View raw) { return encode_leaf_vec(semiring_detail::one_minus(raw), 0); }
  static Vector empty_value(std::size_t n) { return Vector(n, -kInf); }
  static Vector placeholder(std::size_t n) { return Vector(n, -kInf); }

  static void reset_term(MutView term) { std::fill(term.begin(), term.end(), 0.0); }
  static void multiply(MutView term, View column) { LogProb::multiply(term, column); }

  static Sum make_sum(std::size_t n) { return Sum(n, -kInf); }
};

// Truth degrees, unclamped: min for products, max for sums.
struct Fuzzy : semiring_detail::MaxSum {
  static constexpr const char* name = "Fuzzy";
  static constexpr bool pair_sums_to_one = false;  // max(x, 1 − x)
  static constexpr bool stores_logarithms = false;
  static constexpr ValueShape shape = ValueShape::SlotWise;

  static Vector encode_leaf_vec(View raw, std::uint32_t) { return Vector(raw.begin(), raw.end()); }
  static Vector decode_vec(View v) { return Vector(v.begin(), v.end()); }
  static Vector complement(View raw) { return semiring_detail::one_minus(raw); }
  static Vector empty_value(std::size_t n) { return Vector(n, 0.0); }
  static Vector placeholder(std::size_t n) { return Vector(n, -kInf); }

  static void reset_term(MutView term) { std::fill(term.begin(), term.end(), 1.0); }
  static void multiply(MutView term, View column) {
    semiring_detail::require_exact(column, term.size());
    for (std::size_t k = 0; k < term.size(); ++k)
      term[k] = semiring_detail::min_ignoring_nan(term[k], column[k]);
  }

  static Sum make_sum(std::size_t n) { return Sum(n, 0.0); }
};

// 0.0 or 1.0 per slot.
struct Boolean : semiring_detail::MaxSum {
  static constexpr const char* name = "Boolean";
  static constexpr bool pair_sums_to_one = true;  // x > 0 or 1 − x > 0
  static constexpr bool stores_logarithms = false;
  static constexpr ValueShape shape = ValueShape::SlotWise;

  static Vector encode_leaf_vec(View raw, std::uint32_t) {
    return semiring_detail::map(raw, [](double x) { return x > 0.0 ? 1.0 : 0.0; });
  }
  static Vector decode_vec(View v) { return Vector(v.begin(), v.end()); }
  static Vector complement(View raw) { return encode_leaf_vec(semiring_detail::one_minus(raw), 0); }
  static Vector empty_value(std::size_t n) { return Vector(n, 0.0); }
  static Vector placeholder(std::size_t n) { return Vector(n, -kInf); }

  static void reset_term(MutView term) { std::fill(term.begin(), term.end(), 1.0); }
  static void multiply(MutView term, View column) {
    semiring_detail::require_exact(column, term.size());
    for (std::size_t k = 0; k < term.size(); ++k) term[k] *= column[k];
  }

  static Sum make_sum(std::size_t n) { return Sum(n, 0.0); }
};

// Slot 0 a probability, slot 1 + i its derivative with respect to leaf i.
struct ProbGradient {
  static constexpr const char* name = "ProbGradient";
  static constexpr bool pair_sums_to_one = false;  // the value does, the gradient slots do not
  static constexpr bool stores_logarithms = false;
  static constexpr ValueShape shape = ValueShape::ValueAndGradients;

  // Slot 0 = raw[0]; slot 1 + leaf_index = 1 when the vector is long enough.
  static Vector encode_leaf_vec(View raw, std::uint32_t leaf_index) {
    if (raw.empty()) check_index(0, 0);
    Vector out(raw.size(), 0.0);
    out[0] = raw[0];
    if (std::size_t(1) + leaf_index < raw.size()) out[1 + leaf_index] = 1.0;
    return out;
  }
  static Vector decode_vec(View v) { return Vector(v.begin(), v.end()); }
  // Slot by slot, without the gradient slot: a leaf update sets it.
  static Vector complement(View raw) { return semiring_detail::one_minus(raw); }
  static Vector empty_value(std::size_t n) { return Vector(n, 0.0); }
  static Vector placeholder(std::size_t n) { return Vector(n, 0.0); }

  static void reset_term(MutView term) {
    std::fill(term.begin(), term.end(), 0.0);
    if (!term.empty()) term[0] = 1.0;
  }

  // Dual-number product: g ← a·h + b·g with the old a, then a ← a·b.
  static void multiply(MutView term, View column) {
    const std::size_t n = term.size();
    semiring_detail::require_prefix(column, n);
    double* t = term.data();
    const double* c = column.data();
    const double a = t[0];
    const double b = c[0];
    for (std::size_t j = 1; j < n; ++j) t[j] = a * c[j] + b * t[j];
    t[0] = a * b;
  }

  using Sum = semiring_detail::PlainSum;
  static Sum make_sum(std::size_t n) { return Sum(n, 0.0); }
  static void add(Sum& sum, View term) {
    for (std::size_t k = 0; k < term.size(); ++k) sum.value[k] += term[k];
  }
  static Vector finish(Sum& sum) { return std::move(sum.value); }
};

// Four blocks of n cells: total log-probability P, log-probability v of the best product,
// the tag of that product's critical (least probable) leaf and its log-probability w.
struct CriticalExplanation {
  static constexpr const char* name = "CriticalExplanation";
  static constexpr bool pair_sums_to_one = false;  // block P does, the best explanation does not
  static constexpr bool stores_logarithms = true;
  static constexpr ValueShape shape = ValueShape::ExplanationBlocks;

  static Vector encode_leaf_vec(View raw, std::uint32_t leaf_index) {
    Vector out(raw.size(), 0.0);
    if (raw.size() < 4) return out;
    const std::size_t n = raw.size() / 4;
    for (std::size_t j = 0; j < n; ++j) {
      const double p = semiring_detail::log_clamped(raw[j]);
      out[j] = p;
      out[n + j] = p;
      out[2 * n + j] = double(leaf_index);
      out[3 * n + j] = p;
    }
    return out;
  }
  static Vector decode_vec(View v) {
    Vector out(v.begin(), v.end());
    const std::size_t n = v.size() / 4;
    for (std::size_t j = 0; j < n; ++j) {
      out[j] = std::exp(v[j]);
      out[n + j] = std::exp(v[n + j]);
      out[3 * n + j] = std::exp(v[3 * n + j]);
    }
    return out;
  }
  // Every slot, without the blocks: a leaf update fills them from block P.
  static Vector complement(View raw) {
    return semiring_detail::map(raw, [](double x) { return semiring_detail::log_clamped(1.0 - x); });
  }
  static Vector empty_value(std::size_t n) { return Vector(n, -kInf); }
  static Vector placeholder(std::size_t n) { return Vector(n, -kInf); }

  static void reset_term(MutView term) {
    const std::size_t n = term.size() / 4;
    std::fill(term.begin(), term.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      term[2 * n + j] = kInf;
      term[3 * n + j] = kInf;
    }
  }

  static void multiply(MutView term, View column) {
    semiring_detail::require_prefix(column, term.size());
    const std::size_t n = term.size() / 4;
    double* t = term.data();
    const double* c = column.data();
    for (std::size_t j = 0; j < n; ++j) {
      t[j] += c[j];
      t[n + j] += c[n + j];
      double& tag = t[2 * n + j];
      double& w = t[3 * n + j];
      const double tag_c = c[2 * n + j];
      const double w_c = c[3 * n + j];
      if (t[n + j] == -kInf) {
        tag = kInf;
        w = kInf;
      } else if (w < w_c || (w == w_c && tag <= tag_c)) {
        // keep the term's critical leaf
      } else {
        tag = tag_c;
        w = w_c;
      }
    }
  }

  using Sum = semiring_detail::PlainSum;
  static Sum make_sum(std::size_t size) {
    Sum sum(size, -kInf);
    const std::size_t n = size / 4;
    for (std::size_t j = 0; j < n; ++j) {
      sum.value[2 * n + j] = kInf;
      sum.value[3 * n + j] = kInf;
    }
    return sum;
  }

  static void add(Sum& sum, View term) {
    double* s = sum.value.data();
    const double* t = term.data();
    const std::size_t n = sum.value.size() / 4;
    for (std::size_t j = 0; j < n; ++j) {
      double& p = s[j];
      if (p == -kInf) {
        p = t[j];
      } else if (t[j] != -kInf) {
        const double a = p;
        const double b = t[j];
        p = (a >= b ? a : b) + std::log1p(std::exp(-std::fabs(a - b)));
      }
      double& v = s[n + j];
      double& tag = s[2 * n + j];
      double& w = s[3 * n + j];
      const double v_t = t[n + j];
      const double tag_t = t[2 * n + j];
      const double w_t = t[3 * n + j];
      if (v > v_t) {
        // keep the sum's best explanation
      } else if (v < v_t) {
        v = v_t;
        tag = tag_t;
        w = w_t;
      } else if (!(w < w_t || (w == w_t && tag <= tag_t))) {
        tag = tag_t;
        w = w_t;
      }
    }
  }
  static Vector finish(Sum& sum) { return std::move(sum.value); }
};

// The running sum of a semiring, started at its identity.
template <class S>
typename S::Sum make_sum(std::size_t n) {
  if constexpr (requires { S::make_sum(n); }) {
    return S::make_sum(n);
  } else {
    return typename S::Sum(n);
  }
}

template <class S>
concept Semiring = requires(View view, MutView term, std::size_t n, std::uint32_t i,
                            typename S::Sum& sum) {
  { S::name } -> std::convertible_to<const char*>;
  { S::pair_sums_to_one } -> std::convertible_to<bool>;
  { S::stores_logarithms } -> std::convertible_to<bool>;
  { S::shape } -> std::convertible_to<ValueShape>;
  { S::encode_leaf_vec(view, i) } -> std::same_as<Vector>;
  { S::decode_vec(view) } -> std::same_as<Vector>;
  { S::complement(view) } -> std::same_as<Vector>;
  { S::empty_value(n) } -> std::same_as<Vector>;
  { S::placeholder(n) } -> std::same_as<Vector>;
  S::reset_term(term);
  S::multiply(term, view);
  S::add(sum, view);
  { S::finish(sum) } -> std::same_as<Vector>;
};

// Applies MACRO(Semiring) to the six semirings, in tag order: the one list of them.
#define FENLO_FOR_EACH_SEMIRING(MACRO) \
  MACRO(::fenlo::LogProb)              \
  MACRO(::fenlo::MaxProduct)           \
  MACRO(::fenlo::Fuzzy)                \
  MACRO(::fenlo::Boolean)              \
  MACRO(::fenlo::ProbGradient)         \
  MACRO(::fenlo::CriticalExplanation)

// A list of semiring types.
template <class... S>
struct SemiringList {
  static constexpr std::size_t size = sizeof...(S);
  // The Ith type.
  template <std::size_t I>
  using at = std::tuple_element_t<I, std::tuple<S...>>;
  // W<S>... of every semiring as one variant.
  template <template <class> class W>
  using variant = std::variant<W<S>...>;
};

namespace semiring_detail {
// The list of the types before the closing `void` (FENLO_FOR_EACH_SEMIRING leaves a comma).
template <class Done, class... Rest>
struct UntilVoid;
template <class... Done>
struct UntilVoid<SemiringList<Done...>, void> {
  using type = SemiringList<Done...>;
};
template <class... Done, class Next, class... Rest>
struct UntilVoid<SemiringList<Done...>, Next, Rest...> : UntilVoid<SemiringList<Done..., Next>, Rest...> {};
#define FENLO_SEMIRING_TYPE(S) S,
}  // namespace semiring_detail

// Every semiring, in tag order.
using AllSemirings = semiring_detail::UntilVoid<SemiringList<>, FENLO_FOR_EACH_SEMIRING(FENLO_SEMIRING_TYPE) void>::type;
#undef FENLO_SEMIRING_TYPE

// The semirings in tag order, as selected at the Python boundary (the tag is the index in
// AllSemirings).
enum class SemiringTag : std::uint8_t {
  LogProb = 0,
  MaxProduct = 1,
  Fuzzy = 2,
  Boolean = 3,
  ProbGradient = 4,
  CriticalExplanation = 5,
};
static_assert(std::size_t(SemiringTag::CriticalExplanation) + 1 == AllSemirings::size);

// LogProb when no name is given; otherwise the name with ASCII letters lowered must be a
// semiring's name lowered, or that name in snake case ("logprob", "log_prob", ...), else a
// Runtime error listing the names.
Result<SemiringTag> semiring_from_name(const std::optional<std::string>& name);

// f(std::type_identity<S>{}) for the semiring S of `tag`; every call must return one type.
template <std::size_t I = 0, class F>
decltype(auto) with_semiring(SemiringTag tag, F&& f) {
  using S = typename AllSemirings::template at<I>;
  if constexpr (I + 1 == AllSemirings::size) {
    return f(std::type_identity<S>{});
  } else {
    if (std::size_t(tag) == I) return f(std::type_identity<S>{});
    return with_semiring<I + 1>(tag, std::forward<F>(f));
  }
}

}  // namespace fenlo
