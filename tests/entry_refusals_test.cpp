// Bad host input reaches the entry points as an exception with the text a
// fatal check would have logged, never as the end of the process: one
// hand-made input per kind, then the valid-road cases and the memory limit.

#include <sys/resource.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artefact/artefact_stream.h"
#include "config/ccfg_enums.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "interpreter/interpreter.h"
#include "ir/stored_graph.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "quantizer/rvyn_quantize.h"
#include "support/accelerator_models.h"
#include "support/log_capture.h"
#include "support/refusal.h"
#include "virtual/passes/pass_transform_ir.h"

namespace ruvo {
namespace {

using compile::ExecutionTarget;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;
using ir::DataType;

// The tile limits of 8 by 8 exceed every image compiled with these two configurations, which is 2
// by 2, or 4 by 4 after padding.
const char* kInterpreterHw = "target: InterpreterHw\nmax_tile_height: 8\nmax_tile_width: 8\n";
const char* kQuantizer = "target: Quantizer\nmax_tile_height: 8\nmax_tile_width: 8\n";

// The element count is the product of the dimensions, so {1, 1, 2, 2} gives 4 and {1, 0, 2, 2}
// gives 0. Nothing is checked here, which lets a case build a shape or type that an entry point
// must refuse.
ir::Tensor T(const std::string& id, std::vector<int32_t> dims, DataType type = DataType::Float32) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  // Read before dims is moved into the shape, since a moved-from vector has no dependable size.
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

// Graphs are node lists; constants get their values here.
struct GraphBuilder {
  // Nodes stand in the order they were added. A producer has to come before the nodes that read
  // it, unless a case breaks this on purpose.
  ir::InternalGraph g;

