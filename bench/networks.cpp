// The networks users bring at their published sizes, quantized with
// calibration and compiled for "Simulator" and "InterpreterHw" on a preset:
// per network the compile time, the simulated cycles, the host time of one
// execute on each target and whether the outputs are byte-equal.
// Environment: ARCH (the architecture text, "arch: VYNK101S0001"),
// NETWORKS (names to run, separated by commas; all by default), WORKERS (the
// compiler workers, 4) and TILES (the tile side, 32).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "hv_compile.h"
#include "network_list.h"
#include "support/road_check.h"

namespace {

using namespace ruvo;
using namespace ruvo::testing;
using Clock = std::chrono::steady_clock;

using bench::Network;

double Since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Measure(const Network& network, const std::string& arch, const std::string& options) {
  auto start = Clock::now();
  const ir::Module model = Quantize(network.build(), 1, 2);
  const double quantize = Since(start);
  start = Clock::now();
  const Bytes sim = compile::Compile(model, arch, "target: Simulator\nmode: Fast\n" + options);
  const double compile = Since(start);
  const Bytes hw = compile::Compile(model, arch, "target: InterpreterHw\n" + options);
  const auto inputs = Inputs(model.functions.begin()->second);
  start = Clock::now();
  const Run got = Execute(sim, model, inputs);
  const double simulate = Since(start);
  start = Clock::now();
  const Run want = Execute(hw, model, inputs);
  const double interpret = Since(start);
  bool equal = got.outputs.size() == want.outputs.size();
  for (size_t k = 0; equal && k < got.outputs.size(); ++k) equal = SameBytes(got.outputs[k], want.outputs[k]);
  std::printf("%-24s %8.1f %9.1f %14lld %9.2f %9.2f %7.1f  %s\n", network.name, quantize, compile,
              static_cast<long long>(got.cycles), simulate, interpret, simulate / interpret,
              equal ? "EQUAL" : "DIFFER");
}

}  // namespace

int main() {
  const std::string arch = std::getenv("ARCH") ? std::getenv("ARCH") : "arch: VYNK101S0001";
  const std::string workers = std::getenv("WORKERS") ? std::getenv("WORKERS") : "4";
  const std::string tiles = std::getenv("TILES") ? std::getenv("TILES") : "32";
  const std::string options = "compiler_workers: " + workers + "\nmax_tile_height: " + tiles +
                              "\nmax_tile_width: " + tiles + "\n";
  std::printf("%s, %s compiler workers, tiles up to %sx%s\n", arch.c_str(), workers.c_str(), tiles.c_str(),
              tiles.c_str());
  std::printf("%-24s %8s %9s %14s %9s %9s %7s\n", "network", "quant s", "compile s", "cycles", "sim s", "hw s",
              "sim/hw");
  int failures = 0;
  for (const Network& network : bench::kNetworks) {
    if (!bench::Selected("NETWORKS", network.name)) continue;
    try {
      Measure(network, arch, options);
    } catch (const std::exception& e) {
      std::printf("%-24s refused: %s\n", network.name, e.what());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
