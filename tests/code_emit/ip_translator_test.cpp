/*
 * Checks how lowered instructions become records for the units of the IP. A test places buffers,
 * adds instructions with a unit and sync flags, and runs a translator for one of two instruction
 * sets or for the simulator's form; the result maps a unit to its records in program order. On the
 * way buffers and offsets turn into addresses, and one convolution can turn into several records
 * that must still wait once and signal once. The closing tests run EncodeSim and EncodeSimOlvet1,
 * which append such records to a simulator sub-function.
 */
#include "code_emit/ip_translator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "code_emit/ip_translator_olvet1.h"
#include "support/lowered_program.h"
#include "vyn/ip-api/flag_order.h"

namespace ruvo::compile {
namespace {

using namespace ruvo::compile::testing;
using sync::DepType;
using sync::SemaKey;
using sync::SyncFlags;
using sync::SyncInstruction;
using vyn::MemType;
using vyn::Mod;

// The lowered records of one test with their placements and units.
struct Fixture {
  vyn::Arch arch = SixteenLanes();
  std::vector<SyncInstruction> code;
  Placement buffers;
  UnitMap units;
  int64_t next_buffer = 1;
  uint32_t next_id = 1;

  // Hands out a fresh buffer id and records its placement at the given offset. The translators
  // look addresses up in this table, so a buffer is only usable with the fixture that placed it.
  template <class Kind>
  Buffer<Kind> Place(int32_t offset) {
    Buffer<Kind> buf{next_buffer++};
    buffers[buffer::XBuf(buf)] = PhysicalBuffer{Memory::DATA_M, offset, 1};
    return buf;
  }
  // Stamps the next id over whatever id the instruction carried, and files the unit under that id.
  // Ids run 0.1, 0.2 and so on in the order of the calls, which is what the expected error
  // messages quote.
  InstrId Add(LoweredInstruction instruction, Unit unit, SyncFlags flags = {}) {
    const InstrId id = InstrId::Make(0, next_id++);
    std::visit([&](auto& r) { r.id = id; }, instruction);
    code.push_back({instruction, std::move(flags)});
    units[id] = unit;
    return id;
  }
  auto Vyn() { return Translator<vyn::Instruction>(arch, code, buffers, units).DoIt(); }
  auto Olvet1() { return TranslatorOlvet1<vyn::olvet1::Instruction>(arch, code, buffers, units).DoIt(); }
  auto VynSim() { return Translator<sim::SimInstruction>(arch, code, buffers, units).DoIt(); }
};

// Doubles as a check of the record kind: std::get throws if a record of the unit is of another
// type, and at() throws if the unit has no list.
template <class Record, class Lists>
std::vector<Record> RecordsOf(const Lists& lists, const typename Lists::key_type& unit) {
  std::vector<Record> out;
  for (const auto& instruction : lists.at(unit)) out.push_back(std::get<Record>(instruction));
  return out;
}

// An exception of another type passes through and fails the test; a call that throws nothing
// yields a text that matches no expected message.
template <class Error>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no exception";
}

const vyn::Unit kIpConv{Mod::Convolution, 0};

TEST(Translate, CompilerUnitsBecomeIpUnitsInTheImageOrder) {
  Fixture f;
  const auto acc = f.Place<ACC>(0);
  BiasAddSetup bias;
  f.Add(bias, {Module::ACT, 3});
  f.Add(StoreTile{.databuf = f.Place<DATA>(0)}, {Module::STORE_TILE, 1});
  f.Add(LoadWeight{.dest = f.Place<WEIGHT>(0)}, {Module::LOAD_WEIGHT, 0});
  f.Add(Convolution{.dest = acc, .data_buf = f.Place<DATA>(0), .weight_buf = f.Place<WEIGHT>(0),
                    .kh = 1, .kw = 1, .dil_h = 1, .dil_w = 1},
        {Module::CONVOLUTION, 2});
  // A merge instruction yields no list of its own, so four units come out of five instructions.
  // The instructions are added in another order than the expected keys, which shows that the order
  // comes from the unit and not from the program.
  f.Add(MergeSubTiles{}, {Module::MERGE_SUB_TILES, 0});
  std::vector<vyn::Unit> keys;
  for (const auto& [unit, list] : f.Vyn()) keys.push_back(unit);
  EXPECT_EQ(keys, (std::vector<vyn::Unit>{{Mod::Convolution, 2}, {Mod::Act, 3},
                                          {Mod::StoreTile, 1}, {Mod::LoadWeight, 0}}));

  Fixture merge;
  // A merge unit is accepted only while it holds nothing to translate; a bias setup on it is
  // refused.
  merge.Add(bias, {Module::MERGE_SUB_TILES, 0});
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { merge.Vyn(); }),
            "Found unsupported translated module MERGE");
  Fixture unknown;
  unknown.Add(bias, {static_cast<Module>(7), 0});
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { unknown.Olvet1(); }),
            "Unknown Module found when translating to IP");
}