  // Arguments are built before the body runs, so constants created inside a node's braces, as in
  // the Requantize of SignedHalvingModel, land in the graph ahead of the node that reads them.
  template <typename Op>
  GraphBuilder& Add(Op node) {
    g.operators.emplace_back(std::move(node));
    return *this;
  }
  ir::Tensor Var(const ir::Tensor& t) {
    Add(ir::Var{t});
    return t;
  }
  ir::Tensor F32(const std::string& id, float v) {
    const ir::Tensor t = T(id, {1});
    Add(ir::FloatVecConstant{{v}, t});
    return t;
  }
  ir::Tensor I32(const std::string& id, int32_t v) {
    const ir::Tensor t = T(id, {1}, DataType::Int32);
    Add(ir::Int32VecConstant{{v}, t});
    return t;
  }
  // Returns a copy and leaves the output node in g, so a case can go on adding to the builder;
  // that is how a graph whose last node is not the output is made.
  ir::InternalGraph Out(const ir::Tensor& t) {
    Add(ir::OutputNode{{t}});
    return g;
  }
};

// Writes target, then mode, then module, without going through Compile. A broken graph therefore
// reaches the executor's own checks unchanged instead of being refused earlier.
Bytes Artefact(ExecutionTarget target, uint32_t mode, const ir::InternalGraph& graph) {
  ir::InternalModule mod;
  mod.AddFunction("f") = graph;
  return compile::ArtefactWriter{}.Write(target).Write(mode).Write(mod).Take();
}

Bytes Hw(const ir::InternalGraph& graph) { return Artefact(ExecutionTarget::InterpreterHw, 0, graph); }
Bytes Fp(const ir::InternalGraph& graph) { return Artefact(ExecutionTarget::Interpreter, 0, graph); }

// x (UInt8 accumulator input) -> ActRegular with the given scales and zero point.
ir::InternalGraph ActGraph(float input_scale, float output_scale, int32_t input_zero_point) {
  // Nodes end up as Var at 0, the bias at 1, the scale and zero point constants at 2 to 5,
  // ActRegular at 6 and the output at 7. A case below relies on index 6, so a node added here
  // would break it.
  GraphBuilder b;
  const ir::Tensor x = b.Var(T("x", {1, 1, 2, 2}, DataType::Int32));
  ir::ActRegular act{};
  act.input = x;
  act.bias = T("b", {1}, DataType::Int32);
  b.Add(ir::Int32VecConstant{{0}, act.bias});
  act.input_scale = b.F32("is", input_scale);
  act.input_zero_point = b.I32("iz", input_zero_point);
  act.output_scale = b.F32("os", output_scale);
  act.output_zero_point = b.I32("oz", 0);
  act.output = T("y", {1, 1, 2, 2}, DataType::UInt8);
  act.clip_min = 0;
  act.clip_max = 255;
  return b.Add(act).Out(act.output);
}

// Adds the weight, scale and zero point constants but not the convolution itself, so the caller
// must Add the returned node. The accumulator's scale is input scale times weight scale, 0.5 *
// 0.25 = 0.125, the value SignedHalvingModel gives to acc.
ir::QuantizedConv2d QConv(GraphBuilder& b, const ir::Tensor& x, int32_t groups) {
  ir::QuantizedConv2d conv{};
  conv.dilations = {1, 1};
  conv.strides = {1, 1};
  conv.groups = groups;
  conv.outputChannels = 1;
  conv.input = x;
  conv.weights = T("w", {1, 1, 1, 1}, DataType::Int8);
  b.Add(ir::Int8VecConstant{{2}, conv.weights});
  conv.input_scale = b.F32("xs", 0.5f);
  conv.input_zero_point = b.I32("xz", 0);
  conv.weight_scale = b.F32("ws", 0.25f);
  conv.weight_zero_point = b.I32("wz", 0);
  conv.output = T("acc", {1, 1, 2, 2}, DataType::Int32);
  return conv;
}

// A float model compiled for the quantizer artefact: Var x -> `node` -> Output.
ir::Module FloatModel(const ir::Operator& node, const ir::Tensor& out) {
  // The node has to read x and write out; nothing here checks that the three fit together.
  ir::Graph g;
  g.operators.emplace_back(ir::Var{T("x", {1, 1, 2, 2})});
  g.operators.push_back(node);
  g.operators.emplace_back(ir::OutputNode{{out}});
  ir::Module m;
  m.functions["f"] = g;
  return m;
}

// Builds a graph that leads Var x straight to the output, lets the pass insert observers and hands
// each histogram observer to spoil. The fields change after the pass, so the refusal has to come
// from CreateQuantizer and not from the pass.
Bytes QuantizerArtefactWith(const std::function<void(ir::QuantizerObserver&)>& spoil) {
  ir::InternalGraph g = GraphBuilder{}.Out(T("x", {1, 1, 2, 2}));
  // Out on an empty builder leaves just the output node, so the Var goes in front of it to keep
  // producer before reader.
  g.operators.insert(g.operators.begin(), ir::InternalOperator{ir::Var{T("x", {1, 1, 2, 2})}});
  ir::InternalModule mod;
  mod.AddFunction("f") = g;
  ir::InternalModule observed = quantizer::PassAddQuantizerObservers(mod);
  for (auto& node : observed.functions.at("f").operators) {
    if (auto* h = node.get<ir::HistogramObserver>()) spoil(*h);
  }
  return compile::ArtefactWriter{}
      .Write(ExecutionTarget::Quantizer)
      .Write(uint32_t{0})
      .Write(observed)
      .Take();
}

// In Cases, kRuntimeError is for bytes that cannot be decoded and kInvalidArgument for everything
// else.
enum class Kind { kInvalidArgument, kRuntimeError };

struct Case {
  const char* what;
  Kind kind;
  const char* message;  // a part of the text
  // Runs after Cases has returned, so the lambdas there capture by value or not at all; a
  // reference to x4 or q4 would dangle.
  std::function<void()> call;
};

void Create(const Bytes& artefact) { execute::CreateExecutor(artefact); }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const auto add = [&](const char* what, Kind kind, const char* message, std::function<void()> call) {
    cases.push_back({what, kind, message, std::move(call)});
  };
  const ir::Tensor x4 = T("x", {1, 1, 2, 2});
  const ir::Tensor q4 = T("x", {1, 1, 2, 2}, DataType::UInt8);

