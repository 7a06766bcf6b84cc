// Virtual code of 200,000 emissions, a quarter of them repeats that the
// cache drops: nanoseconds per emission, then milliseconds per copy and per
// def-use graph, and the rates of writing and reading its file.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "virtual/code/cached_code_emitter.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/virtual_code_file.h"

namespace {

using namespace ruvo::compile;
using namespace ruvo::compile::instructions;

// Measures from the given start up to the moment of the call, so each phase below resets the start
// before its own work.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  constexpr int kTiles = 50000;  // four emissions each; the weight load repeats
  constexpr int kWeightBlocks = 16;
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>());
  IdGen& ids = *code.id_gen();
  CachedCodeEmitter cached(code);

  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kTiles; ++t) {
    LoadTile load;
    load.dest = ids.NewBuffer<DATA>();
    load.id = ids.NewInstrId();
    // Addresses step by 512, so no two tile loads describe the same source: tile 3 reads from
    // 1536.
    load.addr = t * 512;
    load.h = 8;
    load.w = 16;
    load.d = 32;
    load.stride = 256;
    const auto data = cached.EmitCached(load);
    // The remainder leaves 16 distinct weight loads over 50000 tiles: tile 17 asks for address
    // 1024 just as tile 1 did. Tiles 0 to 15 bring new ones and the other 49984 repeat them.
    const auto weights = cached.EmitLoadWeight((t % kWeightBlocks) * 1024, 32, 0);
    Convolution conv;
    conv.dest = ids.NewBuffer<ACC>();
    conv.id = ids.NewInstrId();
    conv.data_buf = data;
    conv.weight_buf = weights;
    conv.toh = 8;
    conv.tow = 16;
    // The activation reads the buffer that the emission returned rather than conv.dest, so it
    // stays right if an earlier instruction answers the emission.
    const auto acc = cached.EmitCached(conv);
    ActRegular act;
    act.dest = ids.NewBuffer<DATA>();
    act.id = ids.NewInstrId();
    act.param_buf = weights;
    act.i0_buf = acc;
    act.i0H = 8;
    act.i0W = 16;
    cached.EmitCached(act);
  }
  const double emit_s = Seconds(start);

  start = std::chrono::steady_clock::now();
  const CodeEmitter<VirtualInstruction> copy(code);
  const double copy_s = Seconds(start);

  start = std::chrono::steady_clock::now();
  const DefUseGraph graph(code);
  const double graph_s = Seconds(start);

  const auto path = std::filesystem::temp_directory_path() / "ruvo_bench_code_emitter.hv_vir";
  start = std::chrono::steady_clock::now();
  Dump(code, path.string());
  const double dump_s = Seconds(start);
  // The size is read outside both timed steps and before the file is removed; a megabyte is 10^6
  // bytes here, so the rates are decimal too.
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  start = std::chrono::steady_clock::now();
  const auto restored = Restore(path.string());
  const double restore_s = Seconds(start);
  std::filesystem::remove(path);

  std::printf("code_emitter: %zu instructions from %d emissions, copy %zu, graph %zu producers\n",
              code.size(), 4 * kTiles, copy.size(), graph.producer.size());
  // The divisor counts the requested emissions, 200000, and not the instructions kept: 0.02 s of
  // emission prints as 100 ns.
  std::printf("  emission %.0f ns, copy %.1f ms, def-use graph %.1f ms\n",
              emit_s * 1e9 / (4 * kTiles), copy_s * 1e3, graph_s * 1e3);
  std::printf("  file %.1f MB: dump %.0f MB/s, restore %.0f MB/s (%zu instructions)\n", megabytes,
              megabytes / dump_s, megabytes / restore_s, restored.size());
  return 0;
}
