#pragma once
// A piece of virtual code built record by record for scheduling-model tests:
// each record goes in at the end under the id given.

#include <memory>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile::testing {

class CodeBuilder {
 public:
  template <class Record>
  CodeBuilder& Add(Record record, instructions::InstrId id) {
    record.id = id;
    code_.insertAt(record, code_.end());
    return *this;
  }
  const instructions::CodeEmitter<instructions::VirtualInstruction>& get() const { return code_; }

 private:
  instructions::CodeEmitter<instructions::VirtualInstruction> code_{
      std::make_shared<instructions::IdGen>()};
};

inline instructions::LoadTile LoadTileInto(buffer::Buffer<buffer::DATA> dest) {
  instructions::LoadTile load;
  load.dest = dest;
  load.h = 2;
  load.w = 3;
  return load;
}

inline instructions::LoadWeight LoadWeightInto(buffer::Buffer<buffer::WEIGHT> dest) {
  instructions::LoadWeight load;
  load.dest = dest;
  load.count = 4;
  return load;
}

// A 2x2 output tile; acc is the null buffer unless given.
template <class Conv = instructions::Convolution>
Conv ConvInto(buffer::Buffer<buffer::ACC> dest, buffer::Buffer<buffer::DATA> data,
              buffer::Buffer<buffer::ACC> acc = {}) {
  Conv conv;
  conv.dest = dest;
  conv.acc = acc;
  conv.data_buf = data;
  conv.toh = 2;
  conv.tow = 2;
  return conv;
}

inline instructions::ActRegular ActInto(buffer::Buffer<buffer::DATA> dest,
                                        buffer::Buffer<buffer::ACC> input) {
  instructions::ActRegular act;
  act.dest = dest;
  act.i0_buf = input;
  act.i0H = 2;
  act.i0W = 2;
  return act;
}

inline instructions::StoreTile StoreOf(buffer::Buffer<buffer::DATA> source) {
  instructions::StoreTile store;
  store.databuf = source;
  return store;
}

}  // namespace ruvo::compile::testing
