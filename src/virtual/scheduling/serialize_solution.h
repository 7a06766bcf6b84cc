#pragma once
// The checkpoint file of a solution, so that a later run can resume from it:
// (a) a libnop structure of six members, (b) the unit table in sparsehash's
// own layout with every byte carried as a libnop value, (c) six libnop
// arrays of the remaining stored members. fixed_bank_assignment,
// waiting_instructions and the group id generator are not stored.

#include <string>

#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {

// Writes the file under a temporary name and renames it. Throws
// std::runtime_error "Check failed: non_conv_unit_of.serialize(
// UnitToInstrSerializer(), &w) " followed by the path when it cannot be
// written.
void SaveSolution(const Solution& solution, const std::string& path);

// Reads a whole solution back. A file that cannot be read, or whose any part
// is damaged or not read completely, throws std::runtime_error "Check
// failed: solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w) "
// followed by the path; no table is sized beyond the bytes of the file.
Solution LoadSolution(const std::string& path);

}  // namespace ruvo::compile::schedule