  // Bytes and headers.
  add("artefact bytes that do not decode", Kind::kRuntimeError, "Error: Deserialization: ",
      [] { Create({}); });
  add("quantizer bytes that do not decode", Kind::kRuntimeError, "Error: Deserialization: ",
      [] { quantizer::CreateQuantizer({}); });
  add("quantized module bytes that do not decode", Kind::kRuntimeError, "Error: Deserialization: ",
      [] { quantizer::LoadRuvoQuantizedModule({0xB9}, "f"); });
  add("compatibility mode outside its enum", Kind::kInvalidArgument,
      "Unhandled interpreter compatibility mode 7", [=] {
        // The graph is broken as well, since no node produces x; the expected text shows that the
        // mode is refused first.
        Create(Artefact(ExecutionTarget::InterpreterHw, 7, GraphBuilder{}.Out(x4)));
      });
  add("quantizer artefact in the olvet1 mode", Kind::kInvalidArgument,
      "Compatibility mode is not supported for fp32 graphs", [] {
        // The module is empty too, but the text is about the mode. With mode 0 the same module
        // gets as far as the function count in the next case.
        quantizer::CreateQuantizer(compile::ArtefactWriter{}
                                       .Write(ExecutionTarget::Quantizer)
                                       .Write(uint32_t{1})
                                       .Write(ir::InternalModule{})
                                       .Take());
      });
  add("quantizer module without a function", Kind::kInvalidArgument,
      "Received more than 1 functions", [] {
        // The text speaks of more than one function, yet it is also what a module with none gets.
        quantizer::CreateQuantizer(compile::ArtefactWriter{}
                                       .Write(ExecutionTarget::Quantizer)
                                       .Write(uint32_t{0})
                                       .Write(ir::InternalModule{})
                                       .Take());
      });

  // Graph shape.
  add("empty graph", Kind::kInvalidArgument, "Check failed: graph.operators.size() > 0",
      [] { Create(Fp(ir::InternalGraph{})); });
  add("last node not the output node", Kind::kInvalidArgument,
      "Check failed: graph_.operators.back().is<ir::OutputNode>()", [=] {
        GraphBuilder b;
        b.Var(x4);
        b.Out(x4);
        // Out has already added the output node, so the ReLU lands behind it. The ReLU's input is
        // produced, which leaves the order as the fault.
        Create(Fp(b.Add(ir::ReLU{x4, T("r", {1, 1, 2, 2})}).g));
      });
  add("graph output that no node produces", Kind::kInvalidArgument,
      "Check failed: it != produced.end() Output id ghost not found", [=] {
        GraphBuilder b;
        b.Var(x4);
        Create(Fp(b.Out(T("ghost", {1, 1, 2, 2}))));
      });
  add("node reading an id nobody produces", Kind::kInvalidArgument,
      "Could not find input ghost in buffers", [] {
        GraphBuilder b;
        b.Add(ir::ReLU{T("ghost", {1, 1, 2, 2}), T("r", {1, 1, 2, 2})});
        Create(Fp(b.Out(T("r", {1, 1, 2, 2}))));
      });
  // It would read zeros on the first run and the last run's values after.
  add("node reading an id only a later node produces", Kind::kInvalidArgument,
      "Node r reads c before the node that produces it", [] {
        GraphBuilder b;
        const ir::Tensor c = T("c", {1, 1, 2, 2});
        // c has a producer, but one added after its reader, which sets this refusal apart from the
        // one for an id nobody produces.
        b.Add(ir::ReLU{c, T("r", {1, 1, 2, 2})});
        b.Add(ir::FloatVecConstant{{1, -2, 3, -4}, c});
        Create(Fp(b.Out(T("r", {1, 1, 2, 2}))));
      });
  add("tensor with a zero dimension", Kind::kInvalidArgument, "Tensor x has a zero dimension", [] {
    GraphBuilder b;
    Create(Fp(b.Out(b.Var(T("x", {1, 0, 2, 2})))));
  });
  add("model input of rank 2", Kind::kInvalidArgument,
      "Model input x is not a four-dimensional NHWC tensor", [] {
        GraphBuilder b;
        Create(Fp(b.Out(b.Var(T("x", {2, 2})))));
      });
  add("operator of rank 3", Kind::kInvalidArgument,
      "Check failed: out_shape.rank == 4 (3 vs. 4) Only 4 dim output supported", [] {
        GraphBuilder b;
        // The model's output is x itself, so nobody reads the HSwish result. A node is checked
        // even when the output does not depend on it.
        const ir::Tensor x = b.Var(T("x", {1, 1, 2, 2}, DataType::Int8));
        const ir::Tensor c = T("c", {2, 2, 2}, DataType::Int8);
        b.Add(ir::Int8VecConstant{std::vector<int8_t>(8), c});
        b.Add(ir::HSwish{c, b.F32("s", 1.0f), b.I32("z", 0), b.F32("t", 1.0f), b.I32("u", 0),
                         T("h", {2, 2, 2}, DataType::Int8)});
        Create(Hw(b.Out(x)));
      });
  add("data type outside its enum", Kind::kInvalidArgument, "Tensor x has the unknown data type 9",
      [] {
        GraphBuilder b;
        // 9 has no enumerator, so a cast is needed to write it; the same goes for the mode 5 and
        // the target 3 below.
        Create(Fp(b.Out(b.Var(T("x", {1, 1, 2, 2}, static_cast<DataType>(9))))));
      });
  add("quantisation mode outside its enum", Kind::kInvalidArgument, "Unknown QuantizationMode 5",
      [] {
        quantizer::CreateQuantizer(QuantizerArtefactWith(
            [](ir::QuantizerObserver& o) { o.mode = static_cast<ir::QuantizationMode>(5); }));
      });
  add("observer target outside its enum", Kind::kInvalidArgument,
      "Unknown QuantizerObserverTarget 3", [] {
        quantizer::CreateQuantizer(QuantizerArtefactWith([](ir::QuantizerObserver& o) {
          o.target = static_cast<ir::QuantizerObserverTarget>(3);
        }));
      });

