#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "circuit/leaf.hpp"
#include "model/model_support.hpp"
#include "model/running_model.hpp"

namespace fenlo {
namespace {

// A building of n rooms: a room is occupied when its motion sensor fires and its door is
// not open; the building's alarm when any room is occupied. Every room is a target.
std::string rooms(std::size_t n) {
  std::string text;
  for (std::size_t r = 0; r < n; ++r) {
    const std::string k = std::to_string(r);
    text += "motion_" + k + " <- source(\"/motion/" + k + "\", Probability).\n";
    text += "door_" + k + " <- source(\"/door/" + k + "\", Probability).\n";
    text += "occupied_" + k + " if motion_" + k + " and not door_" + k + ".\n";
    text += "occupied_" + k + " -> target(\"/room/" + k + "\").\n";
    text += "alarm if occupied_" + k + ".\n";
  }
  return text + "alarm -> target(\"/alarm\").\n";
}

double motion(std::size_t r) { return 0.1 + 0.8 * double(r % 7) / 7.0; }
double door(std::size_t r) { return 0.2 + 0.6 * double(r % 5) / 5.0; }

template <Semiring S>
std::unique_ptr<RunningModel<S>> compile_rooms(std::size_t n, VtreeKind vtree) {
  auto compiled = testing::start<S>(rooms(n), CompileOptions{.method = CompileMethod::Diagram, .vtree = vtree});
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error().message);
  return std::move(compiled).value();
}

// Writes a source's pair as its reader does: the value and its complement.
template <Semiring S>
void write(ReactiveCircuit<S>& c, const std::string& atom, double p, double time) {
  for (std::uint32_t i = 0; i < c.leafs.size(); ++i) {
    if (c.leafs[i].name == atom) update(c, i, Vector{p}, time);
    if (c.leafs[i].name == "-" + atom) update(c, i, Vector{1.0 - p}, time);
  }
}

// Every room's sensors at their first values.
template <Semiring S>
void write_rooms(ReactiveCircuit<S>& c, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    write(c, "motion_" + std::to_string(r), motion(r), 1.0);
    write(c, "door_" + std::to_string(r), door(r), 1.0);
  }
}

// Where a pair sums to one (LogProb), a room's target reads only its own sources: a change
// of one room re-evaluates that room's nodes and the alarm's path to it, O(log n) nodes over
// the balanced vtree, and reports no other room. The values stay those of the closed forms.
TEST(CompileDiagrams, AChangeOfOneRoomReevaluatesOnlyItsConeInLogProb) {
  for (const std::size_t n : {64u, 512u}) {
    SCOPED_TRACE(n);
    auto m = compile_rooms<LogProb>(n, VtreeKind::Balanced);
    m->shared_circuit()->with([&](ReactiveCircuit<LogProb>& c) {
      write_rooms(c, n);
      (void)c.full_update();
      const std::size_t changed = n / 3;
      write(c, "motion_" + std::to_string(changed), 0.95, 2.0);
      const TargetValues values = c.update();
      EXPECT_EQ(values.size(), 2u);
      EXPECT_TRUE(values.contains("/room/" + std::to_string(changed)));
      EXPECT_LE(c.last_update_evaluated(), 4 * std::size_t(std::log2(double(n))) + 8);

      double none = 1.0;
      for (std::size_t r = 0; r < n; ++r) none *= 1.0 - (r == changed ? 0.95 : motion(r)) * (1.0 - door(r));
      EXPECT_NEAR(values.at("/alarm")[0], 1.0 - none, 1e-12);
      EXPECT_NEAR(values.at("/room/" + std::to_string(changed))[0], 0.95 * (1.0 - door(changed)), 1e-12);
      EXPECT_NEAR(c.values().at("/room/0")[0], motion(0) * (1.0 - door(0)), 1e-12);
    });
  }
}