TEST(Translate, SemaphoreKeysBecomeSignallerWaiterPairs) {
  // A key names its own unit first and its partner second, while the IP pair is signaller, then
  // waiter. For a wait the partner signals, so the two units swap: ACT 1 waiting on CONVOLUTION 0
  // becomes Convolution 0, Act 1. For a signal they keep their order, so the same key gives
  // opposite pairs in TranslateDecs and TranslateIncs. The flag's value passes through, false
  // included.
  const SemaKey wait{{MemType::AccMem, 1}, {Module::ACT, 1}, {Module::CONVOLUTION, 0}, DepType::RAW};
  const SemaKey signal{vyn::Mem::DataMem, {Module::CONVOLUTION, 0}, {Module::LOAD_TILE, 0},
                       DepType::WAR};
  using T = Translator<vyn::Instruction>;
  EXPECT_EQ(T::TranslateDecs({{wait, true}, {signal, false}}),
            (vyn::SemaMap{{{{Mod::Convolution, 0}, {Mod::Act, 1}, {MemType::AccMem, 1}, DepType::RAW}, true},
                          {{{Mod::LoadTile, 0}, {Mod::Convolution, 0}, vyn::Mem::DataMem, DepType::WAR}, false}}));
  EXPECT_EQ(T::TranslateIncs({{signal, true}}),
            (vyn::SemaMap{{{{Mod::Convolution, 0}, {Mod::LoadTile, 0}, vyn::Mem::DataMem, DepType::WAR}, true}}));
}

TEST(VynRules, TransfersCarryTheirOffsetsAndDuplicates) {
  Fixture f;
  LoadTile load;
  load.dest = f.Place<DATA>(100);
  load.duplicates = {f.Place<DATA>(300), f.Place<DATA>(500)};
  // The offset of 8 applies to both sides of the transfer: the destination and its duplicates
  // become 108, 308 and 508, and the external address 4096 becomes 4104.
  load.addr_offset = 8;
  load.addr = 4096;
  load.row_width = 5;
  load.h = 2;
  load.w = 3;
  load.d = 4;
  load.stride = 7;
  load.duplicate = true;
  load.location.id = 7;
  const InstrId load_id = f.Add(load, kLoadT);
  LoadWeight weights;
  weights.dest = f.Place<WEIGHT>(40);
  weights.buff_addr = 9;
  weights.count = 3;
  f.Add(weights, kLoadW);
  StoreTile store;
  store.databuf = f.Place<DATA>(60);
  store.bufferAddr = 77;
  store.h = 1;
  store.w = 2;
  store.stride = 3;
  store.is_spill = true;
  f.Add(store, kStore);
  const auto out = f.Vyn();
  const vyn::LoadTile want_load{{108, 308, 508}, 4104, 2, 3, 4, 5, 7, true, {}, {}};
  EXPECT_EQ(RecordsOf<vyn::LoadTile>(out, {Mod::LoadTile, 0}), (std::vector<vyn::LoadTile>{want_load}));
  EXPECT_EQ(RecordsOf<vyn::LoadWeight>(out, {Mod::LoadWeight, 0}),
            (std::vector<vyn::LoadWeight>{{{40}, 9, 3, {}, {}}}));
  EXPECT_EQ(RecordsOf<vyn::StoreTile>(out, {Mod::StoreTile, 0}),
            (std::vector<vyn::StoreTile>{{60, 77, 1, 2, 0, 3, false, {}, {}}}));
  // The simulator keeps the load's location under its instruction id.
  const auto sim = f.VynSim();
  // The location id of 7 set on the load is replaced by the id that Add stamped, while the store,
  // whose location was never set, stays at 0.
  EXPECT_EQ(sim.at({Mod::LoadTile, 0}).front().location.id, static_cast<int64_t>(load_id.value));
  EXPECT_EQ(sim.at({Mod::LoadTile, 0}).front().instruction.index(), 2u);
  EXPECT_EQ(sim.at({Mod::StoreTile, 0}).front().location.id, 0);
}

