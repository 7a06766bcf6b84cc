/*
 * Asks the running CPU, not the build flags; outside x86-64 the list is kPlain alone.
 */
#include "arithmetic/kernel_isa.h"

namespace ruvo::execute::interpreter {

std::vector<KernelIsa> AvailableKernelIsas() {
  std::vector<KernelIsa> isas = {KernelIsa::kPlain};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) isas.push_back(KernelIsa::kAvx2);
  // Multiply-add on 16-bit lanes of 512-bit registers needs AVX-512BW, not just the base set.
  if (__builtin_cpu_supports("avx512bw")) isas.push_back(KernelIsa::kAvx512);
#endif
  return isas;
}

}  // namespace ruvo::execute::interpreter
