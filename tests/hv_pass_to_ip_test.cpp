/*
 * Pins the stored format of the Empty, IP and Simulator artefacts, mostly by writing them value by
 * value with ArtefactWriter and reading them back through ForEmpty, ForIP and ForSim. An artefact
 * starts with its execution target, which the reader checks before going on. The values after it
 * carry no names, so the order of the Write calls is the format. Refusals are compared by their
 * exact text, which makes the wording of the messages part of what is tested.
 */
#include "hv_pass_to_ip.h"

#include <gtest/gtest.h>

#include "artefact/artefact_stream.h"
#include "artefact/stored_instructions.h"
#include "artefact/stored_io_area.h"
#include "artefact/stored_sim_function.h"
#include "config/ccfg_enums.h"
#include "ir/stored_types.h"

namespace ruvo::compile {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns a fixed text when nothing is thrown, so a reader that wrongly accepts its input fails
// the comparison with a readable message. Exceptions not derived from std::exception pass through.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// Builds a module with one function that has no sub-functions, since the Empty artefact is made
// from the pass-through copies alone.
std::map<std::string, FuncLow> FunctionsWith(std::vector<Identity> identities) {
  FuncLow f;
  f.identities = std::move(identities);
  return {{"f", f}};
}

TEST(EmptyArtefact, BytesAndReadBack) {
  // The target comes first, then a three-byte record header with the member count 3, low byte
  // first, then the identity's members 0, 1 and 12. Small values take a single byte each.
  EXPECT_EQ(ToEmpty(FunctionsWith({{0, 1, 12}})), (Bytes{0x04, 0xB9, 0x03, 0x00, 0x01, 0x0C}));
  Bytes wide = ToEmpty(FunctionsWith({{1, 0, 600}}));
  // 600 does not fit in one byte, so it is stored as a prefix and two bytes, low byte first: 0x58
  // + 2 * 256 = 600.
  EXPECT_EQ(Bytes(wide.end() - 3, wide.end()), (Bytes{0x85, 0x58, 0x02}));
  wide.push_back(0xFF);  // trailing bytes are not read
  EXPECT_EQ(ForEmpty(wide), (Identity{1, 0, 600}));
}

TEST(EmptyArtefact, Refusals) {
  // An Empty artefact holds a single identity, so no function, no identity and two identities are
  // all refused.
  EXPECT_THROW(ToEmpty({}), std::invalid_argument);
  EXPECT_THROW(ToEmpty(FunctionsWith({})), std::invalid_argument);
  EXPECT_THROW(ToEmpty(FunctionsWith({{0, 2, 4}, {1, 3, 4}})), std::invalid_argument);
  // The rest of these bytes is a valid identity, so the target alone causes the refusal.
  EXPECT_EQ(MessageOf([] { ForEmpty(Bytes{0x02, 0xB9, 0x03, 0x00, 0x01, 0x0C}); }),
            "Check failed: target == ExecutionTarget::Empty ");
  // The header announces three members but only one value follows, so the stream runs out.
  EXPECT_EQ(MessageOf([] { ForEmpty(Bytes{0x04, 0xB9, 0x03, 0x00}); }),
            "Error: Deserialization: Stream Error");
  // Here the count itself is wrong: two members are announced and both are present, but an
  // identity has three.
  EXPECT_EQ(MessageOf([] { ForEmpty(Bytes{0x04, 0xB9, 0x02, 0x00, 0x01}); }),
            "Error: Deserialization: Invalid Member Count");
}

vyn::Function SampleFunction() {
  vyn::Function f;
  f.params = {1, 2, 3};
  // Filled by position: image bytes, input areas, output areas, spill size. Reordering the members
  // of the struct would silently change what this sample means. The 1024 matches the dims, 1 * 16
  // * 8 * 8.
  f.subfunctions.push_back({{0xAA, 0xBB}, {{false, true, 0, 0, 1024, {1, 16, 8, 8}}}, {}, 64});
  f.identities.push_back({0, 2, 16});
  return f;
}

TEST(IpArtefact, ReadsBothTargetsAndSkipsTheSimulatorInts) {
  const std::map<std::string, vyn::Function> functions{{"f", SampleFunction()}};
  const execute::AreaQuantizationMap qtz{{{"f", 0}, {{0.5f, 3}}}};
  const Bytes ip = ArtefactWriter{}
                       .Write(ExecutionTarget::IP)
                       .Write(int32_t{2})
                       .Write(std::string("arch: VYNK101S0001"))
                       .Write(functions)
                       .Write(qtz)
                       .Take();
  const execute::IpModule m = ForIP(ip);
  EXPECT_EQ(m.batch_cutting_factor, 2);
  EXPECT_EQ(m.arch, "arch: VYNK101S0001");
  EXPECT_EQ(m.functions, functions);
  EXPECT_EQ(m.area_qtz_info.at({"f", 0}), (std::vector<ir::QuantizationParameter>{{0.5f, 3}}));

  // This form has two more integers, 5 and 800, between the target and the batch cutting factor.
  // ForIP must step over both, or it would report 5 instead of 3. The factor is written as int64_t
  // here and as int32_t above, and both read back.
  const Bytes verilator = ArtefactWriter{}
                              .Write(ExecutionTarget::VerilatorSimulator)
                              .Write(int32_t{5})
                              .Write(int32_t{800})
                              .Write(int64_t{3})
                              .Write(std::string("a"))
                              .Write(std::map<std::string, vyn::Function>{})
                              .Write(execute::AreaQuantizationMap{})
                              .Take();
  EXPECT_EQ(ForIP(verilator).batch_cutting_factor, 3);
}

TEST(IpArtefact, AreaDimsAreABinaryAndBadArtefactsAreRefused) {
  const Bytes area = ArtefactWriter{}.Write(SampleFunction().subfunctions[0].inputs[0]).Take();
  // The dims are the last member: one tag byte, one length byte (0x10 = 16) and four 4-byte
  // integers make 18 bytes. The first dim fills tail[2] to tail[5], so tail[6] is the low byte of
  // the second dim, 16.
  const Bytes tail(area.end() - 18, area.end());
  EXPECT_EQ(tail[0], 0xBC);
  EXPECT_EQ(tail[1], 0x10);
  EXPECT_EQ(tail[6], 16);

  // The stream ends right after the empty name, yet the name is what gets reported, so it is
  // checked before the functions are read.
  EXPECT_EQ(MessageOf([] { ForIP(ArtefactWriter{}.Write(ExecutionTarget::IP).Write(1).Write(std::string()).Take()); }),
            "Check failed: !arch.empty() ");
  EXPECT_EQ(MessageOf([] { ForIP(ArtefactWriter{}.Write(ExecutionTarget::Empty).Take()); }),
            "Check failed: target == ExecutionTarget::IP || target == ExecutionTarget::VerilatorSimulator ");
  // Everything up to the functions is present; only the quantization map is left out, so it is not
  // optional even for a module without functions.
  const Bytes no_qtz = ArtefactWriter{}
                           .Write(ExecutionTarget::IP)
                           .Write(1)
                           .Write(std::string("a"))
                           .Write(std::map<std::string, vyn::Function>{})
                           .Take();
  EXPECT_EQ(MessageOf([&] { ForIP(no_qtz); }), "Error: Deserializerion: Stream Error");
}

template <typename T>
Bytes Encoded(const T& value) {
  return ArtefactWriter{}.Write(value).Take();
}

TEST(StoredInstructions, FormatPoints) {
  vyn::RequantizeSetup rq;
  rq.input_zero_point = -3;
  rq.output_zero_point = 5;
  const Bytes rq_bytes = Encoded(rq);
  // The header counts six members. The negative zero point -3 needs a prefix and all four bytes,
  // 0xFFFFFFFD low byte first, unlike the one-byte small values.
  EXPECT_EQ(Bytes(rq_bytes.begin(), rq_bytes.begin() + 9),
            (Bytes{0xB9, 0x06, 0x00, 0x00, 0x82, 0xFD, 0xFF, 0xFF, 0xFF}));
  vyn::RequantizeSetup back;
  ASSERT_TRUE(ir::DecodeFromBytes(rq_bytes, &back));
  EXPECT_EQ(back, rq);

  vyn::RunPipeline pipe;
  pipe.signed_output = true;
  pipe.output_stride = 7;
  const Bytes pipe_bytes = Encoded(pipe);
  // ... decs (empty map), incs (empty map), signed_output, output_stride.
  EXPECT_EQ(Bytes(pipe_bytes.end() - 6, pipe_bytes.end()), (Bytes{0xBB, 0x00, 0xBB, 0x00, 0x01, 0x07}));

  vyn::Convolution conv;
  conv.lock_group = 3;
  conv.d_count = 9;
  conv.is_transposed = true;
  vyn::Convolution conv_back;
  ASSERT_TRUE(ir::DecodeFromBytes(Encoded(conv), &conv_back));
  // lock_group and d_count are not stored: the 3 and 9 set above are lost and the decoded record
  // shows other values. is_transposed does survive, so a stored convolution need not equal the one
  // it came from.
  EXPECT_EQ(conv_back.lock_group, 0xFFFFFFFFu);
  EXPECT_EQ(conv_back.d_count, 1u);
  EXPECT_TRUE(conv_back.is_transposed);
  // The two convolution types differ in member count, so bytes of one are refused by the other
  // instead of being misread.
  vyn::olvet1::Convolution olvet1_conv;
  const auto status = ir::DecodeFromBytes(Encoded(conv), &olvet1_conv);
  EXPECT_STREQ(status.GetErrorMessage(), "Invalid Member Count");
}

TEST(SimArtefact, RebuildsTheSimulatorProgram) {
  SimulatorFunctionSerDes stored;
  // This reference is used again near the end of the test to edit the stored function, so no
  // further sub-function may be added to the vector in between.
  SimulatorFunctionSerDes::SubFunction& sub = stored.subfunctions.emplace_back();
  vyn::Unit conv0{vyn::Mod::Convolution, 0};
  vyn::Unit act0{vyn::Mod::Act, 0};
  vyn::Unit weights0{vyn::Mod::LoadWeight, 0};
  vyn::Convolution conv;
  conv.output_addr = 7;
  conv.decs[{act0, conv0, {vyn::MemType::AccMem, 0}, vyn::DepType::WAR}] = true;
  debug::Location where;
  where.id = 5;
  where.tensor.id = "y";
  sub.code[conv0].push_back({StoredSimRecord{conv}, where});
  vyn::olvet1::RequantizeSetup rq;
  // This is 2^32 - 128, beyond the int32 range; the check below shows that it comes back unsigned
  // and unclipped.
  rq.output_zero_point = 4294967168u;
  sub.code[act0].push_back({StoredSimRecord{rq}, {}});
  sub.code[weights0];  // an empty list gets no entry
  sub.io_area.inputs.push_back({false, true, 0, 16, 64, ir::Shape{{1, 4, 4, 4}, 4, 64}, {{0.25f, 1}}});
  sub.spill_size = 32;
  stored.params = {9};
  stored.identities.push_back({0, 1, 4});

  const Bytes artefact = ArtefactWriter{}
                             .Write(ExecutionTarget::Simulator)
                             .Write(800)
                             .Write(1)
                             .Write(std::string("arch: VYNK101S0001"))
                             .Write(std::map<std::string, SimulatorFunctionSerDes>{{"f", stored}})
                             .Take();
  // The stored functions read back and store again to the same bytes.
  const auto stored_map = std::map<std::string, SimulatorFunctionSerDes>{{"f", stored}};
  std::map<std::string, SimulatorFunctionSerDes> decoded;
  ASSERT_TRUE(ir::DecodeFromBytes(Encoded(stored_map), &decoded));
  // Comparing the encoded bytes covers every stored field without needing equality on the stored
  // types.
  EXPECT_EQ(Encoded(decoded), Encoded(stored_map));

  const execute::SimModule m = ForSim(artefact);
  EXPECT_EQ(m.sim_freq_mhz, 800);
  const sim::Function& f = m.functions.at("f");
  ASSERT_EQ(f.subfunctions.size(), 1u);
  const auto& code = f.subfunctions[0].code;
  EXPECT_EQ(code.size(), 2u);
  EXPECT_EQ(code.count(weights0), 0u);
  ASSERT_EQ(code.at(conv0).size(), 1u);
  // The variant index survives storage: 0 for this convolution and 19 for the olvet1 record below.
  // Both load under one architecture name, so the stored alternative decides the type, not the
  // name.
  EXPECT_EQ(code.at(conv0)[0].instruction.index(), 0u);
  EXPECT_EQ(std::get<vyn::Convolution>(code.at(conv0)[0].instruction), conv);
  EXPECT_EQ(code.at(conv0)[0].location.tensor.id, "y");
  EXPECT_EQ(code.at(act0)[0].instruction.index(), 19u);
  EXPECT_EQ(std::get<vyn::olvet1::RequantizeSetup>(code.at(act0)[0].instruction).output_zero_point,
            4294967168u);
  // The stored area holds a full ir::Shape, while the simulator's area keeps a plain list of dims.
  EXPECT_EQ(f.subfunctions[0].inputs[0].dims, (std::vector<int32_t>{1, 4, 4, 4}));
  EXPECT_EQ(f.subfunctions[0].inputs[0].offset, 16);
  EXPECT_EQ(f.subfunctions[0].spill_size, 32);
  EXPECT_EQ(f.identities[0].bytes, 4);

  // An empty variant can be written without complaint; it is ForSim that refuses it while
  // rebuilding the program.
  sub.code[conv0][0].instruction = StoredSimRecord{};
  const Bytes with_empty = ArtefactWriter{}
                               .Write(ExecutionTarget::Simulator)
                               .Write(800)
                               .Write(1)
                               .Write(std::string("a"))
                               .Write(std::map<std::string, SimulatorFunctionSerDes>{{"f", stored}})
                               .Take();
  EXPECT_EQ(MessageOf([&] { ForSim(with_empty); }), "Found empty variant!");
}

}  // namespace
}  // namespace ruvo::compile