TEST(VynRules, SetupsAndRunsFillTheirFields) {
  Fixture f;
  const auto params = f.Place<WEIGHT>(1000);
  f.Add(BiasAddSetup{.enable = 5, .buf = params, .off = 16}, kAct);
  // A disabled setup has no buffer to look up, so its address is 0 and its offset of 16 is not
  // added. The enabled one above gives 1000 + 16 = 1016, and its enable value of 5 becomes true.
  f.Add(BiasAddSetup{.enable = 0, .buf = {}, .off = 16}, kAct);
  f.Add(ActivationSetup{.buf = params, .impl = ActivationSetupImpl{.type = 3, .off = 2}}, kAct);
  f.Add(RequantizeSetup{.buf = params,
                        .impl = RequantizeSetupImpl{.branch = 1, .inZp = -128, .outZp = 5, .off = 4}},
        kAct);
  f.Add(ScaleSetup{.buf = params, .dim_sel = 1, .dim_start = 2, .dim_size = 3, .dim_off = 4, .offset = 6},
        kAct);
  RunPipeline run;
  run.dest = f.Place<DATA>(200);
  run.dup = {f.Place<DATA>(400)};
  run.input0 = f.Place<ACC>(50);
  run.pattern = 2;
  // The output offset applies to the destination and to its duplicate, so 200 and 400 become 204
  // and 404.
  run.osub_off = 4;
  run.out_stride = 64;
  run.i0H = 2;
  run.i0W = 8;
  run.i1H = 6;
  run.i1W = 7;
  run.input1_offset = 100;  // no residual input: ignored
  run.signed_output = true;
  run.location.id = 99;
  f.Add(run, kAct);
  RunMaxPool pool;
  pool.dest = f.Place<DATA>(10);
  pool.dbuf = f.Place<DATA>(20);
  pool.xs = 1;
  pool.ys = 2;
  pool.acc = 9;
  pool.toh = 3;
  pool.tiw = 4;
  f.Add(pool, kAct);
  const auto out = f.Vyn().at({Mod::Act, 0});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(std::get<vyn::BiasAddSetup>(out[0]), (vyn::BiasAddSetup{true, 1016, {}, {}}));
  EXPECT_EQ(std::get<vyn::BiasAddSetup>(out[1]), (vyn::BiasAddSetup{false, 0, {}, {}}));
  EXPECT_EQ(std::get<vyn::ActivationSetup>(out[2]), (vyn::ActivationSetup{1002, 3, {}, {}}));
  EXPECT_EQ(std::get<vyn::RequantizeSetup>(out[3]), (vyn::RequantizeSetup{1, 1004, -128, 5, {}, {}}));
  EXPECT_EQ(std::get<vyn::ScaleSetup>(out[4]), (vyn::ScaleSetup{1006, 1, 2, 3, 4, {}, {}}));
  EXPECT_EQ(std::get<vyn::RunPipeline>(out[5]),
            (vyn::RunPipeline{2, {204, 404}, 64, 50, 2, 8, 0, 6, 7, true, {}, {}}));
  const auto& max = std::get<vyn::RunMaxPool>(out[6]);
  EXPECT_EQ(max.output_addr, vyn::AddressList{10});
  EXPECT_EQ(max.input_addr, 20u);
  EXPECT_EQ(max.x_stride, 1u);
  EXPECT_EQ(max.y_stride, 2u);
  EXPECT_EQ(max.pad_value, 9u);
  EXPECT_EQ(max.output_height, 3u);
  EXPECT_EQ(max.input_width, 4u);
  // The residual input's address takes both offsets.
  Fixture residual;
  // The residual address is 700 + input1_offset 100 + res_in_sub_off 3 = 803.
  run.input1 = residual.Place<DATA>(700);
  run.res_in_sub_off = 3;
  run.dest = residual.Place<DATA>(0);
  // The duplicate was placed by the other fixture and has no meaning in this one, so it must be
  // cleared along with the new placements.
  run.dup = {};
  run.input0 = residual.Place<ACC>(0);
  residual.Add(run, kAct);
  EXPECT_EQ(std::get<vyn::RunPipeline>(residual.Vyn().at({Mod::Act, 0}).front()).input1_addr, 803u);
  // The simulator keeps the run's own location, and none for a setup.
  const auto sim = f.VynSim().at({Mod::Act, 0});
  EXPECT_EQ(sim[5].location.id, 99);
  EXPECT_EQ(sim[6].instruction.index(), 11u);
  EXPECT_EQ(sim[0].location.id, 0);
}

