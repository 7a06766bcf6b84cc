// The cycle simulator on a generated ten-layer program: per layer one
// subgraph of a weight load, the act setups and, for each 16x16 tile of a
// 32x32 map, a tile load, a 3x3 convolution with pads 1, an act pipeline
// and a tile store, double-buffered and synchronised by semaphores. Layer l
// reads the map layer l - 1 stored. No tracing. Prints simulated MAC/s per
// core (sum of kh kw oh ow C^2), instructions per second and seconds per
// run: min and median over the runs, on one thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "sim/simulator.h"
#include "support/sim_fixtures.h"

namespace {

using namespace ruvo;
using sim::testing::Instr;
using sim::detail::Simulator;
using sim::detail::UnitCode;
using vyn::Mod;

constexpr int kLayers = 10;
constexpr uint32_t kSide = 32;
constexpr uint32_t kTile = 16;
// The side must be a multiple of the tile, or the division would leave the map's edge uncovered;
// here it gives 2, so four tiles per layer.
constexpr uint32_t kTilesPerSide = kSide / kTile;

vyn::Unit U(Mod kind) { return vyn::Unit{kind, 0}; }

vyn::Sema S(Mod from, Mod to, vyn::Mem memory, vyn::DepType type) {
  return vyn::Sema{U(from), U(to), memory, type};
}

const vyn::Mem kAcc{vyn::MemType::AccMem, 0};

// The layers are to be run in the order of the list, as each reads what the one before it stored;
// the counts cover all of them together.
struct Program {
  std::vector<UnitCode> layers;
  int64_t instructions = 0;
  int64_t macs = 0;
};

// Weight memory of a layer: the 3x3 kernel (9 C addresses), then the bias
// word, the two requantisation slots (word and shift) and the clip bound.
Program Generate(const vyn::Arch& arch) {
  const uint32_t c = arch.channels;
  const uint32_t kernel_words = 9 * c;
  // Addresses count words of C bytes. For C = 16 the kernel takes 0 to 143, the bias starts at
  // 144, slot 1 at 148, slot 0 at 156 and the clip bound at 164, 168 words in all.
  const uint32_t bias = kernel_words, slot1 = bias + 4, slot0 = slot1 + 8, clip = slot0 + 8;
  const uint32_t weight_words = clip + 4;
  const uint32_t dbank = arch.data_mem_bank_size, abank = arch.acc_mem_bank_size;
  const uint32_t map_bytes = kSide * kSide * c;

  // Each buffer has a pair of semaphores. The RAW one tells the reader that data has arrived, and
  // the WAR one tells the writer that the reader is done and the bank may be overwritten.
  const auto load_raw = S(Mod::LoadTile, Mod::Convolution, vyn::Mem::DataMem, vyn::DepType::RAW);
  const auto load_war = S(Mod::Convolution, Mod::LoadTile, vyn::Mem::DataMem, vyn::DepType::WAR);
  const auto weights_conv = S(Mod::LoadWeight, Mod::Convolution, vyn::Mem::WeightMem, vyn::DepType::RAW);
  const auto weights_act = S(Mod::LoadWeight, Mod::Act, vyn::Mem::WeightMem, vyn::DepType::RAW);
  const auto acc_raw = S(Mod::Convolution, Mod::Act, kAcc, vyn::DepType::RAW);
  const auto acc_war = S(Mod::Act, Mod::Convolution, kAcc, vyn::DepType::WAR);
  const auto out_raw = S(Mod::Act, Mod::StoreTile, vyn::Mem::DataMem, vyn::DepType::RAW);
  const auto out_war = S(Mod::StoreTile, Mod::Act, vyn::Mem::DataMem, vyn::DepType::WAR);

  Program p;
  for (int l = 0; l < kLayers; ++l) {
    UnitCode code;
    auto& weights = code[U(Mod::LoadWeight)];
    auto& loads = code[U(Mod::LoadTile)];
    auto& convs = code[U(Mod::Convolution)];
    auto& acts = code[U(Mod::Act)];
    auto& stores = code[U(Mod::StoreTile)];

    vyn::LoadWeight w;
    w.dest_addr = {0};
    // Memory offsets are in bytes, hence the factor C: at C = 16 layer 1 starts at 168 * 16 =
    // 2688.
    w.ddr_offset = static_cast<uint32_t>(l) * weight_words * c;
    w.count = weight_words;
    // One load feeds two units, so it raises two semaphores; the first convolution and the bias
    // setup each take theirs once.
    w.incs[weights_conv] = true;
    w.incs[weights_act] = true;
    weights.push_back(Instr(w));

    vyn::BiasAddSetup b;
    b.enable_flag = true;
    b.weight_addr = bias;
    // Only the first act instruction waits for the weights; the setups after it rely on following
    // it in the same unit's list.
    b.decs[weights_act] = true;
    acts.push_back(Instr(b));
    for (const auto& [slot, at] : {std::pair{1u, slot1}, {0u, slot0}}) {
      vyn::RequantizeSetup r;
      r.slot_selector = slot;
      r.weight_addr = at;
      acts.push_back(Instr(r));
    }
    vyn::ActivationSetup a;
    a.weight_addr = clip;
    a.activation_type = 2;
    acts.push_back(Instr(a));

    constexpr uint32_t kTiles = kTilesPerSide * kTilesPerSide;
    for (uint32_t t = 0; t < kTiles; ++t) {
      const uint32_t ty = t / kTilesPerSide, tx = t % kTilesPerSide;
      // Even and odd tiles alternate between two banks, so tile t reuses the bank of tile t - 2.
      // That is why the waits below start at t = 2.
      const uint32_t buffer = t % 2;
      // The input window with its halo, clipped to the map.
      const uint32_t y0 = ty == 0 ? 0 : ty * kTile - 1, x0 = tx == 0 ? 0 : tx * kTile - 1;
      // Tile row 0 covers map rows 0 to 16 and tile row 1 rows 15 to 31, 17 each. A 3x3 kernel
      // needs 18 for 16 output rows; the missing one is padding, on top for row 0 and past the
      // bottom for row 1.
      const uint32_t y1 = std::min(kSide, (ty + 1) * kTile + 1), x1 = std::min(kSide, (tx + 1) * kTile + 1);
      // Inputs use data banks 0 and 1 and results banks 2 and 3, so a store never shares a bank
      // with a load.
      const uint32_t in_addr = buffer * dbank, out_addr = (2 + buffer) * dbank;
      const uint32_t acc_addr = buffer * abank;

      vyn::LoadTile load;
      load.local_addr = {in_addr};
      // Starts at map l, then skips whole rows. Tile 3 begins at row 15, column 15, which is pixel
      // 15 * 32 + 15 = 495, or byte 7920 for C = 16.
      load.ddr_offset = static_cast<uint32_t>(l) * map_bytes + c * (y0 * kSide + x0);
      load.tile_height = y1 - y0;
      load.tile_width = x1 - x0;
      load.stride = kSide;
      load.incs[load_raw] = true;
      if (t >= 2) load.decs[load_war] = true;
      loads.push_back(Instr(load));

      vyn::Convolution conv;
      conv.output_addr = acc_addr;
      conv.output_height = conv.output_width = kTile;
      conv.input_addr = in_addr;
      conv.input_height = load.tile_height;
      // Rows of the loaded window lie its own width apart, 17, and no longer 32 as in the map.
      conv.input_width = conv.input_stride = load.tile_width;
      conv.top_pad = ty == 0 ? 1 : 0;
      conv.left_pad = tx == 0 ? 1 : 0;
      conv.kernel_height = conv.kernel_width = 3;
      conv.x_stride = conv.y_stride = 1;
      conv.decs[load_raw] = true;
      if (t == 0) conv.decs[weights_conv] = true;
      if (t >= 2) conv.decs[acc_war] = true;
      // A bank is released only if a later tile will take it. Tiles 0 and 1 raise the semaphore
      // and tiles 2 and 3 lower it, so every count is back at zero when the layer ends.
      if (t + 2 < kTiles) conv.incs[load_war] = true;
      conv.incs[acc_raw] = true;
      convs.push_back(Instr(conv));

      vyn::RunPipeline run;
      run.pattern_selector = 3;
      run.output_addr = {out_addr};
      run.output_stride = kTile;
      run.input0_addr = acc_addr;
      run.input0_height = run.input0_width = kTile;
      run.decs[acc_raw] = true;
      if (t >= 2) run.decs[out_war] = true;
      if (t + 2 < kTiles) run.incs[acc_war] = true;
      run.incs[out_raw] = true;
      acts.push_back(Instr(run));

      vyn::StoreTile store;
      store.local_addr = out_addr;
      // Writes into map l + 1 without a halo, so tile 3 goes to pixel 16 * 32 + 16 = 528 and the
      // four tiles fill the map without overlap.
      store.ddr_offset = static_cast<uint32_t>(l + 1) * map_bytes + c * (ty * kTile * kSide + tx * kTile);
      store.tile_height = store.tile_width = kTile;
      store.stride = kSide;
      store.decs[out_raw] = true;
      if (t + 2 < kTiles) store.incs[out_war] = true;
      stores.push_back(Instr(store));

      // For C = 16 this is 9 * 256 * 256 = 589824 per tile, about 23.6 million over the 40 tiles.
      p.macs += int64_t{9} * kTile * kTile * c * c;
    }
    // Must come before the move below, which gives the lists away. A layer has 21 instructions:
    // one weight load, four setups and four each of loads, convolutions, runs and stores.
    for (const auto& [unit, list] : code) p.instructions += static_cast<int64_t>(list.size());
    p.layers.push_back(std::move(code));
  }
  return p;
}

// Pseudo-random images: the first map and every layer's weights; the
// requantisation keeps the maps from saturating or vanishing.
void FillImages(Simulator& s, const vyn::Arch& arch) {
  std::vector<uint8_t> data, weights;
  const uint32_t c = arch.channels;
  // Has to equal weight_words in Generate, as do the offsets passed to word; a change to the
  // layout there must be repeated here.
  const uint32_t weight_words = 9 * c + 24;
  std::mt19937_64 draws(5489);
  // One map more than there are layers, because the last layer stores into map 10. Only map 0 is
  // filled; the others stay zero until a layer writes them.
  data.assign(size_t{kLayers + 1} * kSide * kSide * c, 0);
  for (size_t i = 0; i < size_t{kSide} * kSide * c; ++i)
    data[i] = static_cast<uint8_t>(draws() >> 56);
  weights.assign(size_t{kLayers} * weight_words * c, 0);
  for (int l = 0; l < kLayers; ++l) {
    uint8_t* layer = &weights[size_t{static_cast<uint32_t>(l)} * weight_words * c];
    // The top four bits give 0 to 15, and subtracting 8 gives -8 to 7. The unsigned wrap is
    // harmless once cut to a byte: a draw of 3 is stored as 251, which is -5.
    for (size_t i = 0; i < size_t{9} * c * c; ++i) layer[i] = static_cast<uint8_t>((draws() >> 60) - 8);
    // Spreads a 32-bit value over four addresses, lowest byte first, with the same value in every
    // lane. Words not written here, such as the bias and the two shifts, remain zero.
    const auto word = [&](uint32_t address, uint32_t value) {
      for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t lane = 0; lane < c; ++lane) layer[size_t{address + k} * c + lane] = static_cast<uint8_t>(value >> (8 * k));
      }
    };
    word(9 * c + 4, 1u << 26);       // slot 1: x 1
    word(9 * c + 12, (1u << 26) / c);  // slot 0: x 1 / C
    word(9 * c + 20, 255);             // clip bound
  }
  s.LoadImages(std::move(weights), std::move(data));
}

