/*
 * Checks the compiled Program and its binary form. kModel is compiled with both plan flavours, and
 * the leaf table, sources and parameter groups are inspected. Encoding and decoding must keep
 * everything except the recipe, complete_plans adds a missing flavour, and save_program and
 * load_program go through a file. Damage is refused with a Value error. The tests rely on this
 * header layout: byte 8 holds the format version, bytes 16 to 23 the payload size, bytes 24 to 31
 * the checksum, and the payload starts at byte 32.
 */
#include "language/program_file.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>

#include "common/file.hpp"
#include "language/compile.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

// Every kind of source, ground and variable-head causes, a target that is a source.
constexpr std::string_view kModel =
    "rain <- source(\"/rain\", Probability). alarm <- source(\"/alarm\", Boolean).\n"
    "t <- source(\"/t\", Number). d <- source(\"/d\", Density). {dry, wet} <- source(\"/sky\", Categorical).\n"
    "s(a) <- source(\"/s/a\", Probability). s(b) <- source(\"/s/b\", Probability).\n"
    "q(X) <- P(0.7) if s(X). hot <- P(0.2) if t > 25. hot <- P(0.4) if d > 30.\n"
    "umbrella <- P(0.9) if rain and wet. umbrella if q(a) and not dry.\n"
    "umbrella -> target(\"/umbrella\"). hot -> target(\"/hot\"). rain -> target(\"/rain_out\"). alarm -> target(\"/alarm_out\").\n";

constexpr std::array<PlanFlavour, 2> kBoth{PlanFlavour::PairsSumToOne, PlanFlavour::PairsOpen};

// Compiles kModel and records a test failure if compilation fails; the default method is Models.
Program compiled(CompileMethod method = CompileMethod::Models) {
  Result<Program> program = compile(kModel, CompileOptions{.method = method}, kBoth);
  EXPECT_TRUE(program.ok()) << (program.ok() ? "" : program.error().message);
  return std::move(program).value();
}

// The payload of `bytes` with its header's checksum made to match it again.
std::string with_checksum(std::string bytes) {
  // The checksum covers the payload from byte 32 onward and is written little-endian into bytes 24
  // to 31. For example, a sum of 0x0102 puts 0x02 at byte 24 and 0x01 at byte 25.
  const std::uint64_t sum = program_checksum(std::string_view(bytes).substr(32));
  for (int i = 0; i < 8; ++i) bytes[24 + std::size_t(i)] = char((sum >> (8 * i)) & 0xff);
  return bytes;
}

TEST(ProgramFile, TheLeafTableNamesRolesOwnersAndComplements) {
  const Program program = compiled();
  // The value leaf and the complement leaf of rain both belong to source 0 and each names the
  // other as its complement; the value starts at 0.0 and the complement at 1.0.
  ASSERT_EQ(program.leaves[0], (ProgramLeaf{"rain", LeafRole::SourceValue, 0, 1, 0.0}));
  EXPECT_EQ(program.leaves[1], (ProgramLeaf{"-rain", LeafRole::SourceComplement, 0, 0, 1.0}));
  // Source 2 is t, whose only threshold, 25, comes from "t > 25".
  EXPECT_EQ(program.sources[2].kind, DataType::Number);
  EXPECT_EQ(program.sources[2].thresholds, std::vector<double>{25});
  // The categorical source is declared fifth but is stored at index 6, after the six others, and
  // its dry and wet leaves are 12 and 13.
  EXPECT_EQ(program.sources[6].kind, DataType::Categorical);  // after the others
  EXPECT_EQ(program.sources[6].channel, "/sky");
  EXPECT_EQ(program.sources[6].leaves, (std::vector<std::uint32_t>{12, 13}));
  std::vector<std::string> causes;
  // Every parameter-group leaf is a Cause, and its complement leaf has the same name with a '-'
  // prefix. The unweighted umbrella clause adds no cause, and both ground instances of q share the
  // group q#0.
  for (const ParameterGroup& group : program.parameter_groups)
    for (std::uint32_t id : group.leaves) {
      EXPECT_EQ(program.leaves[id].role, LeafRole::Cause);
      EXPECT_EQ(program.leaves[program.leaves[id].complement].name, "-" + program.leaves[id].name);
      causes.push_back(group.key + ":" + program.leaves[id].name);
    }
  EXPECT_EQ(causes, (std::vector<std::string>{"hot#0:hot_cause_0", "hot#1:hot_cause_1", "umbrella#0:umbrella_cause_0",
                                              "q#0:q_cause_0(a)", "q#0:q_cause_0(b)"}));
  EXPECT_TRUE(program.plan(PlanFlavour::PairsSumToOne).has_value());
  EXPECT_TRUE(program.plan(PlanFlavour::PairsOpen).has_value());
}

