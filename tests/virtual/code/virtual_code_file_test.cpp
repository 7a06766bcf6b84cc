/*
 * Holds the binary file form of virtual code to exact bytes and checks what survives a dump and a
 * restore. Tests build code from hand-made instructions, write it to a temporary directory and
 * read it back, or feed hand-written bytes straight to the reader. The file keeps just part of an
 * instruction's members; the others come back with their defaults. Restoring also sets up an id
 * generator that continues after the largest ids counted in the file.
 */
#include "virtual/code/virtual_code_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ir/byte_buffer_io.h"
#include "support/hex_bytes.h"
#include "support/temp_dir.h"
#include "support/virtual_code_builders.h"
#include "virtual/code/instruction_printers.h"

namespace ruvo::compile::instructions {
namespace {

using ruvo::testing::Hex;
using ruvo::testing::TempDir;
using testing::A;
using testing::D;
using testing::Id;
using testing::S;
using testing::Text;
using testing::W;
using Code = CodeEmitter<VirtualInstruction>;

class VirtualCodeFile : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Leaves code.hv_vir in place, and tests restore from that path afterwards; a further call
  // overwrites it.
  std::vector<uint8_t> DumpBytes(const Code& code) const {
    Dump(code, Path("code.hv_vir"));
    return *ir::ReadFileBytes(Path("code.hv_vir"));
  }

  // Uses a file name of its own, so a dump in code.hv_vir stays intact. The stream is a temporary:
  // it is flushed and closed at the end of the statement, before Restore opens the path.
  Code RestoreBytes(const std::vector<uint8_t>& bytes) const {
    const std::string path = Path("input.hv_vir");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Restore(path);
  }

