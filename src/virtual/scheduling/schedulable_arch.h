#pragma once
// Whether the scheduler can work on an architecture at all: it divides by
// the unit counts, the convolution units per act unit, the bank counts and
// sizes, the bus width and the reduction chain length.

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

// A unit count, bank count, bank size or width below 1, or fewer
// convolution (or depthwise, when there are any) units than act units,
// throws std::invalid_argument naming the field.
void CheckSchedulableArch(const vyn::Arch& arch);

}  // namespace ruvo::compile::schedule
