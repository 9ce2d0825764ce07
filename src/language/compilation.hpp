// The state of one compilation, shared by compile.cpp and the methods' files: the model
// record (whose comparison registry the leaf table fills), the program being made and the
// leaves by name, which is how the literals of answer-set programs find their leaves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "language/compile.hpp"
#include "language/fenlo.hpp"
#include "language/program.hpp"

namespace fenlo {

struct Compilation {
  Fenlo model;
  Program program;
  std::unordered_map<std::string, std::uint32_t> leaf_index;  // name -> id; of leaves sharing a name, the last
  std::unordered_map<std::string, std::uint32_t> group_index;  // parameter group key -> its index

  std::uint32_t add_leaf(std::string name, LeafRole role, std::uint32_t owner, double value);
  // The leaf of a cause with probability p and its complement's, in parameter group `key`
  // (made on first use); returns the cause's id.
  std::uint32_t add_cause(const std::string& name, double p, const std::string& key);

  // The complementary pairs of the leaf table as (leaf, complement) ids, in leaf order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaf_pairs() const;
};

// The methods (compile_models.cpp, compile_diagrams.cpp): the cause leaves of variable
// heads and a plan of each flavour.
Status compile_models(Compilation& compilation, const CompileOptions& options, std::span<const PlanFlavour> flavours);
Status compile_diagrams(Compilation& compilation, const CompileOptions& options,
                        std::span<const PlanFlavour> flavours);

}  // namespace fenlo