  // Only std::runtime_error is turned into text. Another exception type escapes and fails the
  // test, so the type is checked along with the message.
  std::string RestoreError(const std::vector<uint8_t>& bytes) const {
    try {
      RestoreBytes(bytes);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }

  TempDir dir_;
};

// Appends in the given order. The ids must differ, as the container refuses one it already holds.
Code CodeOf(const std::vector<VirtualInstruction>& instructions) {
  Code code(std::make_shared<IdGen>());
  for (const auto& instruction : instructions) code.insertAt(instruction, code.end());
  return code;
}

// The next id of every counter, printed.
std::vector<std::string> NextIds(const Code& code) {
  // Asking for the next ids uses them up: a call advances the counters, which even const code
  // reaches through its generator.
  IdGen& ids = *code.id_gen();
  return {Text(ids.NewInstrId()), Text(ids.NewBuffer<DATA>()), Text(ids.NewBuffer<WEIGHT>()),
          Text(ids.NewBuffer<ACC>()), Text(ids.NewBuffer<SPILL>())};
}

// The byte test and the replacement test expect the same 14 bytes from this instruction, so a
// change here affects both.
LoadWeight OneLoadWeight() {
  LoadWeight load;
  load.dest = W(0, 1);
  load.count = 144;
  load.id = Id(0, 2);
  return load;
}

// A round trip would still pass if writer and reader changed together, so the bytes themselves are
// fixed here.
TEST_F(VirtualCodeFile, StoredBytes) {
  EXPECT_EQ(DumpBytes(CodeOf({})), Hex("00"));
  EXPECT_EQ(DumpBytes(CodeOf({OneLoadWeight()})), Hex("01 B8 00 B9 05 B9 01 01 00 85 90 00 02 00"));
  EXPECT_EQ(DumpBytes(CodeOf({DummyStore<Buffer<DATA>>{Id(0, 16), Id(0, 16), D(0, 8), D(0, 8), 2}})),
            Hex("01 B8 0F B9 03 B9 01 08 B9 01 08 10"));
  ActRegular act;
  act.dest = D(0, 3);
  act.param_buf = W(0, 2);
  act.i0_buf = A(0, 2);
  act.i0H = 2;
  act.i0W = 3;
  act.id = Id(0, 7);
  act.batch = 1;
  // The true is signed_output, which the file does not keep; the seven numbers around it are kept.
  act.impl = ActRegularOlvet1Impl{1, 2, 3, true, 4, 5, 6, 7};
  EXPECT_EQ(DumpBytes(CodeOf({act})),
            Hex("01 B8 07 B9 08 B9 01 03 B9 01 02 B9 01 02 02 03 07 01 B8 01 B9 07 01 02 03 04 05 06 07"));
}

TEST_F(VirtualCodeFile, TheStoredKindOrderDiffersForThree) {
  struct Case {
    VirtualInstruction instruction;
    uint8_t stored_index;
  };
  // In memory the order is ActRegular 6, ActResidual 7, DWConvolution 8, while in the file the
  // depthwise kind comes first. Writing index() without mapping it would make the reader take a
  // stored 6 for the wrong kind.
  const Case kCases[] = {{DWConvolution{}, 6}, {ActRegular{}, 7}, {ActResidual{}, 8}};
  for (const auto& c : kCases) {
    const auto bytes = DumpBytes(CodeOf({c.instruction}));
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[1], 0xB8);
    EXPECT_EQ(bytes[2], c.stored_index);
    // The instruction has a default id, so InstrId{} finds it in the file DumpBytes just left.
    EXPECT_EQ(Restore(Path("code.hv_vir"))(InstrId{}).index(), c.instruction.index());
  }
}

TEST_F(VirtualCodeFile, EmptyCodeRestoresWithFreshIds) {
  Dump(CodeOf({}), Path("empty.hv_vir"));
  const Code restored = Restore(Path("empty.hv_vir"));
  EXPECT_EQ(restored.size(), 0u);
  // With no ids in the file, the counters start at 1 in subgraph 0.
  EXPECT_EQ(NextIds(restored), (std::vector<std::string>{"0.1", "D0.1", "W0.1", "A0.1", "S0.1"}));
}

// Every kind with every member set, the unkept ones included.
std::vector<VirtualInstruction> EveryKind() {
  // The ids run from 0.1 to 0.16 in the order of the variant's alternatives. The round-trip test
  // relies on this when it compares ids and indices with its loop counter, so a new kind has to go
  // in at its matching place.
  LoadWeight weights{W(0, 1), 16, 9, 2, Id(0, 1), Id(0, 1), 1, {W(0, 7)}, 1, 2, 3};
  LoadTile load;
  load.dest = D(0, 1);
  load.addr = 32;
  load.h = 2;
  load.w = 3;
  load.d = 4;
  load.stride = 5;
  load.location.id = 9;
  load.is_fill = true;
  load.duplicate = true;
  load.id = Id(0, 2);
  load.b0 = Id(0, 2);
  load.batch = 1;
  // D0.9 stands only in lists of duplicates. The restored code hands out D0.9 next, which shows
  // that these lists do not move the counters.
  load.duplicates = {D(0, 9)};
  load.row_width = 7;
  load.addr_offset = 8;
  FillTile fill{D(0, 2), S(0, 1), 2, 3, {}, Id(0, 3), Id(0, 3), 1, 4, 5};
  StoreTile store{D(0, 1), 64, 2, 3, 5, {}, true, Id(0, 4), Id(0, 4), 1};
  SpillTile spill{S(0, 2), D(0, 2), 2, 3, {}, Id(0, 5), Id(0, 5), 1};
  Convolution conv;
  conv.dest = A(0, 2);
  conv.acc = A(0, 1);
  conv.data_buf = D(0, 1);
  conv.weight_buf = W(0, 1);
  conv.toh = 2;
  conv.tow = 3;
  conv.tih = 4;
  conv.tiw = 5;
  conv.tpad = 1;
  conv.lpad = 1;
  conv.kh = 3;
  conv.kw = 3;
  conv.ys = 1;
  conv.xs = 2;
  conv.accumulate = true;
  conv.id = Id(0, 6);
  conv.b0 = Id(0, 6);
  conv.batch = 1;
  conv.zero_point = 7;
  conv.signed_input = true;
  conv.dil_h = 2;
  conv.dil_w = 2;
  conv.inStride = 5;
  conv.isub_off = 6;
  conv.is_small = true;
  // Unlike is_small above, this flag is not kept and is expected back as 0.
  conv.is_transposed = true;
  conv.reduct_prev = true;
  conv.reduct_next = true;
  // The scheduling values from here on differ from their defaults of -1 or 0, so finding the
  // defaults after a restore proves that they were dropped.
  conv.lock_group = 1;
  conv.d_ord = 2;
  conv.d_aux = 3;
  conv.w_ord = 4;
  conv.w_aux = 5;
  conv.interconnect_type = InterconnectType::WideKernel;
  conv.sync_fix = 6;
  conv.wk_count = 7;
  conv.wait_for_idle = true;
  ActRegular act;
  act.dest = D(0, 3);
  act.param_buf = W(0, 2);
  act.i0_buf = A(0, 2);
  act.i0H = 2;
  act.i0W = 3;
  act.id = Id(0, 7);
  act.batch = 1;
  act.out_stride = 4;
  act.osub_off = 5;
  act.duplicates = {D(0, 9)};
  act.impl = ActRegularOlvet1Impl{1, 2, 3, true, 4, 5, 6, 7};
  ActResidual residual;
  residual.dest = D(0, 4);
  residual.param_buf = W(0, 2);
  residual.i0_buf = A(0, 2);
  residual.i1_buf = D(0, 3);
  residual.i0h = 2;
  residual.i0w = 3;
  residual.id = Id(0, 8);
  residual.batch = 1;
  residual.out_stride = 4;
  residual.osub_off = 5;
  // The section offsets 12 to 17 come back, and so does input1_offset 10, while res_in_sub_off
  // returns as 0 and both flags as false.
  residual.impl =
      ActResidualImpl{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, true, 11, 12, 13, 14, 15, 16, 17, true};
  DWConvolution dw;
  dw.dest = A(0, 3);
  dw.data_buf = D(0, 1);
  dw.weight_buf = W(0, 1);
  dw.toh = 2;
  dw.tow = 3;
  dw.tih = 4;
  dw.tiw = 5;
  dw.tpad = 1;
  dw.kh = 3;
  dw.kw = 3;
  dw.ys = 1;
  dw.xs = 1;
  dw.id = Id(0, 9);
  dw.batch = 1;
  dw.zero_point = 3;
  dw.signed_input = true;
  dw.dil_h = 1;
  dw.dil_w = 1;
  dw.inStride = 5;
  // Dropped for the depthwise kind although Convolution keeps its isub_off: 4 is set here and 0 is
  // expected back.
  dw.isub_off = 4;
  dw.reduct_prev = true;
  dw.interconnect_type = InterconnectType::WideInput;
  Upsampling up{D(0, 5), W(0, 3), D(0, 4), 4, 6, 2, 3, 1, 2, 3, 4, 5, {}, Id(0, 10), {}, 1, true,
                {D(0, 9)}};
  RunMaxPool pool{D(0, 6), D(0, 5), 2, 3, 4, 5, 9, 0, 1, 1, 2, 2, 2, 2, -128, true, {}, Id(0, 11), {},
                  1, {D(0, 9)}};
  MergeSubTiles merge{D(0, 7), {D(0, 5), D(0, 6)}, 4, 6, Id(0, 12), Id(0, 12), 1};
  return {weights,
          load,
          fill,
          store,
          spill,
          conv,
          act,
          residual,
          dw,
          up,
          pool,
          merge,
          DummyLoad<Buffer<WEIGHT>>{Id(0, 13), Id(0, 13), W(0, 4), 2},
          DummyLoad<Buffer<DATA>>{Id(0, 14), Id(0, 14), D(0, 8), 2},
          DummyStore<Buffer<WEIGHT>>{Id(0, 15), Id(0, 15), W(0, 4), W(0, 5), 2},
          DummyStore<Buffer<DATA>>{Id(0, 16), Id(0, 16), D(0, 8), D(0, 8), 2}};
}

TEST_F(VirtualCodeFile, EveryKindRoundTripsWithItsStoredMembers) {
  const Code code = CodeOf(EveryKind());
  const auto bytes = DumpBytes(code);
  const Code restored = Restore(Path("code.hv_vir"));

  // What the file keeps; b0, duplicates and the scheduling members are new.
  const char* const kTexts[] = {
      "[1 0.0] 0.1: LoadWeight(dest=W0.1, buff_addr=16, count=9, duplicates=[])",
      "[1 0.0] 0.2: LoadTile(dest=D0.1, addr=32, stride=5, h=2, w=3, d=4, duplicate=1, "
      "is_fill=true, duplicates=[])",
      "[1 0.0] 0.3: FillTile(dest=D0.2, spill=S0.1, h=2, w=3, stride=0, offset=0)",
      "[1 0.0] 0.4: StoreTile(bufferAddr=64, databuf=D0.1, stride=5, h=2, w=3, is_spill=true)",
      "[1 0.0] 0.5: SpillTile(dest_buf=S0.2, databuf=D0.2, h=2, w=3)",
      "[1 0.0] 0.6: Conv(dest=A0.2, acc=A0.1, dbuf=D0.1, wbuf=W0.1, toh=2, tow=3, tih=4, tiw=5, "
      "tpad=1, lpad=1, kh=3, kw=3, ys=1, xs=2, acc=1, dil_h=2, dil_w=2, inStride=5, isub_off=6, "
      "is_small=1, is_transposed=0), wait_for_idle=0, lock_group=-1, w_ord=-1, d_ord=-1",
      "[1 0.0] 0.7: ActRegular(dest=D0.3, param_buf=W0.2, bias_off=4, act_off=5, req_off=6, "
      "leaky_offset=7, i0_buf=A0.2, i0H=2, i0W=3, activationType=1, input_zp=2, output_zp=3, "
      "out_stride=0, osub_off=0, duplicates=[])",
      "[1 0.0] 0.8: ActResidual(dest=D0.4, i0_buf=A0.2, i1_buf=D0.3, param_buf=W0.2, i0h=2, "
      "i0w=3, i1h=1, i1w=2, i0zp=4, i1zp=6, i2zp=8, out_stride=0, osub_off=0, res_in_sub_off=0, "
      "b0_off=12, act0_off=13, req0_off=14, req1_off=15, req2_off=16, leaky_offset=17, "
      "duplicates=[])",
      "[1 0.0] 0.9: DepthWiseConv(dest=A0.3, acc=A0.0, dbuf=D0.1, wbuf=W0.1, toh=2, tow=3, tih=4, "
      "tiw=5, tpad=1, lpad=0, kh=3, kw=3, ys=1, xs=1, acc=0, dil_h=1, dil_w=1, inStride=5, "
      "isub_off=0)",
      "[1 0.0] 0.10: Upsampling(dest=D0.5, param_buf=W0.3, in_buf=D0.4, oH=4, oW=6, dim_off_h=3, "
      "dim_off_w=4, dim_start_h=1, dim_start_w=2, in_stride=3, duplicates=[])",
      "[1 0.0] 0.11: RunMaxPool(dest=D0.6, dbuf=D0.5, toh=2, tow=3, tih=4, tiw=5, tpad=1, lpad=1, "
      "ph=2, pw=2, ys=2, xs=2, acc=-128, 1, duplicates=[])",
      "[1 0.0] 0.12: MergeSubTiles(dest=D0.7, inputs=[D0.5,D0.6,], oH=4, oW=6)",
      "DummyLoad(dest=W0.4)",
      "DummyLoad(dest=D0.8)",
      "DummyStore(source=W0.4)",
      "DummyStore(source=D0.8)",
  };
  // This must stop the test on a mismatch: with more instructions than texts the loop would index
  // past the end of kTexts.
  ASSERT_EQ(restored.size(), std::size(kTexts));
  size_t kind = 0;
  // Iteration follows the restored order, so matching ids and kinds against the counter also
  // proves that the file keeps the order.
  for (const InstrId id : restored) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(id, Id(0, static_cast<uint32_t>(kind + 1)));
    EXPECT_EQ(restored(id).index(), kind);
    EXPECT_EQ(Text(restored(id)), kTexts[kind]);
    ++kind;
  }
  // The stored members the text does not show, and unkept ones it does not.
  EXPECT_EQ(std::get<LoadWeight>(restored(Id(0, 1))).copy_index, 0);
  const auto& load = std::get<LoadTile>(restored(Id(0, 2)));
  EXPECT_EQ(load.row_width, 0);
  EXPECT_EQ(load.addr_offset, 0);
  EXPECT_EQ(load.location.id, 0);
  const auto& conv = std::get<Convolution>(restored(Id(0, 6)));
  EXPECT_EQ(conv.zero_point, 7);
  EXPECT_EQ(conv.d_aux, -1);
  EXPECT_EQ(conv.w_aux, -1);
  EXPECT_EQ(conv.sync_fix, 0);
  EXPECT_EQ(conv.wk_count, 0);
  EXPECT_EQ(conv.interconnect_type, InterconnectType::None);
  EXPECT_FALSE(conv.signed_input || conv.reduct_prev || conv.reduct_next);
  // std::get throws if another alternative was restored, so this also checks which form of the
  // impl the file recorded.
  EXPECT_FALSE(std::get<ActRegularOlvet1Impl>(std::get<ActRegular>(restored(Id(0, 7))).impl)
                   .signed_output);
  const auto& residual_impl =
      std::get<ActResidualImpl>(std::get<ActResidual>(restored(Id(0, 8))).impl);
  EXPECT_EQ(residual_impl.input1_offset, 10);
  EXPECT_FALSE(residual_impl.signed_output || residual_impl.add_before_act);
  const auto& dw = std::get<DWConvolution>(restored(Id(0, 9)));
  EXPECT_EQ(dw.zero_point, 3);
  EXPECT_FALSE(dw.signed_input || dw.reduct_prev);
  EXPECT_EQ(dw.interconnect_type, InterconnectType::None);
  const auto& up = std::get<Upsampling>(restored(Id(0, 10)));
  EXPECT_EQ(up.in_h, 2);
  EXPECT_EQ(up.scale_w_offset, 5);
  EXPECT_FALSE(up.signed_input);
  EXPECT_EQ(std::get<RunMaxPool>(restored(Id(0, 11))).in_stride, 0);
  const auto& dummy = std::get<DummyStore<Buffer<WEIGHT>>>(restored(Id(0, 15)));
  EXPECT_EQ(dummy.orig_source, W(0, 5));
  EXPECT_EQ(dummy.batch, 0);
  EXPECT_EQ(dummy.b0, InstrId{});