TEST(Olvet1Rules, SetupsReadTheirOwnFormOnly) {
  Fixture f;
  const auto params = f.Place<WEIGHT>(1000);
  // This set stores the zero points unsigned, so -128 wraps to 2^32 - 128 = 4294967168. The
  // address is 1000 + 16, and any nonzero enable, here 7, reads as true.
  f.Add(RequantizeSetup{.buf = params, .impl = RequantizeSetupOlvet1Impl{.branch = 1, .enable = 7, .inZp = -128, .outZp = 5, .off = 16}},
        kAct);
  // As with the bias setup, a disabled form without a buffer gets address 0 and ignores its
  // offset.
  f.Add(RequantizeSetup{.buf = {}, .impl = RequantizeSetupOlvet1Impl{.enable = 0, .off = 16}}, kAct);
  f.Add(ActivationSetup{.buf = params, .impl = ActivationSetupOlvet1Impl{.enable = 1, .type = 2, .off = 3}}, kAct);
  const auto out = f.Olvet1().at({Mod::Act, 0});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<vyn::olvet1::RequantizeSetup>(out[0]),
            (vyn::olvet1::RequantizeSetup{1, true, 1016, 4294967168u, 5, {}, {}}));
  EXPECT_EQ(std::get<vyn::olvet1::RequantizeSetup>(out[1]),
            (vyn::olvet1::RequantizeSetup{0, false, 0, 0, 0, {}, {}}));
  EXPECT_EQ(std::get<vyn::olvet1::ActivationSetup>(out[2]),
            (vyn::olvet1::ActivationSetup{true, 1003, 2, {}, {}}));
  const auto sim = TranslatorOlvet1<sim::SimInstruction>(f.arch, f.code, f.buffers, f.units).DoIt();
  EXPECT_EQ(sim.at({Mod::Act, 0})[0].instruction.index(), 19u);

  // Each translator refuses the other set's form.
  EXPECT_EQ(MessageOf<std::bad_variant_access>([&] { f.Vyn(); }), "Unexpected index");
  Fixture vyn_form;
  vyn_form.Add(ActivationSetup{.impl = ActivationSetupImpl{}}, kAct);
  EXPECT_EQ(MessageOf<std::bad_variant_access>([&] { vyn_form.Olvet1(); }), "Unexpected index");
}

// Flags with one real wait and one real signal among unset keys.
SyncFlags SomeFlags() {
  const SemaKey wait{vyn::Mem::DataMem, kConv, kLoadT, DepType::RAW};
  const SemaKey unset_wait{vyn::Mem::WeightMem, kConv, kLoadW, DepType::RAW};
  const SemaKey signal{{MemType::AccMem, 0}, kConv, kAct, DepType::RAW};
  SyncFlags flags;
  flags.decs = {{wait, true}, {unset_wait, false}};
  flags.incs = {{signal, true}};
  return flags;
}

// Counting the set flags is needed because the maps also hold unset keys; their size alone says
// nothing about how often a record waits or signals.
size_t TrueCount(const vyn::SemaMap& map) {
  return static_cast<size_t>(std::count_if(map.begin(), map.end(), [](const auto& e) { return e.second; }));
}

struct ConvFixture : Fixture {
  Convolution conv;
  ConvFixture() {
    conv.dest = Place<ACC>(7);
    conv.data_buf = Place<DATA>(1000);
    conv.weight_buf = Place<WEIGHT>(500);
    conv.dil_h = conv.dil_w = 1;
  }
};