  // Records.
  add("convolution without a group", Kind::kInvalidArgument, "needs at least one group", [=] {
    GraphBuilder b;
    // The channel counts are divided by the group count in another of the convolution checks, so 0
    // must be refused before that.
    const ir::QuantizedConv2d conv = QConv(b, b.Var(q4), 0);
    Create(Hw(b.Add(conv).Out(conv.output)));
  });
  add("act-layer scale that is not positive", Kind::kInvalidArgument,
      "ActRegular output scale must be finite and positive, got 0",
      [] { Create(Hw(ActGraph(1.0f, 0.0f, 0))); });
  add("act-layer input zero point", Kind::kInvalidArgument, "Check failed: input_zero_point == 0 3",
      [] { Create(Hw(ActGraph(1.0f, 1.0f, 3))); });
  // Both scales are finite and positive, so they pass the scale check. Their ratio is 1e30 / 1e-30
  // = 1e60, near 2^199, and such an exponent is beyond the 127 that int8 can hold.
  add("fixed-point exponent out of range", Kind::kInvalidArgument,
      "Check failed: exponent <= std::numeric_limits<int8_t>::max()",
      [] { Create(Hw(ActGraph(1e30f, 1e-30f, 0))); });
  add("residual operands of different ranks", Kind::kInvalidArgument,
      "Check failed: n.input0.shape.rank == n.input1.shape.rank", [] {
        GraphBuilder b;
        ir::ActResidual act{};
        act.input0 = b.Var(T("a", {1, 1, 2, 2}, DataType::Int32));
        // Holds 4 elements like input0 but has rank 2 against 4, so comparing element counts would
        // not notice. A constant and a Cast produce it, so no producer is missing.
        act.input1 = T("r", {1, 4}, DataType::UInt8);
        b.Add(ir::Int32VecConstant{{0, 0, 0, 0}, T("r32", {1, 4}, DataType::Int32)});
        b.Add(ir::Cast{T("r32", {1, 4}, DataType::Int32), act.input1});
        act.bias0 = b.I32("b", 0);
        act.input0_scale = b.F32("s0", 1.0f);
        act.input0_zero_point = b.I32("z0", 0);
        act.input1_scale = b.F32("s1", 1.0f);
        act.input1_zero_point = b.I32("z1", 0);
        act.output_scale = b.F32("so", 1.0f);
        act.output_zero_point = b.I32("zo", 0);
        act.output = T("y", {1, 1, 2, 2}, DataType::UInt8);
        Create(Hw(b.Add(act).Out(act.output)));
      });
  add("zero point that is not a constant", Kind::kInvalidArgument,
      "tensor zc must be produced by a Int32VecConstant", [] {
        ir::InternalGraph g = ActGraph(1.0f, 1.0f, 0);
        auto& act = *g.operators[6].get<ir::ActRegular>();
        // The new zero point has a producer, but a Clip, whose result is computed and not stored
        // in the graph as a number.
        act.input_zero_point = T("zc", {1}, DataType::Int32);
        // Position 6 is where ActRegular stood, so the Clip lands just before its reader. act
        // refers into this vector and the insert may move the nodes; its last use is in the
        // argument, which is built before the insert.
        g.operators.insert(g.operators.begin() + 6,
                           ir::InternalOperator{ir::Clip{0.0f, 1.0f, T("iz", {1}, DataType::Int32),
                                                         act.input_zero_point}});
        Create(Hw(g));
      });
  add("quantize of rank 3", Kind::kInvalidArgument,
      "Unsupported combination on output shape rank and axis: 3, 0", [] {
        GraphBuilder b;
        const ir::Tensor c = T("c", {2, 2, 2});
        b.Add(ir::FloatVecConstant{std::vector<float>(8), c});
        const ir::Tensor q = T("q", {2, 2, 2}, DataType::UInt8);
        b.Add(ir::Quantize{c, b.F32("s", 1.0f), b.I32("z", 0), 0, q});
        // The constants and the Quantize were added first, so the Var is put at the front by hand.
        // The output reads x alone, so here too a node nobody reads is refused.
        b.g.operators.insert(b.g.operators.begin(), ir::InternalOperator{ir::Var{T("x", {1, 1, 1, 1})}});
        Create(Hw(b.Out(T("x", {1, 1, 1, 1}))));
      });
  add("resize with an unknown method", Kind::kInvalidArgument, "Unsupported upsampling method: cubic",
      [=] {
        GraphBuilder b;
        const ir::UpsamplingFp up{b.Var(x4), "cubic", "half_pixel", T("u", {1, 1, 4, 4})};
        Create(Fp(b.Add(up).Out(up.output)));
      });
  add("resize with an unknown coordinate mode", Kind::kInvalidArgument,
      "Unsupported coordinate transformation mode: tf_crop", [=] {
        GraphBuilder b;
        const ir::UpsamplingFp up{b.Var(x4), "nearest_neighbor", "tf_crop", T("u", {1, 1, 4, 4})};
        Create(Fp(b.Add(up).Out(up.output)));
      });
  add("histogram observer per channel", Kind::kInvalidArgument,
      "Histogram observer can only be PER_TENSOR mode", [] {
        // PER_CHANNEL is a known mode, unlike the 5 above: the refusal comes from the kind of
        // observer and not from the enum check.
        quantizer::CreateQuantizer(QuantizerArtefactWith(
            [](ir::QuantizerObserver& o) { o.mode = ir::QuantizationMode::PER_CHANNEL; }));
      });
  add("observer of an integer tensor", Kind::kInvalidArgument, "Only float32 observers are allowed",
      [] {
        // Only the type recorded in the observer changes; the Var that feeds it stays Float32.
        quantizer::CreateQuantizer(
            QuantizerArtefactWith([](ir::QuantizerObserver& o) { o.input.type = DataType::Int32; }));
      });