  // Nothing stored is lost: the restored code writes the same bytes.
  EXPECT_EQ(DumpBytes(restored), bytes);
  // Duplicates and an orig_source are no ids the file keeps.
  EXPECT_EQ(NextIds(restored), (std::vector<std::string>{"0.17", "D0.9", "W0.5", "A0.4", "S0.3"}));
}

TEST_F(VirtualCodeFile, IdsContinueAfterTheLargestOfEachKind) {
  LoadTile load;
  load.dest = D(1, 9);
  load.id = Id(1, 5);
  StoreTile store;
  store.databuf = D(1, 2);
  store.id = Id(1, 3);
  Dump(CodeOf({load, store}), Path("ids.hv_vir"));
  // The load comes first and has the larger ids, so going by the last instruction would give 1.4
  // and D1.3 instead of 1.6 and D1.10. Counters without an id in the file start in subgraph 0, not
  // in subgraph 1.
  EXPECT_EQ(NextIds(Restore(Path("ids.hv_vir"))),
            (std::vector<std::string>{"1.6", "D1.10", "W0.1", "A0.1", "S0.1"}));
}

TEST_F(VirtualCodeFile, AnEmptyRecordCountsButAddsNothing) {
  // The count covers both records, but the empty one yields no instruction, and reading goes on
  // behind it to the load weight 0.2.
  const Code restored =
      RestoreBytes(Hex("02 B8 FF BE B8 00 B9 05 B9 01 01 00 85 90 00 02 00"));
  EXPECT_EQ(restored.size(), 1u);
  EXPECT_EQ(std::get<LoadWeight>(restored(Id(0, 2))).count, 144);
}