// Kernel points (0,0), (1,1), (2,2) and (0,2) of a 3 x 3 kernel dilated by
// 2 over a 4 x 4 tile with padding 2: a convolution's point skips the input
// rows and columns before it; a transposed one's scatters the whole input and
// starts its outputs that far in, cutting the columns past the row.
void ExpectDilatedPieces(bool transposed) {
  ConvFixture f;
  auto& c = f.conv;
  c.kh = c.kw = 3;
  c.dil_h = c.dil_w = 2;
  c.tpad = c.lpad = 2;
  c.toh = c.tow = 4;
  c.tih = c.tiw = 4;
  c.ys = c.xs = 1;
  c.inStride = 4;
  c.accumulate = false;
  c.is_transposed = transposed;
  // A lock group is set on purpose: a convolution cut into several records must lose it, and the
  // records below carry all ones instead.
  c.lock_group = 5;
  f.Add(c, kConv, SomeFlags());
  const auto records = RecordsOf<vyn::Convolution>(f.Vyn(), kIpConv);
  ASSERT_EQ(records.size(), 9u);
  for (size_t k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    const auto& r = records[k];
    // Points are taken row by row, so record k is row k / 3 and column k % 3, and each point's
    // weights take 16 addresses on this sixteen-lane arch.
    EXPECT_EQ(r.weight_addr, 500 + 16 * k);
    EXPECT_EQ(r.kernel_height, 1u);
    EXPECT_EQ(r.kernel_width, 1u);
    // The convolution itself does not accumulate, so only the first record may overwrite the
    // output; the later points add to it.
    EXPECT_EQ(r.accumulate, k != 0);
    EXPECT_EQ(r.is_transposed, transposed);
    EXPECT_EQ(r.lock_group, 0xFFFFFFFFu);
    // Each record keeps the full set of keys, and only the flag values differ from piece to piece.
    EXPECT_EQ(r.decs.size(), 2u);
    EXPECT_EQ(r.incs.size(), 1u);
    // The wait belongs to the first record, before any input is read, and the signal to the last.
    // An earlier signal would release the reader while points are still missing from the sum, and
    // a repeated one would upset the semaphore's count.
    EXPECT_EQ(TrueCount(r.decs), k == 0 ? 1u : 0u);
    EXPECT_EQ(TrueCount(r.incs), k == 8 ? 1u : 0u);
  }
  struct Geometry {
    size_t point;
    uint32_t top, left, input_addr, height, width, output_addr, output_height;
  };
  // A point at dilated offset o is shifted by o minus the padding of 2. Point 8 has offset 4 both
  // ways, hence a shift of 2. Plain, it reads from row 2, column 2, at 1000 + 2 * 4 + 2 = 1010,
  // and 2 x 2 pixels remain. Transposed, it writes from there, at 7 + 2 * 4 + 2 = 17, with 2
  // output rows left and the input width cut to 2.
  const std::vector<Geometry> want =
      transposed ? std::vector<Geometry>{{0, 2, 2, 1000, 4, 4, 7, 4}, {4, 0, 0, 1000, 4, 4, 7, 4},
                                         {8, 0, 0, 1000, 4, 2, 17, 2}, {2, 2, 0, 1000, 4, 2, 9, 4}}
                 : std::vector<Geometry>{{0, 2, 2, 1000, 2, 2, 7, 4}, {4, 0, 0, 1000, 4, 4, 7, 4},
                                         {8, 0, 0, 1010, 2, 2, 7, 4}, {2, 2, 0, 1002, 2, 2, 7, 4}};
  for (const auto& g : want) {
    SCOPED_TRACE(g.point);
    const auto& r = records[g.point];
    EXPECT_EQ(r.top_pad, g.top);
    EXPECT_EQ(r.left_pad, g.left);
    EXPECT_EQ(r.input_addr, g.input_addr);
    EXPECT_EQ(r.input_height, g.height);
    EXPECT_EQ(r.input_width, g.width);
    EXPECT_EQ(r.output_addr, g.output_addr);
    EXPECT_EQ(r.output_height, g.output_height);
  }
  // The olvet1 records are the same, without a transposed mode.
  const auto olvet1 = RecordsOf<vyn::olvet1::Convolution>(f.Olvet1(), {Mod::Convolution, 0});
  ASSERT_EQ(olvet1.size(), 9u);
  EXPECT_EQ(olvet1[8].input_addr, records[8].input_addr);
}

TEST(VynConvolution, DilatedKernelBecomesOneRecordPerPoint) {
  ExpectDilatedPieces(false);
  ExpectDilatedPieces(true);
}

TEST(VynConvolution, ChainedConvolutionTakesItsReductionMode) {
  using IT = InterconnectType;
  struct Case {
    IT type;
    bool prev, next;
    uint32_t position, mode, fix;
  };
  // The position follows from the two link flags: next only is 1, both are 2, prev only is 3 and
  // neither is 0. The mode follows from the link kind. SharedData shares mode 0 with an unchained
  // convolution, so the position is what tells them apart. The fix is expected to be 0 for
  // WideInput and None, although sync_fix is 3 in each case.
  const Case cases[] = {
      {IT::SharedWeight, false, true, 1, 1, 3}, {IT::SharedData, true, true, 2, 0, 3},
      {IT::WideKernel, true, false, 3, 3, 3},   {IT::WideInput, false, true, 1, 2, 0},
      {IT::None, false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    ConvFixture f;
    f.conv.kh = f.conv.kw = 3;
    f.conv.interconnect_type = c.type;
    f.conv.reduct_prev = c.prev;
    f.conv.reduct_next = c.next;
    f.conv.sync_fix = 3;
    f.conv.wk_count = 4;
    f.conv.wait_for_idle = true;
    f.conv.accumulate = true;
    f.conv.lock_group = 2;
    f.conv.d_ord = 1;
    f.conv.d_aux = 4;
    f.conv.w_ord = 3;
    f.conv.w_aux = 6;
    f.Add(f.conv, kConv, SomeFlags());
    const auto r = RecordsOf<vyn::Convolution>(f.Vyn(), kIpConv);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].chain_position, c.position);
    EXPECT_EQ(r[0].reduct_mode, c.mode);
    EXPECT_EQ(r[0].reduct_sync_fix, c.fix);
    // The request to wait for idle is set in each case but survives only on a chained convolution.
    EXPECT_EQ(r[0].wait_for_idle, c.position != 0);
    EXPECT_TRUE(r[0].accumulate);
    // With a single record, the one wait and the one signal both sit on it.
    EXPECT_EQ(TrueCount(r[0].decs) + TrueCount(r[0].incs), 2u);
    // An uncut convolution keeps its lock group and ordering fields, unlike the pieces of a
    // dilated one.
    EXPECT_EQ((std::array{r[0].lock_group, r[0].d_ord, r[0].d_count, r[0].w_ord, r[0].w_count}),
              (std::array<uint32_t, 5>{2, 1, 4, 3, 6}));
  }
}

