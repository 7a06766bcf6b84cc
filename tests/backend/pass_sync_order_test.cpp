// An order checker independent of the pass: from the semaphores the pass set
// it builds the happens-before relation (each unit in its own order, the
// i-th signal of a semaphore before its i-th wait) and, from the bytes every
// instruction touches (worked out here again), checks that every two
// accesses of one byte by different units, one of them a write, are ordered.

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <stdexcept>
#include <string>

#include "backend/pass_sync.h"
#include "support/lowered_program.h"

namespace ruvo::compile::sync {
namespace {

using namespace ruvo::compile::testing;
using vyn::MemType;

constexpr int kRegion = 1 << 14;  // accumulator region of one act unit below
constexpr size_t kMaxInstructions = 96;

struct Touch {
  vyn::Mem mem;
  int start;
  int end;
  bool write;
};

class Checker {
 public:
  Checker(const LoweredProgram& p, const std::vector<SyncInstruction>& code) : p_(p), code_(code) {}

  void Check() {
    ASSERT_LE(code_.size(), kMaxInstructions);
    std::vector<Unit> unit_of;
    for (const auto& s : code_) unit_of.push_back(p_.units.at(GetId(s.instruction)));
    std::vector<std::vector<size_t>> successors(code_.size());
    std::map<Unit, size_t> last_of_unit;
    for (size_t i = 0; i < code_.size(); ++i) {
      const auto last = last_of_unit.find(unit_of[i]);
      if (last != last_of_unit.end()) successors[last->second].push_back(i);
      last_of_unit[unit_of[i]] = i;
    }
    // Semaphore (signaller, waiter, memory, kind): its signals and waits.
    std::map<std::tuple<Unit, Unit, vyn::Mem, DepType>, std::pair<std::vector<size_t>, std::vector<size_t>>>
        semaphores;
    for (size_t i = 0; i < code_.size(); ++i) {
      for (const auto& [key, set] : code_[i].flags.incs) {
        const auto& [mem, own, peer, kind] = key;
        if (set) semaphores[{own, peer, mem, kind}].first.push_back(i);
      }
      for (const auto& [key, set] : code_[i].flags.decs) {
        const auto& [mem, own, peer, kind] = key;
        if (set) semaphores[{peer, own, mem, kind}].second.push_back(i);
      }
    }
    for (const auto& [sema, lists] : semaphores) {
      const auto& [signals, waits] = lists;
      ASSERT_EQ(signals.size(), waits.size());
      for (size_t k = 0; k < signals.size(); ++k) {
        ASSERT_LT(signals[k], waits[k]) << "semaphore edge against program order";
        successors[signals[k]].push_back(waits[k]);
      }
    }
    std::vector<std::bitset<kMaxInstructions>> reach(code_.size());
    for (size_t i = code_.size(); i-- > 0;) {
      for (size_t j : successors[i]) {
        reach[i].set(j);
        reach[i] |= reach[j];
      }
    }
    // Every access of every byte, in program order.
    std::map<std::pair<vyn::Mem, int>, std::vector<std::pair<size_t, bool>>> by_byte;
    for (size_t i = 0; i < code_.size(); ++i) {
      for (const auto& t : Touches(code_[i].instruction)) {
        for (int b = t.start; b <= t.end; ++b) by_byte[{t.mem, b}].push_back({i, t.write});
      }
    }
    for (const auto& [byte, accesses] : by_byte) {
      for (size_t x = 0; x < accesses.size(); ++x) {
        for (size_t y = x + 1; y < accesses.size(); ++y) {
          const auto [i, wi] = accesses[x];
          const auto [j, wj] = accesses[y];
          if (i == j || unit_of[i] == unit_of[j] || !(wi || wj)) continue;
          ASSERT_TRUE(reach[i].test(j)) << "unordered accesses of byte " << byte.second << " by "
                                        << i << " and " << j;
        }
      }
    }
  }