  // Geometries oneDNN cannot take, named instead of a raw dnnl::error.
  add("float convolution whose output does not follow", Kind::kInvalidArgument,
      "convolution y: output height and width do not follow", [=] {
        GraphBuilder b;
        const ir::Tensor w = T("w", {1, 1, 3, 3});
        b.Add(ir::FloatVecConstant{std::vector<float>(9), w});
        // A kernel of 3 without padding has 2 - 3 + 1 = 0 positions on a side of 2, yet the node
        // claims an output of 2 by 2.
        const ir::Conv2d conv{{1, 1}, {}, {1, 1}, 1, 1, b.Var(x4), w, T("y", {1, 1, 2, 2})};
        Create(Fp(b.Add(conv).Out(conv.output)));
      });
  add("float max pooling whose output does not follow", Kind::kInvalidArgument,
      "pooling p: output height and width do not follow", [=] {
        GraphBuilder b;
        // A window of 2 at stride 1 without padding gives 2 - 2 + 1 = 1 position per side, not the
        // 2 that p claims.
        const ir::MaxPool2d pool{b.Var(x4), 2, 2, {1, 1}, {}, T("p", {1, 1, 2, 2})};
        Create(Fp(b.Add(pool).Out(pool.output)));
      });

  // Compile: a scale nobody produces, the road's own refusals.
  add("compile of a scale that no node produces", Kind::kInvalidArgument,
      "Input tensor producer of ghost does not exist in the graph", [] {
        ir::Graph g;
        g.operators.emplace_back(ir::Var{T("x", {1, 1, 2, 2}, DataType::UInt8)});
        // The zero point zp does have a producer, though a later one; the scale ghost has none.
        g.operators.emplace_back(ir::Dequantize{T("x", {1, 1, 2, 2}, DataType::UInt8),
                                                T("ghost", {1}), T("zp", {1}, DataType::Int32),
                                                T("d", {1, 1, 2, 2})});
        g.operators.emplace_back(ir::Int32VecConstant{{0}, T("zp", {1}, DataType::Int32)});
        g.operators.emplace_back(ir::OutputNode{{T("d", {1, 1, 2, 2})}});
        ir::Module m;
        m.functions["f"] = g;
        compile::Compile(m, "arch: VYNK101S0001", kInterpreterHw);
      });
  add("compile of a module with two functions", Kind::kInvalidArgument,
      "Check failed: mod.functions.size() == 1", [] {
        ir::Module m = FloatModel(ir::Operator{ir::ReLU{T("x", {1, 1, 2, 2}), T("r", {1, 1, 2, 2})}}, T("r", {1, 1, 2, 2}));
        // g is a full copy of f, so neither function is at fault by itself and their number is
        // what is refused.
        m.functions["g"] = m.functions.at("f");
        compile::GetQuantizationInfo(m);
      });

