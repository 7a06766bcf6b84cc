/*
 * Checks how external memory is laid out for the tensors that enter and leave subgraphs. Model
 * inputs are placed first, then the outputs of the subgraphs in list order, and a tensor passed
 * between two subgraphs has one area that both refer to. A subgraph that just hands a model input
 * to a model output gets no area entry and is recorded as an identity copy instead. The tests
 * compare whole areas, so offset, size, padding, index and quantization must agree together.
 */
#include "virtual/graph/subgraph_io_areas.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_arch.h"
#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using testing::FunctionOf;
using testing::GraphOf;
using testing::RefusalOf;
using testing::T;

// This shape holds 3 x 4 x 4 = 48 elements, or 4 x 4 x 16 = 256 once its channels are padded to 16
// lanes.
const std::vector<int32_t> k3x4x4{1, 3, 4, 4};

// Fixes the lane count at 16, on which the expected sizes depend; a_width is the element width in
// bits and affects the byte count of copies.
vyn::Arch Lanes16(int32_t a_width = 8) {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.channels = 16;
  arch.a_width = a_width;
  return arch;
}

// Each output is written by a ReLU that reads the first input, so at least one input is needed
// when there are outputs. Further inputs are present as Var nodes without a reader, which is
// enough for them to get an area.
ir::InternalGraph Subgraph(const std::vector<ir::Tensor>& inputs, const std::vector<ir::Tensor>& outputs) {
  std::vector<ir::InternalOperator> nodes;
  for (const auto& t : inputs) nodes.emplace_back(ir::Var{t});
  for (const auto& t : outputs) nodes.emplace_back(ir::ReLU{inputs.front(), t});
  nodes.emplace_back(ir::OutputNode{outputs});
  return GraphOf(nodes);
}

// Builds the form that IsEmptySubgraph accepts: one Var followed by the output node naming the
// same tensor.
ir::InternalGraph PassThrough(const ir::Tensor& t) {
  std::vector<ir::InternalOperator> nodes;
  nodes.emplace_back(ir::Var{t});
  nodes.emplace_back(ir::OutputNode{{t}});
  return GraphOf(nodes);
}

// The tensor built here just supplies the shape, and the quantization list starts empty; a test
// that expects quantization fills it in afterwards.
IoArea Area(bool internal, bool padded, int32_t idx, int32_t offset, int32_t size, const std::vector<int32_t>& dims) {
  return IoArea{internal, padded, idx, offset, size, T("", dims).shape, {}};
}

TEST(IsEmptySubgraph, AVarAndTheOutputNodeAlone) {
  using testing::OutputOf;
  using testing::VarNode;
  EXPECT_TRUE(IsEmptySubgraph(GraphOf({VarNode("x"), OutputOf({"x"})})));
  // The check is strict about count and order: a third node, a missing Var or the output node in
  // front makes the subgraph count as non-empty.
  EXPECT_FALSE(IsEmptySubgraph(GraphOf({VarNode("x"), OutputOf({"x"}), OutputOf({"x"})})));
  EXPECT_FALSE(IsEmptySubgraph(GraphOf({OutputOf({})})));
  EXPECT_FALSE(IsEmptySubgraph(GraphOf({OutputOf({"x"}), VarNode("x")})));
}

// Inputs in id order and rounded up to the lanes; outputs padded to whole
// lanes and following the model's shape; intermediates the subgraph's.
TEST(AssignIoAreas, LaysOutInputsThenOutputsInListOrder) {
  // The model lists b before a, yet a gets offset 0 and b offset 48 because placement goes by id.
  // The index still follows the model's list, so b has 0 and a has 1.
  const auto a = T("a", k3x4x4), b = T("b", k3x4x4);
  const auto mid = T("mid", {1, 20, 2, 2}), out = T("out", k3x4x4);
  const std::vector<ir::InternalGraph> subgraphs{Subgraph({b, a}, {mid}), Subgraph({mid}, {out})};
  std::vector<Identity> identities;
  const ir::QuantizationMap qparams{{"mid", {{0.25f, 3}}}};
  const auto allocation = AssignIoAreas(FunctionOf({b, a}, {out}), subgraphs, Lanes16(), identities, qparams);

  ASSERT_EQ(allocation.areas.size(), 2u);
  const auto& first = allocation.areas[0];
  EXPECT_EQ(first.inputs,
            (std::vector<IoArea>{Area(false, false, 0, 48, 48, k3x4x4), Area(false, false, 1, 0, 48, k3x4x4)}));
  // The 20 channels of mid round up to 32 lanes, giving 2 x 2 x 32 = 128 elements. They start
  // after both inputs, at 48 + 48 = 96.
  IoArea mid_area = Area(true, true, 0, 96, 2 * 2 * 32, {1, 20, 2, 2});
  mid_area.qtz_info = {{0.25f, 3}};
  EXPECT_EQ(first.outputs, std::vector<IoArea>{mid_area});
  EXPECT_EQ(first.offset, (std::map<std::string, int32_t>{{"a", 0}, {"b", 48}}));
  EXPECT_EQ(first.output_offset, (std::map<std::string, int32_t>{{"mid", 96}}));
  EXPECT_EQ(first.output_shapes.at("mid"), mid.shape);

  const auto& second = allocation.areas[1];
  EXPECT_EQ(second.inputs, std::vector<IoArea>{mid_area});
  // The area begins where mid ends, at 96 + 128 = 224. Index 2 continues the numbering after the
  // two model inputs.
  EXPECT_EQ(second.outputs, std::vector<IoArea>{Area(false, true, 2, 224, 4 * 4 * 16, k3x4x4)});
  EXPECT_EQ(allocation.total_size, 224 + 256);
  EXPECT_TRUE(identities.empty());
}