struct Figures {
  double seconds;
  int64_t cycles;
};

// A new simulator and fresh images for each run keep one run's state out of the next; both are
// made before the clock starts.
Figures RunOnce(const vyn::Arch& arch, const Program& p) {
  Simulator s(arch, {}, {});
  FillImages(s, arch);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& layer : p.layers) {
    // A false result is taken as a deadlock and ends the whole program, so no figures are printed
    // from a partial run.
    if (!s.RunSubgraph(layer)) {
      std::fprintf(stderr, "the generated program locked\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), s.now()};
}

// The program is generated once and only read by the runs. There must be at least one run, since
// the minimum is the front of the sorted times.
void Bench(const char* name, const vyn::Arch& arch, int runs) {
  const Program p = Generate(arch);
  std::vector<double> seconds;
  int64_t cycles = 0;
  for (int r = 0; r < runs; ++r) {
    const Figures f = RunOnce(arch, p);
    seconds.push_back(f.seconds);
    cycles = f.cycles;
  }
  std::sort(seconds.begin(), seconds.end());
  // With 21 runs the median is element 10, the middle one; an even count would take the upper of
  // the two middle times.
  const double min = seconds.front(), median = seconds[seconds.size() / 2];
  std::printf("%s: C=%d, %lld instructions, %.1f M MAC, %lld cycles per run, %d runs\n", name,
              arch.channels, static_cast<long long>(p.instructions), p.macs / 1e6,
              static_cast<long long>(cycles), runs);
  std::printf("  s/run       min %.4f  median %.4f\n", min, median);
  // The fastest run gives the highest rate, so the minimum time appears under max.
  std::printf("  GMAC/s      max %.3f  median %.3f\n", p.macs / min / 1e9, p.macs / median / 1e9);
  std::printf("  instr/s     max %.0f  median %.0f\n", p.instructions / min, p.instructions / median);
}

}  // namespace

int main() {
  Bench("T16", sim::testing::T16(), 21);
  Bench("VYNK102L0001", *vyn::Arch::FromString("arch: \"VYNK102L0001\""), 7);
  return 0;
}