  // Execute.
  add("null executor", Kind::kInvalidArgument, "Check failed: 'executor' Must be non NULL", [] {
    std::vector<void*> buffers;
    execute::Execute(nullptr, "f", buffers);
  });
  add("null buffer", Kind::kInvalidArgument, "null pointer as buffer 0", [=] {
    GraphBuilder b;
    // The graph is valid and the executor gets built, so the refusal belongs to Execute. Buffers
    // are given inputs first and outputs after them, which makes buffer 0 the input x.
    const auto executor = execute::CreateExecutor(Fp(b.Out(b.Var(x4))));
    std::vector<float> out(4);
    std::vector<void*> buffers{nullptr, out.data()};
    execute::Execute(executor.get(), "f", buffers);
  });
  return cases;
}

TEST(EntryRefusals, EveryKindOfBadInputIsAnException) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    // The exception type is a template argument, so the kind has to choose between two calls.
    // invalid_argument derives from logic_error and not from runtime_error, so neither type can
    // pass for the other.
    const std::string message = c.kind == Kind::kInvalidArgument
                                    ? testing::RefusalOf<std::invalid_argument>(c.call)
                                    : testing::RefusalOf<std::runtime_error>(c.call);
    EXPECT_THAT(message, HasSubstr(c.message));
  }
}

// Valid use of the library's own road.

// x (Int8, scale 0.5) -> 1x1 convolution by 2 (scale 0.25) -> Requantize to
// Int8 at scale 0.5: y = x / 2, dequantized with the output's scale.
ir::Module SignedHalvingModel() {
  // Worked for an input of 1.0: at scale 0.5 it is stored as 2, times the weight 2 it is 4, and at
  // scale 0.125 that means 0.5. Requantize scales by 0.125 / 0.5 = 1/4 and gives 1, which at scale
  // 0.5 reads 0.5. Every step is exact, so the test can compare floats for equality.
  GraphBuilder b;
  const ir::Tensor x = b.Var(T("x", {1, 1, 2, 2}, DataType::Int8));
  const ir::QuantizedConv2d conv = QConv(b, x, 1);
  b.Add(conv);
  const ir::Tensor y = T("y", {1, 1, 2, 2}, DataType::Int8);
  b.Add(ir::Requantize{conv.output, b.F32("as", 0.125f), b.I32("az", 0), b.F32("ys", 0.5f),
                       b.I32("yz", 0), y});
  ir::InternalModule internal;
  internal.AddFunction("f") = b.Out(y);
  ir::Module m = compile::passTransformToExternalIr(internal);
  // Keyed by tensor id, each with a scale and a zero point. They repeat the constants of the
  // graph, so a scale changed in QConv or above has to be changed here too.
  m.functions.at("f").qparams = {{"x", {{0.5f, 0}}}, {"acc", {{0.125f, 0}}}, {"y", {{0.5f, 0}}}};
  return m;
}

TEST(EntryRefusals, SignedOutputRunsEndToEnd) {
  for (const char* arch : {"arch: VYNK101S0001", "arch: \"VYNT202L0002\""}) {
    SCOPED_TRACE(arch);
    const Bytes artefact = compile::Compile(SignedHalvingModel(), arch, kInterpreterHw);
    // 99 lies outside what Int8 at scale 0.5 can express, at most 63.5, so an output that was
    // never written shows up. The negative inputs fail if a byte is read as unsigned.
    std::vector<float> in{1.0f, -2.0f, 3.0f, -4.0f}, out(4, 99.0f);
    std::vector<void*> buffers{in.data(), out.data()};
    execute::Execute(artefact, "f", buffers);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -1.0f, 1.5f, -2.0f}));
  }
}