// Where a pair's sides do not sum to one (MaxProduct), every room's best explanation takes the
// better side of every other source: a change reaches every room, as the meaning asks.
TEST(CompileDiagrams, WithoutComplementarySumsEveryRoomReadsEverySource) {
  const std::size_t n = 16;
  auto m = compile_rooms<MaxProduct>(n, VtreeKind::Balanced);
  m->shared_circuit()->with([&](ReactiveCircuit<MaxProduct>& c) {
    write_rooms(c, n);
    (void)c.full_update();
    write(c, "motion_3", 0.5, 2.0);
    EXPECT_EQ(c.update().size(), n + 1);
    double others = 1.0;
    for (std::size_t r = 1; r < n; ++r) {
      const double m_r = r == 3 ? 0.5 : motion(r);
      others *= std::max(m_r, 1.0 - m_r) * std::max(door(r), 1.0 - door(r));
    }
    EXPECT_NEAR(c.values().at("/room/0")[0], motion(0) * (1.0 - door(0)) * others, 1e-12);
  });
}

// n rooms, each hot when its thermometer reads over 30 while someone moves in it, and the
// lights on at night: every room and the lights are targets, and only the lights read the
// categorical time of day.
std::string thermometers(std::size_t n) {
  std::string text = "{day, night} <- source(\"/time\", Categorical).\nlights if night.\nlights -> target(\"/lights\").\n";
  for (std::size_t r = 0; r < n; ++r) {
    const std::string k = std::to_string(r);
    text += "motion_" + k + " <- source(\"/motion/" + k + "\", Probability).\n";
    text += "temp_" + k + " <- source(\"/temp/" + k + "\", Number).\n";
    text += "hot_" + k + " if motion_" + k + " and temp_" + k + " > 30.\n";
    text += "hot_" + k + " -> target(\"/hot/" + k + "\").\n";
  }
  return text;
}

template <Semiring S>
void write_leaf(ReactiveCircuit<S>& c, const std::string& name, double value, double time) {
  for (std::uint32_t i = 0; i < c.leafs.size(); ++i)
    if (c.leafs[i].name == name) update(c, i, Vector{value}, time);
}

// A number's threshold intervals sum to one as its writer sends them, so in LogProb a target
// that does not read the number leaves it out: a new temperature re-evaluates its room's
// O(log n) nodes only. The categories may sum to anything, so every target keeps their sum
// as a factor, and a change of the time of day reaches every target.
TEST(CompileDiagrams, ANumberReachesOnlyTheTargetsThatReadItAndCategoriesReachAll) {
  const std::size_t n = 256;
  auto compiled = testing::start<LogProb>(
      thermometers(n), CompileOptions{.method = CompileMethod::Diagram, .vtree = VtreeKind::Balanced});
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  compiled.value()->shared_circuit()->with([&](ReactiveCircuit<LogProb>& c) {
    for (std::size_t r = 0; r < n; ++r) write(c, "motion_" + std::to_string(r), motion(r), 1.0);
    write_leaf(c, "day", 0.3, 1.0);
    write_leaf(c, "night", 0.7, 1.0);
    (void)c.full_update();

    const std::size_t changed = 77;
    write_leaf(c, "u_temp_77_0", 0.0, 2.0);  // 35 degrees, as the number's writer sends it
    write_leaf(c, "u_temp_77_1", 1.0, 2.0);
    const TargetValues values = c.update();
    EXPECT_EQ(values.size(), 1u);
    EXPECT_LE(c.last_update_evaluated(), 4 * std::size_t(std::log2(double(n))) + 8);
    EXPECT_NEAR(values.at("/hot/77")[0], motion(changed), 1e-12);

    write_leaf(c, "night", 0.5, 3.0);  // day and night now sum to 0.8
    EXPECT_EQ(c.update().size(), n + 1);
    EXPECT_NEAR(c.values().at("/hot/77")[0], motion(changed) * 0.8, 1e-12);
    EXPECT_NEAR(c.values().at("/hot/0")[0], 0.0, 1e-12);
    EXPECT_NEAR(c.values().at("/lights")[0], 0.5, 1e-12);
  });
}

}  // namespace
}  // namespace fenlo
