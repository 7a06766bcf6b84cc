/*
 * Exports small modules with passExportToDot and checks the DOT text that lands on disk. The
 * fixture writes g.dot into a temporary directory and reads it back, so the tests cover the file
 * itself and not just a string in memory. Most checks look for fragments such as a node, a label
 * or an edge; two small modules are compared in full to pin down newlines and closing braces. The
 * last tests cover exports that fail and the helpers that format lists.
 */
#include "virtual/passes/pass_export_dot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::Tensor;
using ::testing::HasSubstr;
using ::testing::Not;

// Fills in rank and size from dims, since Shape stores the three side by side: {1, 3, 8, 8} gives
// rank 4 and size 192. The default is a single Int8 element, which shows up as i8(1) in tables.
Tensor Typed(const std::string& id, DataType type = DataType::Int8, std::vector<int32_t> dims = {1}) {
  const auto rank = static_cast<int32_t>(dims.size());
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  return Tensor{type, {dims, rank, size}, id};
}

class ExportDotTest : public ::testing::Test {
 protected:
  // Reads in binary mode so that newlines are compared as they were written. If no file was
  // produced the result is an empty string, which makes the fragment checks fail.
  std::string Export(const ir::InternalModule& mod) {
    passExportToDot(mod, "g", dir_.string());
    std::ifstream file(dir_ / "g.dot", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  ruvo::testing::TempDir temp_;
  // Must stay below temp_: members are initialised in declaration order, and this one calls
  // temp_.path().
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(ExportDotTest, EmptyModule) { EXPECT_EQ(Export({}), "digraph g {\n}"); }

TEST_F(ExportDotTest, InputAndOutputTables) {
  ir::InternalModule mod;
  auto& f = mod.AddFunction("f");
  const Tensor x = Typed("x", DataType::Float32, {1, 3, 8, 8});
  f.operators.emplace_back(ir::Var{x});
  f.operators.emplace_back(ir::OutputNode{{x}});
  // A node's name is the function name followed by the tensor id, so x in f becomes fx and two
  // functions can use the same id without clashing. The edge leaves the bottom of the out port and
  // enters the top of the port named after the output tensor.
  EXPECT_EQ(Export(mod),
            "digraph g {\n"
            "subgraph cluster_f{\n"
            "label = \"f\";\n"
            "color = red;\n"
            "fx [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n"
            "<TR><TD BORDER=\"0\">x</TD></TR>\n"
            "<TR><TD PORT=\"out\" BGCOLOR=\"white\" BORDER=\"1\">Output f32(1x3x8x8)</TD></TR>\n"
            "</TABLE>>];\n"
            "fGraphOutputs [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n"
            "<TR><TD PORT=\"x\" BGCOLOR=\"white\">x f32(1x3x8x8)</TD></TR>\n"
            "</TABLE>>];\n"
            "fx:out:s -> fGraphOutputs:x:n;\n"
            "}}");

  // Three pairs are enough to show the shortening: the first and the last are printed and (0.25,
  // 4) gives way to the dots. Having qparams also adds the type to the title row.
  f.qparams["x"] = {{0.5f, 3}, {0.25f, 4}, {0.125f, 5}};
  const std::string text = Export(mod);
  EXPECT_THAT(text, HasSubstr("<TR><TD BORDER=\"0\">x &lt;Float32&gt;</TD></TR>\n"));
  EXPECT_THAT(text, HasSubstr("<TR><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">(0.5, 3)<BR/>"
                              "...<BR/>(0.125, 5)</FONT><BR/>&lt;Float32&gt;</TD></TR>\n"));
}

TEST_F(ExportDotTest, SubgraphRelations) {
  ir::InternalModule mod;
  auto& a = mod.AddFunction("a");
  a.operators.emplace_back(ir::Var{Typed("x")});
  a.operators.emplace_back(ir::ReLU{Typed("x"), Typed("y")});
  a.operators.emplace_back(ir::OutputNode{{Typed("y")}});
  auto& b = mod.AddFunction("b");
  b.operators.emplace_back(ir::Var{Typed("y")});
  b.operators.emplace_back(ir::ReLU{Typed("y"), Typed("z")});
  b.operators.emplace_back(ir::OutputNode{{Typed("z")}});
  const std::string text = Export(mod);
  // Functions are linked by tensor id: a outputs y and b has an input y, which gives a -> b. No
  // function reads z, so b leads to graph_output.
  EXPECT_THAT(text, HasSubstr("  graph_output [shape=record, label=\"Graph Output\"]\n"
                              "a -> b;\n"
                              "b -> graph_output;\n"
                              "}\nsubgraph cluster_a{\n"));
  EXPECT_THAT(text, HasSubstr("}subgraph cluster_b{\n"));
  EXPECT_THAT(text, HasSubstr("ax:out:s -> ay:Input:n;\n"));

  // Leaves b without an output node, and ComputeSubgraphEdges throws instead of treating b as a
  // function with no outputs.
  b.operators.pop_back();
  EXPECT_THROW(ComputeSubgraphEdges(mod), std::runtime_error);
}

TEST_F(ExportDotTest, OperatorLabels) {
  ir::InternalModule mod;
  auto& f = mod.AddFunction("f");
  f.operators.emplace_back(ir::Var{Typed("x", DataType::Int8, {1, 32, 8, 8})});
  // Add appends a running number to the given name, so these constants become s0 and z1, the ids
  // that the tensors below refer to.
  f.Add<ir::FloatVecConstant>("s", DataType::Float32, {{3}, 1, 3},
                              std::vector<float>{0.5f, 0.25f, 0.125f});
  f.Add<ir::Int32VecConstant>("z", DataType::Int32, {{3}, 1, 3}, std::vector<int32_t>{0, 1, 2});
  const Tensor s = Typed("s0", DataType::Float32, {3});
  const Tensor z = Typed("z1", DataType::Int32, {3});
  const Tensor dw_weights = Typed("w", DataType::Int8, {32, 1, 3, 3});
  f.operators.emplace_back(ir::Int8VecConstant{{}, dw_weights});
  const Tensor x = Typed("x", DataType::Int8, {1, 32, 8, 8});
  // The padding values all differ so that their order can be checked: {1, 2, 3, 4} is printed as
  // [3,1,2,4]. Dilation {1, 1} and strides {2, 1} keep their order.
  auto qconv = [&](const std::string& id, int32_t groups, int32_t channels) {
    return ir::QuantizedConv2d{{1, 1},     {1, 2, 3, 4},
                               {2, 1},     groups,
                               channels,   x,
                               dw_weights, s,
                               z,          s,
                               z,          Typed(id, DataType::Int32, {1, channels, 4, 8})};
  };
  f.operators.emplace_back(qconv("c1", 1, 32));
  f.operators.emplace_back(qconv("c2", 32, 32));
  f.operators.emplace_back(qconv("c3", 2, 64));
  f.operators.emplace_back(ir::Clip{-0.5f, 6.5f, Typed("c1"), Typed("clip")});
  // Bounds beyond int32 saturate and NaN shows as 0 instead of an undefined cast.
  f.operators.emplace_back(ir::HardTanh{Typed("c1"), -1e30f, INFINITY, Typed("tanh")});
  f.operators.emplace_back(ir::Pad{Typed("c1"), {}, NAN, Typed("pad")});
  f.operators.emplace_back(ir::Concatenate{{Typed("c1"), Typed("c2"), Typed("c3")}, 1, Typed("cat")});
  // Operands other than the input are left as default tensors; the check on fc concerns its own
  // label.
  f.operators.emplace_back(
      ir::Fc{Typed("clip"), {}, {}, {}, {}, {}, {}, {}, {}, Typed("fc", DataType::Float32, {1, 10})});
  f.operators.emplace_back(ir::OutputNode{{Typed("fc")}});
  const std::string text = Export(mod);

  // Constants are drawn as cylinders. The doubled backslash puts a literal \n into the file, which
  // Graphviz turns into a line break inside the label.
  EXPECT_THAT(text, HasSubstr("fw [shape=cylinder, fillcolor=antiquewhite, fontsize=\"12pt\", "
                              "style=filled, label=\"w\\nInt8(32x1x3x3)\"];\n"));
  // The table has a cell for the input and one for the weights, and COLSPAN follows that count.
  // Scales and zero points get no cell.
  EXPECT_THAT(
      text,
      HasSubstr(
          "fc1 [shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n"
          "<TR><TD PORT=\"Input\" BGCOLOR=\"white\">Input i8(1x32x8x8)</TD>"
          "<TD PORT=\"Weights\" BGCOLOR=\"white\">Weights i8(32x1x3x3)</TD></TR>\n"
          "<TR><TD COLSPAN=\"2\" BORDER=\"0\">QConv, c1<FONT "
          "POINT-SIZE=\"8\"><BR/>padding=[3,1,2,4] "
          "grp=1 dil=[1,1] strides=[2,1]</FONT></TD></TR>\n"
          "<TR><TD COLSPAN=\"2\" BGCOLOR=\"white\" PORT=\"out\"> Output i32(1x32x4x8)</TD></TR>\n"
          "</TABLE>>];\n"));
  // The title depends on groups and channels: 1 group is QConv, 32 groups with 32 channels is
  // DwConv2d, and 2 groups with 64 channels is GrpConv2d with the group count.
  EXPECT_THAT(text, HasSubstr("BORDER=\"0\">DwConv2d, c2<FONT"));
  EXPECT_THAT(text, HasSubstr("BORDER=\"0\">GrpConv2d(2), c3<FONT"));
  // Bounds are shown as integers, -0.5 as 0 and 6.5 as 6. Flooring would give -1 for the lower
  // bound.
  EXPECT_THAT(text, HasSubstr("BORDER=\"0\">Clip, clip &lt;0, 6&gt;</TD>"));
  EXPECT_THAT(text, HasSubstr("BORDER=\"0\">HardTanh, tanh &lt;-2147483648, 2147483647&gt;</TD>"));
  EXPECT_THAT(text, HasSubstr("BORDER=\"0\">Pad, pad &lt;0&gt;</TD>"));
  EXPECT_THAT(text, HasSubstr("<TD PORT=\"Input_2\" BGCOLOR=\"white\">Input_2 i8(1)</TD></TR>\n"
                              "<TR><TD COLSPAN=\"3\" BORDER=\"0\">Concat, cat</TD></TR>\n"));
  // Fc is drawn as a plain record with name, dims and type, not as a table with ports.
  EXPECT_THAT(text, HasSubstr("ffc [shape=record, label=\"{Fc, fc|1x10|Float32}\"];\n"));
  // Scale and zero-point constants get no edges; the input's edge carries
  // its first and last channel.
  EXPECT_THAT(text, Not(HasSubstr("fs0")));
  // Pairs are formed by index from s0 and z1, so 0.5 goes with 0 and 0.125 with 2.
  EXPECT_THAT(
      text,
      HasSubstr("fx:out:s -> fc1:Input:n [label=<<TABLE STYLE=\"ROUNDED\" BGCOLOR=\"lightblue1\">\n"
                "<TR><TD BORDER=\"0\"><FONT POINT-SIZE=\"8\"><I>(0.5, 0)<BR/>...<BR/>(0.125, "
                "2)</I></FONT>"
                "</TD></TR>\n</TABLE>>];\n"));
  EXPECT_THAT(text, HasSubstr("fc1:out:s -> fclip:Input:n;\n"));
  EXPECT_THAT(text, HasSubstr("fc1:out:s -> fcat:Input_0:n;\n"));
}

// The same id is written in three places with different escaping rules: quoted DOT strings,
// HTML-like tables and record labels. Each place needs its own form, or a quote or angle bracket
// in an id would end the text early or change the markup.
TEST_F(ExportDotTest, CraftedIdsCannotAddAttributes) {
  ir::InternalModule mod;
  auto& f = mod.AddFunction("f");
  const std::string evil = "x\" URL=\"file:///etc/passwd";
  const Tensor x = Typed(evil);
  f.operators.emplace_back(ir::Var{x});
  f.operators.emplace_back(ir::Dequantize{x, {}, {}, Typed("a<b>&\\")});
  f.operators.emplace_back(ir::OutputNode{{Typed("a<b>&\\")}});
  const std::string text = Export(mod);
  EXPECT_THAT(text, Not(HasSubstr("URL=\"file")));
  EXPECT_THAT(text, HasSubstr("\"fx\\\" URL=\\\"file:///etc/passwd\" [shape=none"));
  EXPECT_THAT(text, HasSubstr("<TD BORDER=\"0\">x&quot; URL=&quot;file:///etc/passwd</TD>"));
  // Angle brackets mark ports inside a record label, so they get a backslash there, while the
  // quoted node name in front keeps them bare.
  EXPECT_THAT(
      text, HasSubstr("\"fa<b>&\\\\\" [shape=record, label=\"{DeQuant, a\\<b\\>&\\\\|1|Int8}\"];"));
  EXPECT_THAT(text, HasSubstr("<TD PORT=\"a&lt;b&gt;&amp;\\\\\" BGCOLOR=\"white\">"));
  // Quotes appear just where an id needs them: fGraphOutputs stays bare while the port after it is
  // quoted.
  EXPECT_THAT(text, HasSubstr("\"fa<b>&\\\\\":out:s -> fGraphOutputs:\"a<b>&\\\\\":n;\n"));
}

TEST_F(ExportDotTest, RefusalsWriteNothing) {
  ir::InternalModule mod;
  auto& f = mod.AddFunction("f");
  f.operators.emplace_back(ir::Var{Typed("x")});
  // An Int32 constant standing where Requantize expects its scale, which is what the export has to
  // refuse.
  f.operators.emplace_back(ir::Int32VecConstant{{1}, Typed("s", DataType::Int32)});
  f.operators.emplace_back(ir::Int32VecConstant{{0}, Typed("z", DataType::Int32)});
  f.operators.emplace_back(ir::Requantize{Typed("x"), Typed("s"), Typed("z"), Typed("s"), Typed("z"), Typed("y")});
  f.operators.emplace_back(ir::OutputNode{{Typed("y")}});
  try {
    passExportToDot(mod, "g", dir_.string());
    ADD_FAILURE() << "exported";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Scale is not a float constant"));
  }
  // A refused export must not leave an empty or partial file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "g.dot"));

  ::testing::internal::CaptureStdout();
  // A directory that does not exist is reported on stdout and does not throw; the module is still
  // returned, so a failed export does not stop the passes that follow.
  const auto back = passExportToDot({}, "g", (dir_ / "missing").string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error opening file: cannot save dot files");
  EXPECT_TRUE(back.functions.empty());
}

TEST(RenderQuantizationInfo, ListForm) {
  EXPECT_EQ(RenderQuantizationInfo({{0.0235294f, 128}}, "<BR/>"), "(0.0235294, 128)");
  // Two pairs still get the dots between them, although nothing was left out.
  EXPECT_EQ(RenderQuantizationInfo({{1e-05f, 0}, {2.0f, 1}}, " "), "(1e-05, 0) ... (2, 1)");
  EXPECT_EQ(PrintVec(std::vector<int>{}, ','), "[]");
}

}  // namespace
}  // namespace ruvo::compile