TEST(EntryRefusals, Olvet1PresetRefusesTransposedConvolutionAtCompile) {
  ir::Module m = SignedHalvingModel();
  auto& ops = m.functions.at("f").operators;
  for (auto& node : ops) {
    if (const auto* conv = node.get<ir::QuantizedConv2d>()) {
      // conv points into node, so the new operator is built completely before the assignment
      // replaces node, and conv must not be used after it. With a 1 by 1 kernel and stride 1 the
      // shapes stay right for the transposed form.
      node = ir::Operator{ir::QuantizedTransConv2d{conv->dilations, conv->padding, conv->strides,
                                                   conv->groups, conv->outputChannels, conv->input,
                                                   conv->weights, conv->input_scale,
                                                   conv->input_zero_point, conv->weight_scale,
                                                   conv->weight_zero_point, conv->output}};
    }
  }
  // The first preset accepts the changed model, which shows that the refusal below depends on the
  // preset and not on the model.
  EXPECT_NO_THROW(compile::Compile(m, "arch: VYNK101S0001", kInterpreterHw));
  EXPECT_EQ(testing::RefusalOf<std::invalid_argument>(
                [&] { compile::Compile(m, "arch: \"VYNT202L0002\"", kInterpreterHw); }),
            "QuantizedTransConv2d acc cannot run on the olvet1 preset VYNT202L0002");
}

// The host's movers carry a model's inputs and outputs on the accelerator
// targets as unsigned bytes: a signed one is refused at compile instead of
// losing its negative values.
TEST(EntryRefusals, AcceleratorTargetsRefuseSignedModelInputsAndOutputs) {
  // Both ends of this model are Int8. The input is reported first, so the text about the output
  // appears only once the input has been changed.
  ir::Module m = SignedHalvingModel();
  const std::string tiles = "max_tile_height: 8\nmax_tile_width: 8\n";
  for (const char* target : {"Simulator", "IP", "VerilatorSimulator"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] {
                compile::Compile(m, "arch: VYNK101S0001", std::string("target: ") + target + "\n" + tiles);
              }),
              "Model input x is Int8: the accelerator targets take model inputs and outputs as unsigned bytes");
  }
  for (auto& node : m.functions.at("f").operators) {
    // The type of x is stored in the Var and again in the convolution that reads it, so both
    // copies change together. y stays Int8 and becomes the next thing to refuse.
    if (auto* var = node.get<ir::Var>()) var->output.type = DataType::UInt8;
    if (auto* conv = node.get<ir::QuantizedConv2d>()) conv->input.type = DataType::UInt8;
  }
  EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] {
              compile::Compile(m, "arch: VYNK101S0001", "target: Simulator\n" + tiles);
            }),
            "Model output y is Int8: the accelerator targets take model inputs and outputs as unsigned bytes");
}

TEST(EntryRefusals, QuantizerCompileRefusesWhatItCannotQuantize) {
  const ir::Tensor x = T("x", {1, 1, 2, 2});
  // The written tensor is listed beside its node because FloatModel needs it for the output. The
  // Pad adds 1 on each side, hence 1 + 2 + 1 = 4 in the shape of p.
  const struct {
    ir::Operator node;
    ir::Tensor out;
    const char* message;
  } kCases[] = {
      {ir::Operator{ir::Clip{0.0f, 6.0f, x, T("c", {1, 1, 2, 2})}}, T("c", {1, 1, 2, 2}),
       "Unsupported node: Clip (node c)"},
      {ir::Operator{ir::Pad{x, {1, 1, 1, 1}, 0.0, T("p", {1, 1, 4, 4})}}, T("p", {1, 1, 4, 4}),
       "Unsupported node: Pad (node p)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>(
                  [&] { compile::Compile(FloatModel(c.node, c.out), "", kQuantizer); }),
              c.message);
  }
}

// A float model reaches the accelerator's passes only quantized: the refusal
// names its first float node and the road to a quantized model.
TEST(EntryRefusals, AcceleratorTargetsRefuseAFloatModelNamingItsFirstFloatNode) {
  const ir::Tensor x = T("x", {1, 1, 2, 2}), y = T("y", {1, 1, 2, 2}), r = T("r", {1, 1, 2, 2}),
                   w = T("w", {1, 1, 1, 1});
  ir::Module m;
  auto& nodes = m.functions["f"].operators;
  nodes.emplace_back(ir::Var{x});
  // Float as well and ahead of the convolution, but the expected text names y: a constant does not
  // count as a node that computes.
  nodes.emplace_back(ir::FloatVecConstant{{0.5f}, w});
  nodes.emplace_back(ir::Conv2d{{1, 1}, {}, {1, 1}, 1, 1, x, w, y});
  nodes.emplace_back(ir::ReLU{y, r});
  nodes.emplace_back(ir::OutputNode{{r}});
  const std::string expected =
      "Conv2d node y computes in float: the accelerator targets need a quantized model. Quantize it first: compile "
      "it for \"Quantizer\", run RunCalibrationImage on calibration inputs, then QuantizeTransform and "
      "LoadRuvoQuantizedModule";
  const std::string tiles = "max_tile_height: 8\nmax_tile_width: 8\n";
  for (const char* target : {"Simulator", "IP", "VerilatorSimulator"}) {
    SCOPED_TRACE(target);
    const std::string config = std::string("target: ") + target + "\n" + tiles;
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] { compile::Compile(m, "arch: VYNK101S0001", config); }),
              expected);
    // The lower entry point has to refuse with the same text as Compile.
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>(
                  [&] { compile::CompileToLow(m, "arch: VYNK101S0001", config); }),
              expected);
  }
}

