// What the "Slow" schedule costs over the "Fast" one: ResNet-18 at 224,
// quantized with calibration, compiled for "Simulator" on a preset, the two
// modes interleaved, then the Slow compile with progress bars on and off,
// interleaved. Prints every compile's seconds and artefact digest (FNV-1a),
// and per pair the min and median seconds and their ratio. The bars only
// redraw in place on a terminal: run it under `script -q -c` to see their
// cost there.
// Environment: ARCH (the architecture text, "arch: VYNK105L0001"), WORKERS
// (the compiler workers, 4), TILES (the tile side, 32), ITERATIONS (the main
// scheduling iterations, 300), ROUNDS (the compiles per kind, 3) and NETWORK
// (resnet18_224, or resnet18_64 for a quick look).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hv_compile.h"
#include "support/networks.h"
#include "support/road_check.h"

namespace {

using namespace ruvo;
using namespace ruvo::testing;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

uint64_t Fnv1a(const Bytes& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

struct Kind {
  const char* name;
  std::string options;
  std::vector<double> seconds;
};

double Min(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Compiles a and b in turns, rounds times each.
void Pair(const ir::Module& model, const std::string& arch, Kind& a, Kind& b, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Kind* kind : {&a, &b}) {
      const auto start = Clock::now();
      const Bytes artefact = compile::Compile(model, arch, kind->options);
      kind->seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      std::printf("  %-10s %8.2f s  %016llx\n", kind->name, kind->seconds.back(),
                  static_cast<unsigned long long>(Fnv1a(artefact)));
      std::fflush(stdout);
    }
  }
  std::printf("  %s/%s: min %.2f/%.2f = %.2f, median %.2f/%.2f = %.2f\n", a.name, b.name, Min(a.seconds),
              Min(b.seconds), Min(a.seconds) / Min(b.seconds), Median(a.seconds), Median(b.seconds),
              Median(a.seconds) / Median(b.seconds));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::string arch = Env("ARCH", "arch: VYNK105L0001");
  const std::string workers = Env("WORKERS", "4");
  const std::string tiles = Env("TILES", "32");
  const std::string iterations = Env("ITERATIONS", "300");
  const int rounds = std::max(1, std::atoi(Env("ROUNDS", "3").c_str()));
  const std::string network = Env("NETWORK", "resnet18_224");
  const int side = network == "resnet18_64" ? 64 : 224;
  const ir::Module model = Quantize(ResNet18({side, 1}), 1, 2);
  const std::string common = "target: Simulator\ncompiler_workers: " + workers + "\nmax_tile_height: " + tiles +
                             "\nmax_tile_width: " + tiles + "\n";
  const std::string slow = common + "scheduler_config:\n  mode: Slow\n  main_scheduling_iterations: " + iterations;
  std::printf("ResNet-18 at %d on %s, %s workers, tiles up to %sx%s, %s main iterations\n", side, arch.c_str(),
              workers.c_str(), tiles.c_str(), tiles.c_str(), iterations.c_str());
  Kind slow_mode{"Slow", slow + "\n  progress_bars: false\n", {}};
  Kind fast_mode{"Fast", common + "scheduler_config:\n  mode: Fast\n", {}};
  Pair(model, arch, slow_mode, fast_mode, rounds);
  Kind bars_on{"bars on", slow + "\n  progress_bars: true\n", {}};
  Kind bars_off{"bars off", slow + "\n  progress_bars: false\n", {}};
  Pair(model, arch, bars_on, bars_off, rounds);
  return 0;
}
