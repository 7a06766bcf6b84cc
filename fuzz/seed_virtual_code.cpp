/*
 * Builds one straight-line program in which later records read the buffers that earlier ones
 * wrote. Loaded weights, parameters and an input tile feed a convolution, and its sum passes
 * through an activation, a depthwise convolution, a residual, upsampling, pooling and a merge,
 * then out through a spill, a fill and a store. The flag changes only the impl of the two act
 * records; buffers, shapes and order stay the same.
 */
#include "seed_virtual_code.h"

#include <memory>

namespace ruvo::fuzz {

using namespace compile::instructions;

CodeEmitter<VirtualInstruction> SampleVirtualCode(bool olvet1) {
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>());
  // Refers to the emitter's own generator, so buffer and instruction ids come from one source; it
  // must not be used after code is gone.
  IdGen& ids = *code.id_gen();
  // Inserting at end() makes program order equal call order, so a buffer's writer has to be
  // appended before its readers.
  const auto append = [&code](auto record) { code.insertAt(VirtualInstruction(record), code.end()); };

  const auto weights = ids.NewBuffer<WEIGHT>(), params = ids.NewBuffer<WEIGHT>();
  const auto input = ids.NewBuffer<DATA>(), activated = ids.NewBuffer<DATA>();
  const auto sum = ids.NewBuffer<ACC>(), depthwise = ids.NewBuffer<ACC>();
  LoadWeight load_weights;
  load_weights.dest = weights;
  load_weights.count = 9;
  load_weights.id = ids.NewInstrId();
  append(load_weights);
  LoadWeight load_params;
  load_params.dest = params;
  load_params.buff_addr = 144;
  load_params.count = 2;
  load_params.id = ids.NewInstrId();
  append(load_params);
  LoadTile load;
  load.dest = input;
  load.h = 6;
  load.w = 6;
  load.d = 16;
  load.stride = 6;
  load.id = ids.NewInstrId();
  append(load);

  Convolution conv;
  conv.dest = sum;
  conv.data_buf = input;
  conv.weight_buf = weights;
  // A 3x3 kernel at stride and dilation 1 fits a 6x6 input (6 - 3) / 1 + 1 = 4 times per axis
  // without padding.
  conv.toh = conv.tow = 4;
  conv.tih = conv.tiw = 6;
  conv.kh = conv.kw = 3;
  conv.ys = conv.xs = 1;
  conv.dil_h = conv.dil_w = 1;
  conv.inStride = 6;
  conv.zero_point = -3;
  conv.id = ids.NewInstrId();
  append(conv);

  ActRegular act;
  act.dest = activated;
  act.param_buf = params;
  act.i0_buf = sum;
  act.i0H = act.i0W = 4;
  act.id = ids.NewInstrId();
  if (olvet1) {
    // Both forms are filled by position, 8 values here and 11 in the general one, so the values
    // must follow each struct's field order.
    act.impl = ActRegularOlvet1Impl{1, -3, 5, true, 0, 1, 2, -1};
  } else {
    act.impl = ActRegularImpl{1, -3, 5, 0, 0, true, 0, 1, 2, 3, -1};
  }
  append(act);

  DWConvolution dw;
  dw.dest = depthwise;
  dw.data_buf = activated;
  dw.weight_buf = weights;
  dw.toh = dw.tow = 4;
  dw.tih = dw.tiw = 4;
  // With one row of padding on top, the four windows start at rows -1 to 2 and the last covers
  // rows 2 to 4, so a 4x4 tile stays 4x4.
  dw.tpad = dw.lpad = 1;
  dw.kh = dw.kw = 3;
  dw.ys = dw.xs = 1;
  dw.dil_h = dw.dil_w = 1;
  dw.inStride = 4;
  dw.id = ids.NewInstrId();
  append(dw);

  const auto residual_out = ids.NewBuffer<DATA>();
  ActResidual residual;
  residual.dest = residual_out;
  residual.param_buf = params;
  residual.i0_buf = depthwise;
  // The second operand is the depthwise convolution's own input, which makes this a skip
  // connection around it.
  residual.i1_buf = activated;
  residual.i0h = residual.i0w = 4;
  residual.id = ids.NewInstrId();
  if (olvet1) {
    residual.impl = ActResidualOlvet1Impl{4, 4, 0, 5, 5, 2, 2, 0, true, 0, 0, 1, 2, 3, -1, false};
  } else {
    residual.impl = ActResidualImpl{4, 4, 0, 5, 5, 2, 2, 0, 0, 0, true, 0, 0, 1, 2, 3, 4, -1, false};
  }
  append(residual);

  const auto upsampled = ids.NewBuffer<DATA>(), pooled = ids.NewBuffer<DATA>(), merged = ids.NewBuffer<DATA>();
  Upsampling up;
  up.dest = upsampled;
  up.param_buf = params;
  up.in_buf = residual_out;
  up.oH = up.oW = 8;
  up.in_h = 4;
  up.in_stride = 4;
  up.id = ids.NewInstrId();
  append(up);
  RunMaxPool pool;
  pool.dest = pooled;
  pool.dbuf = upsampled;
  pool.toh = pool.tow = 4;
  pool.tih = pool.tiw = 8;
  // Undoes the upsampling's growth: (8 - 2) / 2 + 1 = 4, so the result matches residual_out in the
  // merge below.
  pool.ph = pool.pw = 2;
  pool.ys = pool.xs = 2;
  pool.acc = -128;
  pool.id = ids.NewInstrId();
  append(pool);
  MergeSubTiles merge;
  merge.dest_buf = merged;
  merge.inputs = {pooled, residual_out};
  merge.oH = merge.oW = 4;
  merge.id = ids.NewInstrId();
  append(merge);

  const auto spill = ids.NewBuffer<SPILL>();
  const auto refilled = ids.NewBuffer<DATA>();
  append(SpillTile{spill, merged, 4, 4, {}, ids.NewInstrId(), {}, 0});
  FillTile fill;
  // The fill writes a fresh buffer instead of merged, so the store depends on the round trip
  // through the spill.
  fill.dest = refilled;
  fill.spill = spill;
  fill.h = fill.w = 4;
  fill.id = ids.NewInstrId();
  append(fill);
  StoreTile store;
  store.databuf = refilled;
  store.h = store.w = 4;
  store.stride = 4;
  store.id = ids.NewInstrId();
  append(store);

  append(DummyLoad<Buffer<WEIGHT>>{ids.NewInstrId(), {}, ids.NewBuffer<WEIGHT>(), 0});
  const auto border = ids.NewBuffer<DATA>();
  // This buffer is named again by the DATA placeholder store below, so the load has to come first.
  append(DummyLoad<Buffer<DATA>>{ids.NewInstrId(), {}, border, 0});
  append(DummyStore<Buffer<WEIGHT>>{ids.NewInstrId(), {}, weights, weights, 0});
  append(DummyStore<Buffer<DATA>>{ids.NewInstrId(), {}, border, border, 0});
  return code;
}

}  // namespace ruvo::fuzz