// A chain position without a link kind, or with one of no name, is refused
// by both instruction sets and the simulator form, before any record.
TEST(VynConvolution, ChainedConvolutionWithoutLinkKindIsRefused) {
  for (const auto type : {InterconnectType::None, static_cast<InterconnectType>(7)}) {
    SCOPED_TRACE(static_cast<int>(type));
    ConvFixture f;
    f.conv.kh = f.conv.kw = 3;
    // Add takes its instruction by value, so the changes below do not reach this first, valid
    // convolution. The error must then name the second one, 0.2, and come out even though a
    // translatable record precedes it.
    f.Add(f.conv, kConv);
    f.conv.interconnect_type = type;
    f.conv.reduct_prev = true;
    f.Add(f.conv, kConv);
    const std::string want = "Unhandled interconnect mode " +
                             std::to_string(static_cast<int>(type)) + " of chained convolution 0.2";
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { f.Vyn(); }), want);
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { f.Olvet1(); }), want);
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { f.VynSim(); }), want);
  }
}

TEST(VynConvolution, RegularConvolutionWithoutOutputWritesAddressZero) {
  ConvFixture f;
  // An empty destination is accepted and gives address 0, while the input still takes its offset:
  // 1000 + 5 = 1005.
  f.conv.dest = {};
  f.conv.kh = f.conv.kw = 1;
  f.conv.isub_off = 5;
  f.Add(f.conv, kConv);
  const auto r = RecordsOf<vyn::Convolution>(f.Vyn(), kIpConv);
  EXPECT_EQ(r[0].output_addr, 0u);
  EXPECT_EQ(r[0].input_addr, 1005u);
  EXPECT_EQ(r[0].weight_addr, 500u);
}

TEST(VynConvolution, ConvolutionOfNoRecordIsRefused) {
  ConvFixture f;
  // The dilation selects the cut into one record per kernel point, and a height of 0 leaves no
  // points. With no record to carry the flags, the wait and the signal would vanish and the
  // partner units would lose step, so the translator throws instead.
  f.conv.dil_h = 2;
  f.conv.kh = 0;
  f.conv.kw = 3;
  f.Add(f.conv, kConv, SomeFlags());
  EXPECT_EQ(MessageOf<std::logic_error>([&] { f.Vyn(); }),
            "Convolution 0.1 translates into no instruction: its semaphores would be lost");
}

TEST(VynConvolution, DilatedDepthwiseKernelIsCutIntoWindowPieces) {
  Fixture f;
  DWConvolution dw;
  dw.dest = f.Place<ACC>(0);
  dw.data_buf = f.Place<DATA>(100);
  dw.weight_buf = f.Place<WEIGHT>(500);
  dw.kh = 3;
  dw.kw = 3;
  dw.dil_h = 2;
  dw.dil_w = 2;
  dw.toh = dw.tow = 4;
  dw.tih = dw.tiw = 8;
  dw.ys = dw.xs = 1;
  dw.inStride = 8;
  dw.accumulate = true;
  f.Add(dw, {Module::DW_CONVOLUTION, 0}, SomeFlags());
  const auto r = RecordsOf<vyn::DepthwiseConv>(f.Vyn(), {Mod::DepthwiseConv, 0});
  ASSERT_EQ(r.size(), 6u);
  // Each kernel row becomes its own records. The points of a row lie at columns 0, 2 and 4: the
  // first piece is 3 wide and covers columns 0 to 2, the second is 1 wide and covers column 4.
  // Three rows of two pieces make six records.
  const uint32_t widths[] = {3, 1, 3, 1, 3, 1};
  // Weights advance by the piece widths: 500 + 3 = 503 for the second piece, and 503 + 1 = 504 for
  // the next row.
  const uint32_t weights[] = {500, 503, 504, 507, 508, 511};
  for (size_t c = 0; c < 6; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(r[c].kernel_width, widths[c]);
    EXPECT_EQ(r[c].kernel_height, 1u);
    EXPECT_EQ(r[c].weight_addr, weights[c]);
    // Unlike in the dilated convolution above, the instruction itself accumulates, so the first
    // record does too.
    EXPECT_TRUE(r[c].accumulate);
    EXPECT_EQ(TrueCount(r[c].decs), c == 0 ? 1u : 0u);
    EXPECT_EQ(TrueCount(r[c].incs), c == 5 ? 1u : 0u);
  }
  // Row 2, piece 1 starts 2 * 2 rows and 4 columns in.
  EXPECT_EQ(r[5].input_addr, 100u + 4 * 8 + 4);
}

