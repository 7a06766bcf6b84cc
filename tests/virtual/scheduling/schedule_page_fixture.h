/*
 * Builds one complete scheduling result by hand, so that page tests know in advance what must be
 * drawn. The constructor adds the instructions to the builder, gives each a unit and a span
 * through Place, joins them through Link, fills the bank, buffer and group maps, and last moves
 * the finished code into result. Make and MakeBare then read this state without changing it. Some
 * members point or refer to others, so a fixture is best used where it was constructed and not
 * copied.
 */
#pragma once
// A hand-built schedule of a few instructions on VYNK101S0001, with
// everything the schedule page draws: a merge that has no box of its own,
// a convolution of 1000 cycles and batch 34, names that share digits
// (1.1234, 1.12345, 11.1234) without being neighbours, banks, a super
// convolution, an interconnect group and buffers of every colour. Units,
// placements and code are those of a scheduling result.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/schedule_dumper.h"
#include "virtual/scheduling/schedule_page.h"
#include "virtual/scheduling/scheduler.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

struct SchedulePageFixture : schedule::SchedulePageInputs {
  using InstrId = instructions::InstrId;

  static constexpr InstrId kLoad = InstrId::Make(1, 17);
  static constexpr InstrId kWeights = InstrId::Make(1, 18);
  static constexpr InstrId kConvB = InstrId::Make(1, 19);
  static constexpr InstrId kMerge = InstrId::Make(1, 20);
  static constexpr InstrId kAct = InstrId::Make(1, 21);
  static constexpr InstrId kStore = InstrId::Make(1, 23);
  static constexpr InstrId kDepthwise = InstrId::Make(1, 24);
  static constexpr InstrId kPool = InstrId::Make(1, 25);
  // The three ids print as 1.1234, 1.12345 and 11.1234: the first is a prefix of the second and a
  // suffix of the third, so a page that matched substrings would light all three.
  static constexpr InstrId kConv = InstrId::Make(1, 1234);
  static constexpr InstrId kResidual = InstrId::Make(1, 12345);
  static constexpr InstrId kStoreB = InstrId::Make(11, 1234);

  static constexpr int64_t kSub = int64_t{1} << 32;
  // kLoaded, kWeightBuf and kAccBuf all carry the number kSub + 1 and differ only in their memory
  // type, so a lookup that ignored the type would mix them up.
  static constexpr buffer::Buffer<buffer::DATA> kLoaded{kSub + 1};
  static constexpr buffer::Buffer<buffer::DATA> kResidualOut{kSub + 2};
  static constexpr buffer::Buffer<buffer::DATA> kUnplaced{kSub + 3};
  static constexpr buffer::Buffer<buffer::WEIGHT> kWeightBuf{kSub + 1};
  static constexpr buffer::Buffer<buffer::ACC> kAccBuf{kSub + 1};