// The lookup keeps its text; the log says what the host asked for and what
// the artefact offers.
TEST(EntryRefusals, SimulatorArtefactAskedForAnotherFunctionLogsTheFunctionsItHolds) {
  const Bytes artefact = compile::Compile(compile::testing::ConvReluChain(1, 16, 8, "net"), "arch: VYNK101S0001",
                                          "target: Simulator\nmax_tile_height: 8\nmax_tile_width: 8\n");
  std::vector<uint8_t> in(16 * 8 * 8), out(16 * 8 * 8);
  std::vector<void*> buffers{in.data(), out.data()};
  // Starts after Compile, so lines logged while compiling do not count.
  const testing::LogCapture errors(google::GLOG_ERROR);
  // map::at is the text libstdc++ puts into the exception of std::map::at, so it comes from the
  // standard library and not from a check in ruvo.
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { execute::Execute(artefact, "main", buffers); }), "map::at");
  EXPECT_THAT(errors.lines(), ::testing::ElementsAre("Execute: the artefact holds no function \"main\"; it holds \"net\""));
}

// Without calibration every observer gives scale 1 and zero point 0; the
// transform still runs, and the log names the observers that saw nothing.
TEST(EntryRefusals, QuantizeTransformWithoutCalibrationWarnsNamingTheObservers) {
  const ir::Tensor x = T("x", {1, 1, 2, 2}), r = T("r", {1, 1, 2, 2});
  const auto quantizer = quantizer::CreateQuantizer(
      compile::Compile(FloatModel(ir::Operator{ir::ReLU{x, r}}, r), "", kQuantizer));
  {
    // The inner scope ends this capture before the second one is made, so each sees the lines of
    // its own transform only.
    const testing::LogCapture warnings(google::GLOG_WARNING);
    quantizer->QuantizeTransform();
    EXPECT_THAT(warnings.lines(),
                ::testing::ElementsAre(
                    "QuantizeTransform without calibration data for the observers of r, x: they give scale 1 and "
                    "zero point 0; run RunCalibrationImage on representative inputs first"));
  }
  std::vector<float> in{1.0f, -2.0f, 3.0f, -4.0f}, out(4);
  // One image is enough to feed both observers. The same quantizer is used again, so calibrating
  // after an uncalibrated transform has to work.
  quantizer->RunCalibrationImage({in.data(), out.data()});
  const testing::LogCapture warnings(google::GLOG_WARNING);
  quantizer->QuantizeTransform();
  EXPECT_THAT(warnings.lines(), ::testing::IsEmpty());
}

// Peak resident memory of the process in KiB.
long PeakKiB() {
  // On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so the difference of
  // two readings shows a new peak only, not memory taken and freed below an earlier one.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(EntryRefusals, SmallArtefactDeclaringFourGiBIsRefusedBeforeAllocating) {
  GraphBuilder b;
  // 32768 * 32768 is 2^30 elements, which still fits the int32 count in T; at 4 bytes each that
  // makes the 4294967296 of the text, twice the limit.
  const Bytes artefact = Fp(b.Out(b.Var(T("x", {1, 1, 32768, 32768}))));
  // A Var carries its name, type and shape but no values, so a few bytes can declare any size.
  EXPECT_LT(artefact.size(), 100u);
  const long before = PeakKiB();
  EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] { Create(artefact); }),
            "The graph declares 4294967296 bytes of tensors, more than the interpreter's limit of "
            "2147483648");
  // 64 * 1024 KiB is 64 MiB: room for the refusal's own work, yet far below the 4 GiB declared.
  EXPECT_LT(PeakKiB() - before, 64 * 1024);
}

}  // namespace
}  // namespace ruvo