TEST(VynConvolution, PlainDepthwiseIsOneRecord) {
  Fixture f;
  DWConvolution dw;
  dw.dest = f.Place<ACC>(3);
  dw.data_buf = f.Place<DATA>(100);
  dw.weight_buf = f.Place<WEIGHT>(500);
  dw.kh = dw.kw = 3;
  dw.dil_h = dw.dil_w = 1;
  dw.tpad = 1;
  dw.lpad = 2;
  dw.tih = 6;
  dw.tiw = 7;
  // Without dilation the padding and tile size pass through unchanged, and the input address is
  // 100 + 2 = 102.
  dw.isub_off = 2;
  f.Add(dw, {Module::DW_CONVOLUTION, 0}, SomeFlags());
  const auto r = RecordsOf<vyn::DepthwiseConv>(f.Vyn(), {Mod::DepthwiseConv, 0});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].top_pad, 1u);
  EXPECT_EQ(r[0].left_pad, 2u);
  EXPECT_EQ(r[0].input_addr, 102u);
  EXPECT_EQ(r[0].input_height, 6u);
  EXPECT_EQ(r[0].input_width, 7u);
  EXPECT_EQ(r[0].kernel_height, 3u);
  EXPECT_EQ(TrueCount(r[0].decs) + TrueCount(r[0].incs), 2u);
}

TEST(UnitTemplates, TranslatedTemplateOfEveryPresetIsItsFlagOrder) {
  const char* presets[] = {"VYNK101S0001", "VYNK102L0001", "VYNK103S0001", "VYNK104L0001",
                           "VYNK105L0001", "VYNK102L0002", "VYNK104L0002", "VYNK105L0002",
                           "VYNK102L0003", "VYNK104L0003", "VYNK105L0003", "VYNK101S0002",
                           "VYNK106L0001", "VYNT201L0001", "VYNT202L0001", "VYNT202L0002",
                           "VYNT203L0001"};
  using T = Translator<vyn::Instruction>;
  for (const char* preset : presets) {
    SCOPED_TRACE(preset);
    const auto arch = vyn::Arch::FromString(std::string("arch: ") + preset);
    ASSERT_TRUE(arch.has_value());
    const auto orders = vyn::ModuleFlagOrder<vyn::VynSet>(*arch);
    const auto templates = sync::UnitTemplates(*arch);
    // Equal sizes together with the lookup by translated unit below ensure that neither side has a
    // unit the other lacks; at() throws on a missing one.
    ASSERT_EQ(templates.size(), orders.size());
    for (const auto& [unit, flags] : templates) {
      const auto& order = orders.at(T::TranslateUnit(unit));
      // The keys are gathered into sets, so this compares which semaphores a unit has and not the
      // order in which they are listed. The flag values are ignored too.
      std::set<vyn::Sema> decs, incs, want_decs(order.decs.begin(), order.decs.end()),
          want_incs(order.incs.begin(), order.incs.end());
      for (const auto& [sema, set] : T::TranslateDecs(flags.decs)) decs.insert(sema);
      for (const auto& [sema, set] : T::TranslateIncs(flags.incs)) incs.insert(sema);
      EXPECT_EQ(decs, want_decs);
      EXPECT_EQ(incs, want_incs);
    }
  }
}

