#pragma once
// Builds a piece of virtual code together with its super-convolution tables
// and a flat solution placing each instruction on the unit it is given:
// convolutions join the open super convolution, an act closes it (one group
// per super convolution) and the compute order follows program order. Every
// written buffer gets instance 0 in the next bank of its memory, round robin.

#include <cstdint>
#include <memory>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::testing {

class SolutionBuilder {
 public:
  using InstrId = instructions::InstrId;
  using Data = buffer::Buffer<buffer::DATA>;
  using Weight = buffer::Buffer<buffer::WEIGHT>;
  using Acc = buffer::Buffer<buffer::ACC>;

  SolutionBuilder(int32_t data_banks, int32_t weight_banks)
      : data_banks_(data_banks), weight_banks_(weight_banks) {
    comp_traits.set_empty_key(InstrId{0});
  }

  InstrId LoadTile(Data dest, int32_t h, int32_t w, int32_t unit) {
    instructions::LoadTile load;
    load.dest = dest;
    load.h = h;
    load.w = w;
    Written(dest);
    return Place(load, {Module::LOAD_TILE, unit});
  }

  InstrId LoadWeight(Weight dest, int32_t count, int32_t unit) {
    instructions::LoadWeight load;
    load.dest = dest;
    load.count = count;
    Written(dest);
    return Place(load, {Module::LOAD_WEIGHT, unit});
  }

  InstrId Merge(Data dest, std::vector<Data> inputs) {
    instructions::MergeSubTiles merge;
    merge.dest_buf = dest;
    merge.inputs = std::move(inputs);
    Written(dest);
    return Add(merge);
  }

  // A convolution of the open super convolution, which the next act closes;
  // acc names the partial sums it adds.
  InstrId Conv(Acc dest, Data data, Weight weights, int32_t unit, int32_t toh, int32_t kh,
               Acc acc = {}) {
    instructions::Convolution conv;
    conv.dest = dest;
    conv.acc = acc;
    conv.data_buf = data;
    conv.weight_buf = weights;
    conv.toh = toh;
    conv.tow = toh;
    conv.kh = kh;
    conv.kw = kh;
    Written(dest);
    const InstrId id = Add(conv);
    open_convs_.push_back(id);
    conv_unit_ = Unit{Module::CONVOLUTION, unit};
    solution.non_conv_unit_of[id] = conv_unit_;
    solution.compute_order.push_back(id);
    return id;
  }

  // The act of the open super convolution; a residual when given a tile.
  InstrId Act(Data dest, Acc acc, int32_t side, int32_t unit, Data residual = {}) {
    InstrId id;
    if (residual.id == 0) {
      instructions::ActRegular act;
      act.dest = dest;
      act.i0_buf = acc;
      act.i0H = side;
      act.i0W = side;
      id = Add(act);
    } else {
      instructions::ActResidual act;
      act.dest = dest;
      act.i0_buf = acc;
      act.i1_buf = residual;
      act.i0h = side;
      act.i0w = side;
      id = Add(act);
    }
    Written(dest);
    const schedule::SuperConvId super_id = super_convs.size() + 1;
    super_convs[super_id] =
        schedule::SuperConv{super_id, Module::CONVOLUTION, open_convs_, {id}, super_id};
    groups[super_id] = schedule::SuperConvGroup{super_id, Module::CONVOLUTION, {super_id}};
    for (const InstrId conv : open_convs_) comp_traits[conv] = schedule::CompTraits{super_id};
    comp_traits[id] = schedule::CompTraits{super_id};
    solution.super_conv_unit_of[super_id] = conv_unit_;
    solution.super_conv_order[super_id] = open_convs_;
    solution.non_conv_unit_of[id] = Unit{Module::ACT, unit};
    solution.compute_order.push_back(id);
    open_convs_.clear();
    return id;
  }

  InstrId Store(Data source, int32_t h, int32_t w, int32_t unit) {
    instructions::StoreTile store;
    store.databuf = source;
    store.h = h;
    store.w = w;
    return Place(store, {Module::STORE_TILE, unit});
  }

  void SetBank(const buffer::XBuf& buf, Memory memory, int32_t bank) {
    solution.bank_of[schedule::BufInstance{buf, 0}] = {memory, bank};
  }

  instructions::CodeEmitter<instructions::VirtualInstruction> code{
      std::make_shared<instructions::IdGen>()};
  schedule::SuperConvTable super_convs;
  schedule::SuperConvGroupTable groups;
  schedule::CompTraitsTable comp_traits;
  schedule::Solution solution;

 private:
  template <class Record>
  InstrId Add(Record record) {
    record.id = InstrId::Make(0, ++last_id_);
    return code.insertAt(record, code.end());
  }

  template <class Record>
  InstrId Place(const Record& record, Unit unit) {
    const InstrId id = Add(record);
    solution.non_conv_unit_of[id] = unit;
    return id;
  }

  void Written(const buffer::XBuf& buf) {
    solution.instances_of[buf] = {0};
    const Memory memory = buffer::BufType(buf);
    if (memory == Memory::DATA_M) SetBank(buf, memory, next_data_++ % data_banks_);
    if (memory == Memory::WEIGHT_M) SetBank(buf, memory, next_weight_++ % weight_banks_);
  }

  int32_t data_banks_;
  int32_t weight_banks_;
  int32_t next_data_ = 0;
  int32_t next_weight_ = 0;
  uint32_t last_id_ = 0;
  std::vector<InstrId> open_convs_;
  Unit conv_unit_;
};

}  // namespace ruvo::compile::testing
