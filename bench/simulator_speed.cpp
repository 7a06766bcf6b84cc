// "Simulator" against "InterpreterHw" on ResNet-18 224 and the detection neck
// 256, quantized with calibration, on three presets: both executors are
// created once, then executed in turn on the same inputs, one round after the
// other. Prints per pair the execute seconds of each target (min and median
// over the rounds), their ratios, the simulated cycles and millions of cycles
// per host second, whether the outputs are byte-equal, and a digest of the
// simulator's outputs and cycles. Meant for one thread (OMP_NUM_THREADS=1).
// Environment: ROUNDS (5), NETWORKS (names of the network benchmark's list,
// separated by commas), ARCHS (preset names, all three by default), WORKERS
// (the compiler workers, 4).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "hv_compile.h"
#include "hv_execute.h"
#include "network_list.h"
#include "support/road_check.h"

namespace {

using namespace ruvo;
using namespace ruvo::testing;
using Clock = std::chrono::steady_clock;

using bench::Network;
using bench::Selected;

// ResNet-18 224 and the detection neck unless NETWORKS names others.
bool Measured(const std::string& name) {
  if (std::getenv("NETWORKS") != nullptr) return Selected("NETWORKS", name);
  return name == "resnet18_224" || name == "detection_neck_256";
}

const char* const kArchs[] = {"VYNK101S0001", "VYNK105L0001", "VYNT202L0002"};

// The caller's buffers of one execute: fresh input copies, outputs at a marker.
struct Buffers {
  std::vector<std::vector<float>> inputs;
  Run run;
  std::vector<void*> pointers;
};

Buffers Prepare(const ir::Graph& g, const std::vector<std::vector<float>>& inputs) {
  Buffers b{inputs, {}, {}};
  for (const auto& op : g.operators) {
    if (const auto* out = op.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) b.run.outputs.emplace_back(static_cast<size_t>(t.shape.size), -1234.5f);
    }
  }
  for (auto& input : b.inputs) b.pointers.push_back(input.data());
  for (auto& output : b.run.outputs) b.pointers.push_back(output.data());
  return b;
}

// Seconds of one execute; the cycles and outputs land in b.run.
double Time(const execute::Executor& executor, const std::string& function, Buffers& b) {
  const auto start = Clock::now();
  const auto metrics = execute::Execute(&executor, function, b.pointers);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (metrics.values().count("total_sim_cycles")) {
    b.run.cycles = static_cast<int64_t>(metrics.values().at("total_sim_cycles"));
  }
  return seconds;
}

// FNV-1a over the output bytes, then the cycle count.
uint64_t Digest(const Run& run) {
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&](const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
  };
  for (const auto& output : run.outputs) mix(output.data(), output.size() * sizeof(float));
  mix(&run.cycles, sizeof(run.cycles));
  return h;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void Measure(const ir::Module& model, const std::string& arch, const std::string& options, int rounds) {
  const auto& [function, g] = *model.functions.begin();
  const auto sim = execute::CreateExecutor(
      compile::Compile(model, "arch: " + arch, "target: Simulator\nmode: Fast\n" + options));
  const auto hw = execute::CreateExecutor(compile::Compile(model, "arch: " + arch, "target: InterpreterHw\n" + options));
  const auto inputs = Inputs(g);
  std::vector<double> sim_s, hw_s;
  Run got, want;
  for (int k = 0; k < rounds; ++k) {
    Buffers h = Prepare(g, inputs);
    hw_s.push_back(Time(*hw, function, h));
    Buffers s = Prepare(g, inputs);
    sim_s.push_back(Time(*sim, function, s));
    want = std::move(h.run);
    got = std::move(s.run);
  }
  bool equal = got.outputs.size() == want.outputs.size();
  for (size_t k = 0; equal && k < got.outputs.size(); ++k) equal = SameBytes(got.outputs[k], want.outputs[k]);
  std::printf("%-9.4f %-9.4f %-8.4f %-8.4f %7.1f %7.1f %10lld %6.2f  %-6s %016llx\n", Min(sim_s), Median(sim_s),
              Min(hw_s), Median(hw_s), Min(sim_s) / Min(hw_s), Median(sim_s) / Median(hw_s),
              static_cast<long long>(got.cycles), static_cast<double>(got.cycles) / Min(sim_s) / 1e6,
              equal ? "EQUAL" : "DIFFER", static_cast<unsigned long long>(Digest(got)));
}

}  // namespace

int main() {
  const int rounds = std::max(1, std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 5);
  const std::string workers = std::getenv("WORKERS") ? std::getenv("WORKERS") : "4";
  const std::string options = "compiler_workers: " + workers + "\nmax_tile_height: 32\nmax_tile_width: 32\n";
  std::printf("%d rounds, seconds per execute; ratio = Simulator / InterpreterHw\n", rounds);
  std::printf("%-32s %-9s %-9s %-8s %-8s %7s %7s %10s %6s  %-6s %s\n", "network / arch", "sim min", "sim med",
              "hw min", "hw med", "min x", "med x", "cycles", "Mcyc/s", "bytes", "digest");
  int failures = 0;
  for (const Network& network : bench::kNetworks) {
    if (!Measured(network.name)) continue;
    const ir::Module model = Quantize(network.build(), 1, 2);
    for (const char* arch : kArchs) {
      if (!Selected("ARCHS", arch)) continue;
      std::printf("%-32s ", (std::string(network.name) + " " + arch).c_str());
      std::fflush(stdout);
      try {
        Measure(model, arch, options, rounds);
      } catch (const std::exception& e) {
        std::printf("refused: %s\n", e.what());
        ++failures;
      }
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}
