/*
 * Fixes the bytes in which tensors, operator nodes, graphs and modules are stored, by comparing
 * encoded values with hand-written hex and decoding that hex again. TensorBytes and Unshaped give
 * the two sides of one small tensor, and Concat joins such fragments into larger records. Decoded
 * is for input that must be readable and fails the test otherwise, while StatusOf turns the
 * outcome into text for input that must be refused. The last tests cover lengths larger than the
 * data and bytes that follow a value.
 */
#include "ir/byte_buffer_io.h"
#include "ir/stored_graph.h"

#include <gtest/gtest.h>

#include "support/hex_bytes.h"

namespace ruvo::ir {
namespace {

using testing::Concat;
using testing::Hex;

// A tensor of type UInt8, no dims, rank and size 0, with a short id.
std::vector<uint8_t> TensorBytes(const std::string& id) {
  // The closing BD opens the id string, and its length follows as a single byte. That works for up
  // to 127 characters; a larger number needs a prefix byte in front.
  std::vector<uint8_t> bytes = Hex("B9 03 00 B9 03 BC 00 00 00 BD");
  bytes.push_back(static_cast<uint8_t>(id.size()));
  bytes.insert(bytes.end(), id.begin(), id.end());
  return bytes;
}

// The value that TensorBytes describes for the same id. The two have to change together.
Tensor Unshaped(const std::string& id) { return Tensor{DataType::UInt8, {}, id}; }

template <typename V>
V Decoded(const std::vector<uint8_t>& bytes) {
  V value;
  const auto status = DecodeFromBytes(bytes, &value);
  // A failed expectation does not stop the test, so after an error the caller gets whatever was
  // decoded up to then.
  EXPECT_TRUE(status) << status.GetErrorMessage();
  return value;
}

template <typename V>
std::string StatusOf(const std::vector<uint8_t>& bytes) {
  V value;
  const auto status = DecodeFromBytes(bytes, &value);
  // The decoded value is dropped, and success becomes "ok" so that one string comparison covers
  // both outcomes.
  return status ? "ok" : status.GetErrorMessage();
}

// After the type 03 come 0x10 = 16 bytes of dimensions, four little-endian int32 values: 1, 3, 8
// and 8. Then follow the rank 4, the size 192 as 85 C0 00, and the id of length 1.
const char* kTensorX =
    "B9 03 03 B9 03 BC 10 01000000 03000000 08000000 08000000 04 85 C0 00 BD 01 78";

TEST(StoredForm, TensorAndVarNodeBytes) {
  const Tensor x{DataType::Float32, {{1, 3, 8, 8}, 4, 192}, "x"};
  EXPECT_EQ(EncodeToBytes(x), Hex(kTensorX));
  EXPECT_EQ(Decoded<Tensor>(Hex(kTensorX)), x);
  // A node is B8, its index and then its record, which starts with a member count: index 0 and one
  // member for Var, 0E = 14 and two members for Cast.
  const auto var = Concat({Hex("B8 00 B9 01"), Hex(kTensorX)});
  EXPECT_EQ(EncodeToBytes(InternalOperator{Var{x}}), var);
  EXPECT_EQ(Decoded<InternalOperator>(var), InternalOperator{Var{x}});
  EXPECT_EQ(EncodeToBytes(InternalOperator{Cast{Unshaped("a"), Unshaped("b")}}),
            Concat({Hex("B8 0E B9 02"), TensorBytes("a"), TensorBytes("b")}));
}

TEST(StoredForm, ShapesAreCarriedAsStored) {
  // rank and size disagree with the dims and are kept; a type of 7 is kept.
  const auto bytes = Hex("B9 03 07 B9 03 BC 04 05000000 09 7F BD 00");
  // Four bytes of dimensions hold the single value 5, beside a rank of 9 and a size of 0x7F = 127.
  // Encoding has to give back the same bytes, so neither number may be recomputed from the
  // dimensions.
  const Tensor t = Decoded<Tensor>(bytes);
  EXPECT_EQ(static_cast<int32_t>(t.type), 7);
  EXPECT_EQ(t.shape, (Shape{{5}, 9, 127}));
  EXPECT_EQ(EncodeToBytes(t), bytes);
}

TEST(StoredForm, ContainerBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> encoded;
    const char* want;
  };
  Graph one_empty_node;
  // Adds a node without an alternative. It is stored as index -1, the byte FF, followed by BE in
  // place of a record.
  one_empty_node.operators.emplace_back();
  InternalModule with_f;
  with_f.AddFunction("f");
  // Integer constants are stored as one binary block whose length counts bytes, so two int32
  // values give 08, whereas a float constant is an array of elements. The qparams case lists b
  // before a, yet a is written first, as map entries go out in key order.
  const Case cases[] = {
      {"empty graph", EncodeToBytes(Graph{}), "B9 02 BA 00 BB 00"},
      {"empty node", EncodeToBytes(one_empty_node), "B9 02 BA 01 B8 FF BE BB 00"},
      {"empty module", EncodeToBytes(InternalModule{}), "B9 01 BB 00"},
      {"module with f", EncodeToBytes(with_f), "B9 01 BB 01 BD 01 66 B9 02 BA 00 BB 00"},
      {"clip", EncodeToBytes(Clip{0.0f, 6.0f, Unshaped("a"), Unshaped("b")}),
       "B9 04 88 00000000 88 0000C040 B9 03 00 B9 03 BC 00 00 00 BD 01 61 "
       "B9 03 00 B9 03 BC 00 00 00 BD 01 62"},
      {"int32 constant", EncodeToBytes(Int32VecConstant{{1, 2}, Unshaped("c")}),
       "B9 02 BC 08 01000000 02000000 B9 03 00 B9 03 BC 00 00 00 BD 01 63"},
      {"float constant", EncodeToBytes(FloatVecConstant{{}, Unshaped("c")}),
       "B9 02 BA 00 B9 03 00 B9 03 BC 00 00 00 BD 01 63"},
      {"int8 constant", EncodeToBytes(Int8VecConstant{{-1, 2}, Unshaped("c")}),
       "B9 02 BC 02 FF 02 B9 03 00 B9 03 BC 00 00 00 BD 01 63"},
      {"qparams", EncodeToBytes(Graph{{}, {{"b", {}}, {"a", {{0.5f, -3}}}}, 0}),
       "B9 02 BA 00 BB 02 BD 01 61 BA 01 B9 02 88 0000003F FD BD 01 62 BA 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, Hex(c.want));
  }
  // The read direction: an empty node and an empty function must survive decoding as entries and
  // not vanish.
  EXPECT_EQ(Decoded<Graph>(Hex("B9 02 BA 01 B8 FF BE BB 00")).operators.at(0).index(), -1);
  EXPECT_EQ(Decoded<InternalModule>(Hex("B9 01 BB 01 BD 01 66 B9 02 BA 00 BB 00"))
                .functions.at("f")
                .operators.size(),
            0u);
}

TEST(StoredForm, Int32MembersUseTheShortestForm) {
  struct Case {
    int32_t axis;
    const char* want;
  };
  // Small values take one byte, and others a prefix that names the width: -100 fits in 8 bits as
  // 9C, 200 exceeds 127 and takes 16 bits, and 100000 is 0x186A0 and takes 32.
  const Case cases[] = {{-1, "FF"}, {-100, "84 9C"}, {200, "85 C8 00"}, {100000, "86 A0 86 01 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    const Concatenate concat{{}, c.axis, Unshaped("o")};
    const auto bytes = Concat({Hex("B9 03 BA 00"), Hex(c.want), TensorBytes("o")});
    EXPECT_EQ(EncodeToBytes(concat), bytes);
    EXPECT_EQ(Decoded<Concatenate>(bytes), concat);
  }
}

TEST(StoredForm, RecordsStoredOutOfDeclaredOrder) {
  // Filled in declared order, where i1 is second. The stored order puts the bias second and i1
  // only after the scale and zero point of i0.
  const ActResidual act{Unshaped("i0"),  Unshaped("i1"),  Unshaped("b0"), Unshaped("i0s"), Unshaped("i0z"),
                        Unshaped("i1s"), Unshaped("i1z"), Unshaped("os"), Unshaped("oz"),  Unshaped("o"),
                        1,               2,               0.5,            true,            3};
  // 0F = 15 is ten tensors and five plain values. The 89 marks a double, and 0.5 takes eight bytes
  // after it.
  const auto act_bytes = Concat(
      {Hex("B9 0F"), TensorBytes("i0"), TensorBytes("b0"), TensorBytes("i0s"), TensorBytes("i0z"),
       TensorBytes("i1"), TensorBytes("i1s"), TensorBytes("i1z"), TensorBytes("os"),
       TensorBytes("oz"), TensorBytes("o"), Hex("01 02 89 000000000000E03F 01 03")});
  EXPECT_EQ(EncodeToBytes(act), act_bytes);
  EXPECT_EQ(Decoded<ActResidual>(act_bytes), act);

  HistogramObserver hist;
  hist.input = Unshaped("x");
  hist.target = QuantizerObserverTarget::ACTIVATIONS;
  hist.mode = QuantizationMode::PER_TENSOR;
  hist.scheme = QuantizationScheme::AFFINE;
  hist.dtype = DataType::Int8;
  hist.output = Unshaped("y");
  // Assigned last here, but output closes the record: the flag is among the five single bytes
  // between the two tensors.
  hist.reduce_range = true;
  const auto hist_bytes =
      Concat({Hex("B9 07"), TensorBytes("x"), Hex("01 00 01 01 01"), TensorBytes("y")});
  EXPECT_EQ(EncodeToBytes(hist), hist_bytes);
  EXPECT_EQ(Decoded<HistogramObserver>(hist_bytes), hist);
}

TEST(StoredForm, EveryAlternativeRoundTrips) {
  // Starts at -1 to include the empty node. The alternatives hold default values, so this covers
  // indices and record layouts; the filled nodes below can also reveal swapped members.
  for (int32_t i = -1; i < kInternalOperatorCount; ++i) {
    SCOPED_TRACE(i);
    InternalOperator node;
    node.Become(i);
    EXPECT_EQ(Decoded<InternalOperator>(EncodeToBytes(node)), node);
  }
  for (int32_t i = -1; i < kOperatorCount; ++i) {
    SCOPED_TRACE(i);
    Operator node;
    node.Become(i);
    EXPECT_EQ(Decoded<Operator>(EncodeToBytes(node)), node);
  }
  QuantizedConv2d conv{{1, 2},        {3, 4, 5, 6},   {7, 8},         9,              10,
                       Unshaped("in"), Unshaped("w"),  Unshaped("is"), Unshaped("iz"), Unshaped("ws"),
                       Unshaped("wz"), Unshaped("out")};
  const Upsampling up{Unshaped("in"), Unshaped("s"), Unshaped("z"), "bilinear", "half_pixel", Unshaped("out")};
  InternalGraph graph;
  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(up);
  // Two entries with different scales and zero points, one of them negative, show that order and
  // sign survive.
  graph.qparams["in"] = {{0.25f, 3}, {2.0f, -7}};
  graph.id_counter = 7;
  const auto bytes = EncodeToBytes(graph);
  // Size is worked out without writing anything, so it has to agree with what the writer produced.
  EXPECT_EQ(nop::Encoding<InternalGraph>::Size(graph), bytes.size());
  const auto back = Decoded<InternalGraph>(bytes);
  EXPECT_EQ(back.operators, graph.operators);
  EXPECT_EQ(back.qparams, graph.qparams);
  // The counter was set to 7 but is not part of the bytes, so the decoded graph has the default.
  EXPECT_EQ(back.id_counter, 0);
}

TEST(StoredForm, MalformedBytesGiveTheirStatus) {
  const auto tensor = TensorBytes("a");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool internal;
    const char* want;
  };
  // 0x27 = 39 and 0x22 = 34 are the first indices past the end of the internal and the external
  // node types, and FE is -2, as only -1 means empty. A member count must match exactly, neither
  // lower nor higher. Six bytes cannot be split into four-byte integers, and a float marked 88 is
  // not widened where a double marked 89 belongs.
  const Case cases[] = {
      {"internal index 39", Concat({Hex("B8 27 B9 01"), tensor}), true, "Unexpected Variant Type"},
      {"external index 34", Concat({Hex("B8 22 B9 01"), tensor}), false, "Unexpected Variant Type"},
      {"index -2", Hex("B8 FE BE"), true, "Unexpected Variant Type"},
      {"empty node without nil", Hex("B8 FF 00"), true, "Unexpected Encoding Type"},
      {"not a variant", Hex("B9 01"), true, "Unexpected Encoding Type"},
      {"conv with 7 members", Hex("B8 07 B9 07"), true, "Invalid Member Count"},
      {"conv with 9 members", Hex("B8 07 B9 09"), true, "Invalid Member Count"},
      {"dilations with 3", Hex("B8 07 B9 08 B9 03 01 01 01"), true, "Invalid Member Count"},
      {"int32 binary of 6 bytes", Hex("B8 02 B9 02 BC 06 000000000000"), true,
       "Invalid Container Length"},
      {"float pad value",
       Concat({Hex("B8 0F B9 04"), tensor, Hex("B9 04 00 00 00 00 88 00000000")}), true,
       "Unexpected Encoding Type"},
      {"bool byte 2",
       Concat({Hex("B8 12 B9 0F"), tensor, tensor, tensor, tensor, tensor, tensor, tensor, tensor,
               tensor, tensor, Hex("00 00 89 0000000000000000 02")}),
       true, "Unexpected Encoding Type"},
      {"truncated tensor", Concat({Hex("B8 00 B9 01"), Hex("B9 03 03 B9 03 BC 10 01000000")}), true,
       "Stream Error"},
      {"no bytes", {}, true, "Stream Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag picks the node type to decode as, because the two types end at different indices.
    EXPECT_EQ(c.internal ? StatusOf<InternalOperator>(c.bytes) : StatusOf<Operator>(c.bytes),
              c.want);
  }
  EXPECT_EQ(StatusOf<Graph>(Hex("B9 03 BA 00 BB 00 BB 00")), "Invalid Member Count");
  EXPECT_EQ(StatusOf<InternalModule>(Hex("B9 02 BB 00 BB 00")), "Invalid Member Count");
  // The map announces one entry, but 01 stands where the key's string marker BD should be.
  EXPECT_EQ(StatusOf<Graph>(Hex("B9 02 BA 00 BB 01 01 BA 00")), "Unexpected Encoding Type");
}

// Under AddressSanitizer an allocation of these sizes would abort the test.
TEST(StoredForm, LengthsBeyondTheDataAreRefusedWithoutAllocating) {
  // For four-byte elements 2^62 * 4 is 2^64, which wraps to 0 in 64 bits, so a length compared
  // with the remaining data only after multiplying would seem to fit. It is also a multiple of 4,
  // so the int32 blocks cannot be refused for an uneven length.
  const auto huge = Hex("83 0000000000000040");  // 2^62
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each case puts the length in front of another kind of container. The last one uses a small
  // length instead: two characters announced, one present.
  const Case cases[] = {
      {"id string", Concat({Hex("B8 00 B9 01 B9 03 00 B9 03 BC 00 00 00 BD"), huge})},
      {"dims binary", Concat({Hex("B8 00 B9 01 B9 03 00 B9 03 BC"), huge})},
      {"int8 data", Concat({Hex("B8 10 B9 02 BC"), huge})},
      {"int32 data", Concat({Hex("B8 02 B9 02 BC"), huge})},
      {"float data", Concat({Hex("B8 01 B9 02 BA"), huge, Hex("88 00000000")})},
      {"tensor list", Concat({Hex("B8 14 B9 01 BA"), huge, TensorBytes("a")})},
      {"one byte short", Hex("B8 00 B9 01 B9 03 00 B9 03 BC 00 00 00 BD 02 61")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf<InternalOperator>(c.bytes), "Stream Error");
  }
  // The containers of graphs and modules have to refuse such a count as well, whether some
  // elements follow it, as here, or none, as below.
  EXPECT_EQ(StatusOf<Graph>(Concat({Hex("B9 02 BA"), huge, Hex("B8 FF BE")})), "Stream Error");
  EXPECT_EQ(StatusOf<InternalModule>(Concat({Hex("B9 01 BB"), huge})), "Stream Error");
}

TEST(StoredForm, ReadersStopAtTheEndOfTheValue) {
  // The first entry of a key wins; bytes after the value are not looked at.
  const auto bytes =
      Hex("B9 02 BA 00 BB 02 BD 01 61 BA 01 B9 02 88 0000803F 01 BD 01 61 BA 00 "
          "DE AD BE EF");
  // The key a occurs twice, first with one parameter and then with an empty list. If the second
  // entry replaced the first, the list would be empty.
  const Graph g = Decoded<Graph>(bytes);
  ASSERT_EQ(g.qparams.size(), 1u);
  EXPECT_EQ(g.qparams.at("a"), (std::vector<QuantizationParameter>{{1.0f, 1}}));

  // Values follow one another, as in artefacts.
  int32_t target = 0;
  InternalModule mod;
  // The arguments are filled in the order of the bytes, so target takes the leading 05 and the
  // module starts right behind it.
  EXPECT_TRUE(DecodeFromBytes(Hex("05 B9 01 BB 00"), &target, &mod));
  EXPECT_EQ(target, 5);
  EXPECT_EQ(EncodeToBytes(int32_t{5}, InternalModule{}), Hex("05 B9 01 BB 00"));
}

}  // namespace
}  // namespace ruvo::ir