TEST(ProgramFile, RoundTripKeepsEverythingButTheTextAndDiagnostics) {
  // Both compile methods must round-trip.
  for (CompileMethod method : {CompileMethod::Models, CompileMethod::Diagram}) {
    Program program = compiled(method);
    // A cause value changed after compilation must come back, so leaf values are stored and not
    // recomputed.
    program.leaves[program.parameter_groups[0].leaves[0]].value = 0.125;  // as learning leaves it
    Result<Program> back = decode_program(encode_program(program));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value().leaves, program.leaves);
    EXPECT_EQ(back.value().sources, program.sources);
    EXPECT_EQ(back.value().targets, program.targets);
    EXPECT_EQ(back.value().parameter_groups, program.parameter_groups);
    // Plans are compared field by field: node count, targets, and each product's node, leaves and
    // children.
    for (PlanFlavour flavour : kBoth) {
      const CircuitPlan& want = *program.plan(flavour);
      const CircuitPlan& got = *back.value().plan(flavour);
      EXPECT_EQ(got.node_count, want.node_count);
      EXPECT_EQ(got.targets, want.targets);
      ASSERT_EQ(got.products.size(), want.products.size());
      for (std::size_t i = 0; i < want.products.size(); ++i) {
        EXPECT_EQ(got.products[i].node, want.products[i].node);
        EXPECT_EQ(got.products[i].leaves, want.products[i].leaves);
        EXPECT_EQ(got.products[i].children, want.products[i].children);
      }
    }
    // The recipe is not part of the encoding.
    EXPECT_FALSE(back.value().recipe.has_value());
  }
}

TEST(ProgramFile, CompletingPlansCompilesTheMissingFlavourOnly) {
  const std::array<PlanFlavour, 1> one{PlanFlavour::PairsOpen};
  // Only the PairsOpen plan is compiled, so the PairsSumToOne plan is missing.
  Result<Program> program = compile(kModel, CompileOptions{}, one);
  ASSERT_TRUE(program.ok());
  EXPECT_FALSE(program.value().plan(PlanFlavour::PairsSumToOne).has_value());
  // Saving to a path that does not exist reports a Value error, not an OS error.
  EXPECT_EQ(save_program(program.value(), "/nonexistent/x").error().kind, ErrorKind::Value);
  // complete_plans builds only the missing plan, and it matches a full compile in product count.
  ASSERT_TRUE(complete_plans(program.value()).ok());
  EXPECT_EQ(program.value().plan(PlanFlavour::PairsSumToOne)->products.size(),
            compiled().plan(PlanFlavour::PairsSumToOne)->products.size());
  program.value().recipe.reset();
  // With both plans present, complete_plans succeeds even though the recipe has been removed.
  EXPECT_TRUE(complete_plans(program.value()).ok());  // nothing missing
}

