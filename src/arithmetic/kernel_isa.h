#pragma once
// The instruction sets the integer multiply-add kernels of the interpreter
// and the simulator choose from; every set gives the same sums.

#include <vector>

namespace ruvo::execute::interpreter {

// The instruction sets the 16-bit multiply-add paths can run on.
enum class KernelIsa { kPlain, kAvx2, kAvx512 };

// Those this CPU has, kPlain first and the fastest last.
std::vector<KernelIsa> AvailableKernelIsas();

}  // namespace ruvo::execute::interpreter