  SchedulePageFixture() {
    instructions::Convolution conv = ConvInto({kSub + 1}, kLoaded);
    conv.batch = 34;
    instructions::MergeSubTiles merge;
    merge.dest_buf = {kSub + 4};
    merge.inputs = {kLoaded};
    instructions::ActResidual residual;
    residual.dest = kResidualOut;
    builder.Add(LoadTileInto(kLoaded), kLoad)
        .Add(LoadWeightInto(kWeightBuf), kWeights)
        .Add(merge, kMerge)
        .Add(conv, kConv)
        .Add(ConvInto({kSub + 2}, kLoaded), kConvB)
        .Add(ActInto({kSub + 5}, {kSub + 1}), kAct)
        .Add(residual, kResidual)
        .Add(StoreOf(kResidualOut), kStoreB)
        .Add(StoreOf({kSub + 5}), kStore)
        .Add(ConvInto<instructions::DWConvolution>({kSub + 3}, kLoaded), kDepthwise)
        .Add(instructions::RunMaxPool{}, kPool);

    using M = Module;
    // Both ends of a span are inclusive: 10 to 1009 is 1009 - 10 + 1 = 1000 cycles, and the merge
    // at 10 to 10 takes one. Spans on the same unit do not overlap.
    Place(kLoad, {M::LOAD_TILE, 0}, 0, 9);
    Place(kWeights, {M::LOAD_WEIGHT, 0}, 0, 4);
    Place(kMerge, {M::LOAD_TILE, 0}, 10, 10);
    Place(kConv, {M::CONVOLUTION, 0}, 10, 1009);
    Place(kConvB, {M::CONVOLUTION, 1}, 12, 40);
    Place(kAct, {M::ACT, 0}, 1010, 1019);
    Place(kResidual, {M::ACT, 0}, 41, 60);
    Place(kStoreB, {M::STORE_TILE, 0}, 61, 70);
    Place(kStore, {M::STORE_TILE, 0}, 1020, 1029);
    Place(kDepthwise, {M::DW_CONVOLUTION, 1}, 100, 110);
    Place(kPool, {M::ACT, 0}, 200, 210);

    Link(kLoad, kConv);
    Link(kLoad, kConvB);
    Link(kLoad, kMerge);
    Link(kWeights, kConv);
    Link(kWeights, kConvB);
    // The merge lies on a path from kLoad to kConvB that also has a direct link, so the
    // convolution stays linked to its load even where the merge is not drawn.
    Link(kMerge, kConvB);
    Link(kConv, kAct);
    Link(kAct, kStore);
    Link(kConvB, kResidual);
    Link(kResidual, kStoreB);
    Link(kDepthwise, kPool);

    super_convs = {{{kConv, kConvB}, false}, {{kDepthwise}, true}};
    ic_group = {kConv, kConvB};
    // Holds the address of the member ic_group, so that vector has to live as long as ic_groups is
    // used.
    ic_groups = {{1, &ic_group}};

    // The browser test spells these numbers out: "1.0017 rd:0 wd:1 ua:2" for kLoad and "1.1234
    // rw:0 rd:1 ua:3" for kConv. Change them together.
    read_data[kLoad] = 0;
    write_data[kLoad] = 1;
    update_acc[kLoad] = 2;
    read_weight[kConv] = 0;
    read_data[kConv] = 1;
    update_acc[kConv] = 3;

    live_ranges[kLoaded] = {0, 1009};
    live_ranges[kResidualOut] = {41, 70};
    // Has a live range but no entry in allocation, producers or consumers, which gives the page a
    // buffer without a place.
    live_ranges[kUnplaced] = {100, 110};
    live_ranges[kWeightBuf] = {0, 1009};
    live_ranges[kAccBuf] = {10, 1019};
    allocation[kLoaded] = {Memory::DATA_M, 100, 50};
    allocation[kResidualOut] = {Memory::DATA_M, 200, 30};
    allocation[kWeightBuf] = {Memory::WEIGHT_M, 10, 20};
    allocation[kAccBuf] = {Memory::ACC_M, 8, 64};
    violations = {kLoaded, kResidualOut};
    producers[kLoaded] = {kLoad};
    producers[kResidualOut] = {kResidual};
    producers[kWeightBuf] = {kWeights};
    consumers[kLoaded] = {kConv, kConvB};
    // Has to follow the last Add, as it replaces the empty emitter that result starts with.
    result.code = builder.get();
  }

  void Place(InstrId id, Unit unit, int64_t start, int64_t end) {
    units[id] = unit;
    spans[id] = {start, end};
    // The bare lookups create empty sets, so that at(id) also finds instructions without links on
    // one side, such as kLoad, which has no predecessor.
    successors[id];
    predecessors[id];
  }
  // Writes both maps at once, which keeps successors and predecessors mirror images of each other.
  void Link(InstrId from, InstrId to) {
    successors[from].insert(to);
    predecessors[to].insert(from);
  }

  // A dumper over everything above.
  Dumper Make(const std::string& name) const { return schedule::MakeSchedulePage(name, arch, result, *this); }
  // The same without banks and allocation.
  Dumper MakeBare(const std::string& name) const {
    return Dumper(name, arch, result.code, successors, predecessors, super_convs, ic_groups, spans, units);
  }

  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  CodeBuilder builder;
  schedule::ScheduleResult result{{}, {}, instructions::CodeEmitter<instructions::VirtualInstruction>(
                                              std::make_shared<instructions::IdGen>())};
  // These two are references into result, so filling units or allocation above fills
  // result.unit_of or result.buffers. In a copied fixture they would still refer to the original's
  // result.
  Dumper::Units& units = result.unit_of;
  Dumper::Allocation& allocation = result.buffers;
  std::vector<InstrId> ic_group;
};

}  // namespace ruvo::compile::testing
