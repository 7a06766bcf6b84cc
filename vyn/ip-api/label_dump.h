#pragma once
// Writes a program as plain-text tables, one file per instruction kind under
// <base>/instruction_label, one row per instruction, addresses in hex. A tool
// for hosts, built into the library for both instruction sets (the olvet1
// entries are in vyn/vyn_olvet1/ip-api/label_dump.h); nothing in the library
// calls it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <vector>

#include "vyn/ip-api/instructions.h"

namespace ruvo::vyn {

// Eight upper-case hex digits, zero-filled, no prefix; leaves the stream's
// flags as they were.
struct Hex32Log {
  uint32_t value;
};
std::ostream& operator<<(std::ostream& os, Hex32Log hex);

// Creates <base>/instruction_label and replaces its twelve files with the
// program's tables; a kind without instructions gets an empty file. Throws
// std::out_of_range for an instruction with an empty address list (before
// any file is written), std::filesystem::filesystem_error when the
// directory cannot be made and std::runtime_error when a file cannot be
// written.
template <class Unit, class Instruction>
void DumpInstructionLabel(const std::filesystem::path& base,
                          const std::map<Unit, std::vector<Instruction>>& program);
extern template void DumpInstructionLabel(const std::filesystem::path&, const Program&);

// Appends the record's row to the table of its kind. A closed stream is
// first opened at path, truncating the file, and gets the table's header.
// Throws std::out_of_range for an empty address list, writing nothing, and
// std::runtime_error when the file cannot be opened or written; the stream
// is then left failed and closed, so the next call opens it again.
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const Convolution& record);
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const ActivationSetup& record);
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const RequantizeSetup& record);
// The nine records both sets share (DepthwiseConv, LoadTile, StoreTile,
// LoadWeight, BiasAddSetup, ScaleSetup, RunPipeline, RunScale, RunMaxPool),
// built for both sets.
template <class Set, template <class> class Record>
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const Record<Set>& record);

}  // namespace ruvo::vyn