 private:
  vyn::Mem MemOf(const PhysicalBuffer& pb) const {
    switch (pb.memory) {
      case Memory::DATA_M: return vyn::Mem::DataMem;
      case Memory::WEIGHT_M: return vyn::Mem::WeightMem;
      case Memory::ACC_M: return {MemType::AccMem, static_cast<uint32_t>(pb.offset / kRegion)};
      default: return {MemType::ExternalDataBuf, 0};
    }
  }
  template <class Kind>
  void Whole(std::vector<Touch>& out, Buffer<Kind> buf, bool write) const {
    if (buf.id == 0) return;
    const auto& pb = p_.buffers.at(buffer::XBuf(buf));
    out.push_back({MemOf(pb), pb.offset, pb.offset + pb.size - 1, write});
  }
  static void Rows(std::vector<Touch>& out, int base, int h, int w, int depth, int stride, bool write) {
    for (int r = 0; r < h; ++r) {
      out.push_back({{MemType::ExternalDataBuf, 0}, base + depth * r * stride,
                     base + depth * (r * stride + w) - 1, write});
    }
  }

  std::vector<Touch> Touches(const LoweredInstruction& instruction) const {
    std::vector<Touch> out;
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, LoadTile>) {
            Whole(out, r.dest, true);
            for (const auto& d : r.duplicates) Whole(out, d, true);
            Rows(out, r.addr + r.addr_offset, r.h, r.w, r.d == 0 ? p_.arch.channels : r.d, r.stride, false);
          } else if constexpr (std::is_same_v<T, StoreTile>) {
            Whole(out, r.databuf, false);
            Rows(out, r.bufferAddr, r.h, r.w, p_.arch.channels, r.stride, true);
          } else if constexpr (std::is_same_v<T, LoadWeight>) {
            Whole(out, r.dest, true);
          } else if constexpr (std::is_same_v<T, Convolution> || std::is_same_v<T, DWConvolution>) {
            Whole(out, r.acc, false);
            Whole(out, r.data_buf, false);
            Whole(out, r.weight_buf, false);
            Whole(out, r.dest, true);
          } else if constexpr (std::is_same_v<T, RunPipeline>) {
            Whole(out, r.input0, false);
            Whole(out, r.input1, false);
            const int base = p_.buffers.at(buffer::XBuf(r.dest)).offset + r.osub_off;
            for (int i = 0; i < r.i0H; ++i) {
              out.push_back({vyn::Mem::DataMem, base + i * r.out_stride,
                             base + i * r.out_stride + r.i0W - 1, true});
            }
          } else if constexpr (std::is_same_v<T, RunScale>) {
            Whole(out, r.input, false);
            Whole(out, r.dest, true);
          } else if constexpr (std::is_same_v<T, ScaleSetup> || std::is_same_v<T, BiasAddSetup>) {
            Whole(out, r.buf, false);
          } else {
            ADD_FAILURE() << "the generator makes no such instruction";
          }
        },
        instruction);
    return out;
  }

  const LoweredProgram& p_;
  const std::vector<SyncInstruction>& code_;
};

// Two units of every kind over a few addresses, so that accesses meet often.
class Generator {
 public:
  explicit Generator(uint64_t program) : rng_(5489 + program) {}

  LoweredProgram Make() {
    LoweredProgram p(SixteenLanes(2, 2, 2, 2, 2, 2));
    // Every on-chip byte is written, and read, before the random part.
    const auto all_data = p.Data(0, 64);
    const auto all_weights = p.Weight(0, 32);
    LoadTile load{.dest = all_data, .addr = 500, .h = 1, .w = 4, .d = 16, .stride = 4};
    p.Add(load, kLoadT);
    p.Add(LoadWeight{.dest = all_weights}, kLoadW);
    for (int32_t k = 0; k < 2; ++k) {
      const auto acc = p.Acc(k * kRegion, 32);
      p.Add(Convolution{.dest = acc, .data_buf = all_data, .weight_buf = all_weights},
            {Module::CONVOLUTION, k});
      p.Add(ScaleSetup{.buf = all_weights}, {Module::ACT, k});
      p.Add(RunPipeline{.dest = all_data, .input0 = acc, .i0H = 1, .i0W = 64}, {Module::ACT, k});
      p.Add(StoreTile{.databuf = all_data, .bufferAddr = 600, .h = 1, .w = 4, .stride = 4}, kStore);
    }
    const int count = 20 + Draw(41);
    for (int i = 0; i < count; ++i) AddRandom(p);
    return p;
  }