TEST_F(VirtualCodeFile, BadFilesAreRefusedWithTheReason) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // The errors are listed without the prefix they share, which the loop adds. A file with no bytes
  // is an error, whereas empty code is stored as one byte. A repeated instruction id is refused
  // because the container needs unique ids. The last two cases carry the id 2^63 - 1, after which
  // a counter has no value left to continue with.
  const Case kCases[] = {
      {"", "Stream Error"},
      {"02 B8 00 B9 05 B9 01 01 00 85 90 00 02 00", "Stream Error"},
      // A count beyond the bytes left is never used to size anything.
      {"82 FF FF FF FF", "Stream Error"},
      {"83 01 00 00 00 00 00 00 00", "Unexpected Encoding Type"},
      {"01 B8 10 B9 00", "Unexpected Variant Type"},
      {"01 B8 01 B9 09", "Invalid Member Count"},
      {"01 B8 00 B9 05 B9 02 01 00", "Invalid Member Count"},
      {"01 B8 01 B9 0A B9 01 01 00 00 00 00 00 02", "Unexpected Encoding Type"},
      {"01 B8 FF 00", "Unexpected Encoding Type"},
      {"01 B8 07 B9 08 B9 01 03 B9 01 02 B9 01 02 02 03 07 01 B8 02", "Unexpected Variant Type"},
      {"02 B8 00 B9 05 B9 01 01 00 00 02 00 B8 00 B9 05 B9 01 02 00 00 02 00",
       "instruction id 0.2 repeated"},
      {"01 B8 00 B9 05 B9 01 01 00 00 87 FF FF FF FF FF FF FF 7F 00",
       "id at the top of the 64-bit range: 9223372036854775807"},
      {"01 B8 00 B9 05 B9 01 87 FF FF FF FF FF FF FF 7F 00 00 02 00",
       "id at the top of the 64-bit range: 9223372036854775807"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(RestoreError(Hex(c.bytes)), std::string("Error: Deserialization: ") + c.error);
  }
  // Tested apart from the table because the message contains the path, which is known only at run
  // time.
  const std::string missing = Path("missing.hv_vir");
  try {
    Restore(missing);
    FAIL() << "a missing file restored";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Deserialization: cannot read '" + missing + "'");
  }
}

TEST_F(VirtualCodeFile, DumpReplacesTheFileWholeOrThrows) {
  const std::string path = Path("code.hv_vir");
  // These 21 bytes are longer than the 14 written next, so writing over them without truncating
  // would leave a tail of seven. The temporary stream closes the file before Dump starts.
  std::ofstream(path) << "an older, longer file";
  Dump(CodeOf({OneLoadWeight()}), path);
  EXPECT_EQ(*ir::ReadFileBytes(path), Hex("01 B8 00 B9 05 B9 01 01 00 85 90 00 02 00"));
  // No file of this name may stay beside the result after a successful dump.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  const std::string nowhere = Path("no_such_dir/code.hv_vir");
  // A missing parent directory is reported to the caller and not created, as the next check shows.
  EXPECT_THROW(Dump(CodeOf({}), nowhere), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(Path("no_such_dir")));
}

}  // namespace
}  // namespace ruvo::compile::instructions
