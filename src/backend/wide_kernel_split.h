#pragma once
// With wide_kernel_mode, a convolution whose kernel is a few points wide
// runs as a chain of one-column convolutions, each with its own weight load,
// accumulating onto the previous one, so that the columns can go to the
// units of a reduction chain. The loads are marked with their column; once
// the function is compiled its packed weights are re-laid so that each
// column's rows lie together, and the marked loads point at their column.

#include <cstdint>
#include <vector>

#include "artefact/func_low.h"
#include "virtual/code/instructions.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

class CCfg;

// Changes the code in place; nothing without wide_kernel_mode.
void TestWideKernelMode(instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                        const vyn::Arch& arch, const CCfg& config);

// Moves the weights of every marked load of the function's sub-functions in
// params into column order and points the load at its column. Throws
// std::out_of_range "(Sub)Kernel data is out of range" for rows beyond the
// parameter buffer.
void RelayoutWideKernelWeights(FuncLow& function, const vyn::Arch& arch);

}  // namespace ruvo::compile