 private:
  int Draw(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // A range inside [lo, lo + size). Reads take the whole memory; each unit
  // writes only in a window of its own, so that two units never write one
  // byte (the pass refuses that unless a read orders them, which its own
  // tests cover) while reads and writes of different units meet everywhere.
  std::pair<int, int> Within(int lo, int size) {
    const int start = Draw(size);
    return {lo + start, 1 + Draw(size - start)};
  }
  Buffer<DATA> SomeData(LoweredProgram& p, int lo = 0, int size = 64) {
    const auto [offset, length] = Within(lo, size);
    return p.Data(offset, length);
  }
  Buffer<WEIGHT> SomeWeights(LoweredProgram& p, int lo = 0, int size = 32) {
    const auto [offset, length] = Within(lo, size);
    return p.Weight(offset, length);
  }
  Buffer<ACC> SomeAcc(LoweredProgram& p, int32_t region, int lo = 0, int size = 32) {
    const auto [offset, length] = Within(region * kRegion + lo, size);
    return p.Acc(offset, length);
  }

  void AddRandom(LoweredProgram& p) {
    const int32_t k = Draw(2);
    switch (Draw(9)) {
      case 0:
        p.Add(LoadTile{.dest = SomeData(p, 16 * k, 16), .addr = 180 + Draw(240), .h = 1 + Draw(3),
                       .w = 1 + Draw(2), .d = Draw(2) * 4, .stride = 1 + Draw(3),
                       .addr_offset = Draw(3)},
              {Module::LOAD_TILE, k});
        break;
      case 1:
        p.Add(StoreTile{.databuf = SomeData(p), .bufferAddr = 200 + 100 * k + Draw(20),
                        .h = 1 + Draw(2), .w = 1, .stride = 1 + Draw(3)},
              {Module::STORE_TILE, k});
        break;
      case 2:
        p.Add(LoadWeight{.dest = SomeWeights(p, 16 * k, 16)}, {Module::LOAD_WEIGHT, k});
        break;
      case 3:
      case 4:
        // Units k write the region of act unit k. Partial sums are added only
        // on the unit that made them, which needs no semaphore: none here.
        if (Draw(2)) {
          p.Add(Convolution{.dest = SomeAcc(p, k, 0, 16), .data_buf = SomeData(p),
                            .weight_buf = SomeWeights(p)},
                {Module::CONVOLUTION, k});
        } else {
          p.Add(DWConvolution{.dest = SomeAcc(p, k, 16, 16), .data_buf = SomeData(p),
                              .weight_buf = SomeWeights(p)},
                {Module::DW_CONVOLUTION, k});
        }
        break;
      case 5:
        p.Add(RunPipeline{.dest = p.Data(32 + 16 * k, 16), .input0 = SomeAcc(p, k),
                          .input1 = Draw(2) ? SomeData(p) : Buffer<DATA>{}, .i0H = Draw(3),
                          .i0W = 1 + Draw(4), .out_stride = 8, .osub_off = Draw(4)},
              {Module::ACT, k});
        break;
      case 6:
        p.Add(RunScale{.dest = SomeData(p, 32 + 16 * k, 16), .input = SomeData(p)},
              {Module::ACT, k});
        break;
      case 7:
        p.Add(BiasAddSetup{.enable = 1, .buf = SomeWeights(p)}, {Module::ACT, k});
        break;
      case 8:
        p.Add(MergeSubTiles{}, {Module::MERGE_SUB_TILES, 0});
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(PassSyncCodeOrder, EveryConflictingPairOfRandomProgramsIsOrdered) {
  int accepted = 0;
  for (uint64_t program = 0; program < 300; ++program) {
    SCOPED_TRACE(program);
    LoweredProgram p = Generator(program).Make();
    std::vector<SyncInstruction> code;
    try {
      code = p.Sync();
    } catch (const std::logic_error& e) {
      // A write over another unit's unread bytes is refused; nothing else.
      ASSERT_NE(std::string(e.what()).find("nothing read since"), std::string::npos) << e.what();
      continue;
    }
    ++accepted;
    Checker(p, code).Check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Only the prefix's own overwrites could be refused, and they are read first.
  EXPECT_EQ(accepted, 300);
}

}  // namespace
}  // namespace ruvo::compile::sync