TEST(ProgramFile, SavedAndLoadedThroughAFile) {
  const test_support::TempDir dir;
  const std::string path = dir.file("model.fenlo");
  ASSERT_TRUE(save_program(compiled(), path).ok());
  Result<Program> loaded = load_program(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().leaves, compiled().leaves);
  // A missing file is an OS error, while a file of plain model text is a Value error with a fixed
  // message.
  const Error missing = load_program(dir.file("absent")).error();
  EXPECT_EQ(missing.kind, ErrorKind::OS);
  ASSERT_TRUE(write_file(path, "rain <- source(\"/rain\", Probability).", false).ok());
  const Error text = load_program(path).error();
  EXPECT_EQ(text.kind, ErrorKind::Value);
  EXPECT_EQ(text.message, "cannot load '" + path + "': not a saved Fenlo program");
}

TEST(ProgramFile, DamageIsAValueErrorWhereverItIs) {
  // A small program of every section, so that every byte can be damaged in turn.
  const std::string bytes = encode_program(
      compile("r <- source(\"/r\", Probability). t <- source(\"/t\", Number). {a, b} <- source(\"/c\", Categorical)."
              " w <- P(0.5) if r and t > 3 and a. w -> target(\"/w\").",
              CompileOptions{}, kBoth)
          .value());
  // Truncated anywhere: every prefix.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Result<Program> cut = decode_program(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(cut.ok()) << n;
    EXPECT_EQ(cut.error().kind, ErrorKind::Value) << n;
  }
  // A byte flipped anywhere.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    // XOR with 0x10 changes exactly one bit, so every byte, header bytes included, differs from
    // the original.
    flipped[i] = char(flipped[i] ^ 0x10);
    Result<Program> damaged = decode_program(flipped);
    ASSERT_FALSE(damaged.ok()) << i;
    EXPECT_EQ(damaged.error().kind, ErrorKind::Value) << i;
  }
  std::string version = bytes;
  // The version byte is checked and named in the message.
  version[8] = 2;
  EXPECT_EQ(decode_program(version).error().message, "a saved Fenlo program of format version 2; this Fenlo reads version 1");
  EXPECT_EQ(decode_program(bytes + "x").error().message, "damaged (bytes follow the program)");
  // A huge length with a matching checksum: the leaf count, then a name's length.
  for (std::size_t at : {32u, 36u}) {
    std::string huge = bytes;
    for (std::size_t k = 0; k < 4; ++k) huge[at + k] = char(0xff);
    Result<Program> refused = decode_program(with_checksum(huge));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("truncated")) << refused.error().message;
  }
}

// Random corruptions whose checksum is made to match (as a hostile file would): each is
// refused with a Value error or read as a program that passed every check, never a crash
// (the sanitizer builds run this).
TEST(ProgramFile, FuzzedFilesNeverCrash) {
  // The Diagram method gives the payload its plan sections. The seed is fixed, and fewer rounds
  // run when FENLO_SANITIZED is set.
  const std::string bytes = encode_program(compiled(CompileMethod::Diagram));
  std::mt19937 random(26);
  const int rounds = std::getenv("FENLO_SANITIZED") != nullptr ? 400 : 2000;
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string damaged = bytes;
    const int edits = 1 + int(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Edits start at byte 32, so the header stays intact, and erasing can shorten the payload.
      const std::size_t at = 32 + random() % (damaged.size() - 32);
      switch (random() % 3) {
        case 0: damaged[at] = char(random()); break;                          // a byte
        case 1: damaged.erase(at, 1 + random() % 8); break;                   // bytes cut out
        case 2: damaged[at] = char(random() % 2 == 0 ? 0xff : 0x00); break;   // a length's byte
      }
    }
    // The size field and the checksum are rewritten to match the damaged payload, so only the
    // payload's own checks can refuse it.
    for (std::size_t k = 0; k < 8 && damaged.size() >= 32; ++k)
      damaged[16 + k] = char(((damaged.size() - 32) >> (8 * k)) & 0xff);  // the size, made to match
    Result<Program> read = decode_program(with_checksum(damaged));
    if (!read.ok()) {
      EXPECT_EQ(read.error().kind, ErrorKind::Value);
      ++refused;
    }
  }
  // More than half of the corruptions must be refused; the rest must decode as programs that
  // passed every check.
  EXPECT_GT(refused, rounds / 2);
}

}  // namespace
}  // namespace fenlo
