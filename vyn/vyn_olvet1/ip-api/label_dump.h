#pragma once
// Label columns of the three olvet1 records that differ from the vyn set;
// the dump itself is ruvo::vyn::DumpInstructionLabel.

#include "vyn/ip-api/label_dump.h"
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::vyn::olvet1 {

void LabelColumns(LabelLine& line, const Convolution& r);
void LabelColumns(LabelLine& line, const ActivationSetup& r);
void LabelColumns(LabelLine& line, const RequantizeSetup& r);

}  // namespace ruvo::vyn::olvet1
