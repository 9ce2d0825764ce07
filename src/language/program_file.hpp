// Saved programs: a Program (program.hpp) as a file, read back without the model text.
//
// The file is a header of 32 bytes, then the payload:
//   magic "FENLOPRG" (8 bytes), format version (u32), reserved (u32, 0),
//   payload size (u64), FNV-1a 64 checksum of the payload (u64);
//   payload: the leaf table, the sources, the targets, the parameter groups, then the plan
//   of each flavour (PairsSumToOne, PairsOpen).
// Integers are little-endian, doubles their IEEE-754 bits as a u64, a text its length (u32)
// and bytes, a list its length (u32) and items. Diagnostics and the recipe are not saved.
//
// A file is read as untrusted input: every length is checked against the bytes left
// before anything is made of that size, and the program is validated before it is
// returned (leaf roles and complements, owners, source leaves of their kind's shape,
// thresholds ascending, distinct target channels, plans whose indices are in range, whose
// nodes form no cycle and whose targets are the program's), so that a damaged file is
// refused rather than loaded as some other model.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "language/program.hpp"

namespace fenlo {

inline constexpr std::array<char, 8> kProgramMagic{'F', 'E', 'N', 'L', 'O', 'P', 'R', 'G'};
inline constexpr std::uint32_t kProgramFormatVersion = 1;

// The checksum of a payload (FNV-1a 64), as the header stores it.
std::uint64_t program_checksum(std::string_view payload);

// Whether `bytes` starts with the magic of a saved program.
bool is_saved_program(std::string_view bytes);

// The bytes of `program`, which must have a plan of every flavour (complete_plans).
std::string encode_program(const Program& program);
// The program the bytes hold; a Value error saying what is wrong otherwise.
Result<Program> decode_program(std::string_view bytes);

// Writes `program` to `path` (OS errors name the file). Value error when it lacks a plan.
Status save_program(const Program& program, const std::string& path);
// Reads the program saved at `path`: an OS error when the file cannot be read, a Value
// error naming the path when it is not a saved program of this format version.
Result<Program> load_program(const std::string& path);

}  // namespace fenlo