TEST(AssignIoAreas, InputsPadOnlyAboveTheLaneCount) {
  struct Case {
    int32_t channels;
    int32_t size;
    bool padded;
  };
  // With 16 lanes, 20 channels round up to 32, while 16 already fill the lanes and 3 stay
  // unpadded. The leading 2 in each size is the batch dimension.
  const Case kCases[] = {{20, 2 * 4 * 4 * 32, true}, {16, 2 * 4 * 4 * 16, false}, {3, 2 * 4 * 4 * 3, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.channels);
    const auto x = T("x", {2, c.channels, 4, 4});
    std::vector<Identity> identities;
    const auto allocation =
        AssignIoAreas(FunctionOf({x}, {T("y", k3x4x4)}), {Subgraph({x}, {T("y", k3x4x4)})}, Lanes16(), identities, {});
    EXPECT_EQ(allocation.areas[0].inputs[0].size, c.size);
    EXPECT_EQ(allocation.areas[0].inputs[0].channel_padded, c.padded);
  }
}

TEST(AssignIoAreas, AReturnedInputIsACopy) {
  const auto x = T("x", k3x4x4), y = T("y", k3x4x4), z = T("z", k3x4x4);
  for (const int32_t a_width : {8, 16}) {
    SCOPED_TRACE(a_width);
    std::vector<Identity> identities;
    const auto allocation = AssignIoAreas(FunctionOf({x, y}, {z, x}), {Subgraph({y}, {z}), PassThrough(x)},
                                          Lanes16(a_width), identities, {});
    // Output indices continue after the inputs, so x as second output has 2 + 1 = 3. The length is
    // in bytes: 48 elements take 48 bytes at 8 bits and 96 at 16 bits.
    EXPECT_EQ(identities, std::vector<Identity>{(Identity{0, 3, 48 * a_width / 8})});
    ASSERT_EQ(allocation.areas.size(), 1u);
    // x takes no room: y starts where x does.
    EXPECT_EQ(allocation.areas[0].inputs[0].offset, 0);
    // Offsets count elements, so z starts at 48 for both widths.
    EXPECT_EQ(allocation.areas[0].outputs[0].offset, 48);
  }
}

// A model input copied to an output and read by code keeps room of its own.
TEST(AssignIoAreas, AnInputCopiedAndReadByCodeKeepsItsRoom) {
  const auto x = T("x", k3x4x4), y = T("y", k3x4x4), z = T("z", k3x4x4);
  std::vector<Identity> identities;
  const auto allocation =
      AssignIoAreas(FunctionOf({x, y}, {z, x}), {PassThrough(x), Subgraph({x, y}, {z})}, Lanes16(), identities, {});
  // The pass-through subgraph has no entry, so index 0 is the one that reads x and y. Its read of
  // x is what keeps x at offset 0 with y behind it.
  EXPECT_EQ(allocation.areas[0].offset, (std::map<std::string, int32_t>{{"x", 0}, {"y", 48}}));
  EXPECT_EQ(identities.size(), 1u);
}

TEST(AssignIoAreas, Refusals) {
  const auto x = T("x", k3x4x4), y = T("y", k3x4x4);
  std::vector<Identity> identities;
  EXPECT_EQ(RefusalOf([&] { AssignIoAreas(FunctionOf({x}, {y, y}), {Subgraph({x}, {y})}, Lanes16(), identities, {}); }),
            "Tensor y is listed twice as a model output");
  // 3 channels padded to 16: 2^32 elements.
  const auto huge = T("huge", {1, 3, 16384, 16384});
  EXPECT_EQ(
      RefusalOf([&] { AssignIoAreas(FunctionOf({x}, {huge}), {Subgraph({x}, {huge})}, Lanes16(), identities, {}); }),
      "External memory area of tensor huge does not fit in 32 bits");
  EXPECT_THROW(AssignIoAreas(FunctionOf({T("flat", {4, 4})}, {y}), {Subgraph({T("flat", {4, 4})}, {y})}, Lanes16(),
                             identities, {}),
               std::out_of_range);
}

TEST(InputTensorShape, EveryVarByIdTheLaterWinning) {
  const auto first = T("x", k3x4x4), later = T("x", {1, 8, 2, 2});
  // The id y is reported because the second subgraph has a Var for it, not because the first one
  // writes it; z has no Var and is absent.
  const auto tensors = InputTensorShape({Subgraph({first}, {T("y")}), Subgraph({later, T("y")}, {T("z")})});
  EXPECT_EQ(tensors, (std::map<std::string, ir::Tensor>{{"x", later}, {"y", T("y")}}));
}

}  // namespace
}  // namespace ruvo::compile