TEST(EncodeSim, AppendsBehindWhatTheSubFunctionHolds) {
  LoweredProgram p;
  const auto a = p.Data(0, 16);
  p.Load(a, 0);
  p.Store(a, 100);
  const auto code = p.Sync();
  SimulatorFunctionSerDes::SubFunction sub;
  // A record put in beforehand must stay at index 0, with the encoded load behind it at index 1.
  sub.code[{Mod::LoadTile, 0}].push_back({});
  EncodeSim(sub, p.arch, code, p.buffers, p.units);
  ASSERT_EQ(sub.code.at({Mod::LoadTile, 0}).size(), 2u);
  EXPECT_EQ(sub.code.at({Mod::LoadTile, 0})[1].instruction.index(), 2);
  EXPECT_EQ(sub.code.at({Mod::StoreTile, 0})[0].instruction.index(), 3);
  SimulatorFunctionSerDes::SubFunction olvet1;
  // The same program gives a store of another variant index here, 15 instead of 3, because the
  // simulator's instruction type holds the records of both sets side by side.
  EncodeSimOlvet1(olvet1, p.arch, code, p.buffers, p.units);
  EXPECT_EQ(olvet1.code.at({Mod::StoreTile, 0})[0].instruction.index(), 15);
  // An empty sub-function adds nothing.
  SimulatorFunctionSerDes::SubFunction empty;
  EncodeSim(empty, p.arch, {}, p.buffers, p.units);
  EXPECT_TRUE(empty.code.empty());
}

// A 4 x 4 refill into a tile of rows 10 pixels wide is stored row by row:
// the stored load has no local row width.
TEST(EncodeSim, LoadsOfRowsWiderThanTheTileAreStoredRowByRow) {
  LoweredProgram p;
  // The tile holds 4 rows of 10 pixels, 40 in all, while the refill below writes only 4 pixels of
  // each row.
  const auto tile = p.Data(200, 40);
  p.Load(tile, 0);
  p.Store(tile, 100);
  LoadTile refill;
  refill.dest = tile;
  refill.addr = 1704;
  refill.h = 4;
  refill.w = 4;
  refill.d = 16;
  refill.stride = 10;
  refill.row_width = 10;
  refill.is_fill = true;
  p.Add(refill, kLoadT);
  p.Store(tile, 300);
  const auto code = p.Sync();
  for (const bool olvet1 : {false, true}) {
    SCOPED_TRACE(olvet1);
    SimulatorFunctionSerDes::SubFunction sub;
    if (olvet1) {
      EncodeSimOlvet1(sub, p.arch, code, p.buffers, p.units);
    } else {
      EncodeSim(sub, p.arch, code, p.buffers, p.units);
    }
    struct Row {
      std::vector<uint32_t> local;
      uint32_t ddr, height, width, depth, local_stride, stride;
      bool waits, signals;
      size_t keys;
      bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    const auto any = [](const auto& map) {
      return std::any_of(map.begin(), map.end(), [](const auto& e) { return e.second; });
    };
    for (const auto& stored : sub.code.at({Mod::LoadTile, 0})) {
      stored.instruction.Visit([&](const auto& r) {
        // Visit calls the lambda with whichever record type is stored, so it must compile for
        // types without these fields. The requires test picks out the tile load of either
        // instruction set by its fields, and other types are passed over.
        if constexpr (requires { r.local_stride; r.tile_depth; }) {
          rows.push_back({std::vector<uint32_t>(r.local_addr.begin(), r.local_addr.end()),
                          r.ddr_offset, r.tile_height, r.tile_width, r.tile_depth, r.local_stride,
                          r.stride, any(r.decs), any(r.incs), r.decs.size() + r.incs.size()});
        }
      });
    }
    ASSERT_EQ(rows.size(), 5u);
    // The number of keys is taken from the unsplit load, so the test demands that each row carries
    // the same keys without fixing how many there are.
    const size_t keys = rows[0].keys;
    // Each row moves 10 pixels on in the tile, 200 to 210, and 10 pixels * depth 16 = 160 in
    // external memory, 1704 to 1864. As with convolution pieces, only the first row waits and only
    // the last one signals.
    const std::vector<Row> want = {
        {{200}, 1704, 1, 4, 16, 0, 10, true, false, keys},
        {{210}, 1864, 1, 4, 16, 0, 10, false, false, keys},
        {{220}, 2024, 1, 4, 16, 0, 10, false, false, keys},
        {{230}, 2184, 1, 4, 16, 0, 10, false, true, keys},
    };
    EXPECT_EQ(std::vector<Row>(rows.begin() + 1, rows.end()), want);
    // The whole-tile load before it stays one record.
    EXPECT_EQ(rows[0].height, 1u);
    EXPECT_EQ(rows[0].ddr, 0u);
  }
}

}  // namespace
}  // namespace ruvo::compile
