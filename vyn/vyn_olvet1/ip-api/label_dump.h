#pragma once
// The label dump of the olvet1 set: ruvo::vyn::DumpInstructionLabel over an
// olvet1 program, and the row of each olvet1 record.

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "vyn/ip-api/label_dump.h"
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::vyn {

extern template void DumpInstructionLabel(const std::filesystem::path&, const olvet1::Program&);

}  // namespace ruvo::vyn

namespace ruvo::vyn::olvet1 {

// As the vyn rows; the setups add their enable flag.
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const Convolution& record);
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const ActivationSetup& record);
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& out, uint32_t unit,
                            const RequantizeSetup& record);
// The rows of the nine records the sets share.
using ruvo::vyn::DumpInstructionAsLabel;

}  // namespace ruvo::vyn::olvet1
