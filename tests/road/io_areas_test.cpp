// Model inputs and outputs reach the caller's buffers whole on the
// simulator road: inputs read by several subgraphs, outputs read again,
// pass-through outputs, batches in one run and batches cut into chunks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::ExpectSameAsInterpreter;
using ruvo::testing::FloatModel;
using ruvo::testing::kK101;
using ruvo::testing::kOlvet1;
using ruvo::testing::Quantize;

// The input feeds the first convolution and, through a residual add, the
// last one: a later subgraph reads it again.
ir::Module InputReadTwice(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 12, 12});
  const ir::Tensor y = m.Conv(m.Conv(m.Conv(x, 16, 3), 16, 3), 16, 3);
  return Quantize(m.Finish({m.Add(y, x)}));
}

// The first output feeds the second one's convolutions.
ir::Module OutputReadAgain(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 12, 12});
  const ir::Tensor y = m.Conv(m.Conv(x, 16, 3), 16, 3);
  return Quantize(m.Finish({y, m.Conv(m.Conv(y, 16, 3), 16, 3)}));
}

// The first output feeds two later layers, each an output of its own.
ir::Module OutputReadByTwo(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 12, 12});
  const ir::Tensor y = m.Conv(m.Conv(x, 16, 3), 16, 3);
  return Quantize(m.Finish({y, m.Conv(m.Conv(y, 16, 3), 16, 3), m.MaxPool(y, 2, 2, 0)}));
}

// The input is also an output, beside a computed one.
ir::Module PassThrough(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 12, 12});
  return Quantize(m.Finish({m.Conv(x, 16, 3), x}));
}

// Only a copy of the input.
ir::Module OnlyPassThrough(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 6, 6});
  return Quantize(m.Finish({x}));
}

struct IoAreasCase {
  const char* name;
  ir::Module (*build)(int32_t batch);
  int32_t batch;
  const char* options;
};

const IoAreasCase kIoAreasCases[] = {
    {"input read twice, batch 2 cut in 2", InputReadTwice, 2, "batch_cutting_factor: 2\n"},
    {"output read again, batch 2 cut in 2", OutputReadAgain, 2, "batch_cutting_factor: 2\n"},
    {"output read again, legacy cutting, batch 2 cut in 2", OutputReadAgain, 2,
     "batch_cutting_factor: 2\nuse_legacy_sg_cutting: true\n"},
    {"output read by two layers, batch 2 cut in 2", OutputReadByTwo, 2, "batch_cutting_factor: 2\n"},
    {"output read again, legacy cutting, batch 2", OutputReadAgain, 2, "use_legacy_sg_cutting: true\n"},
    {"output read by two layers, batch 3", OutputReadByTwo, 3, ""},
    {"pass-through beside a conv", PassThrough, 1, ""},
    {"pass-through beside a conv, batch 2 cut in 2", PassThrough, 2, "batch_cutting_factor: 2\n"},
};

TEST(IoAreas, SimulatorMatchesInterpreter) {
  for (const auto& c : kIoAreasCases) {
    const ir::Module model = c.build(c.batch);
    for (const std::string& arch : {kK101, kOlvet1}) {
      SCOPED_TRACE(std::string(c.name) + " on " + arch);
      EXPECT_NO_THROW(ExpectSameAsInterpreter(model, arch, c.options));
    }
  }
}

// What only empty subgraphs read has no area to carry its quantisation to
// the executors, which would hand the caller's floats back unquantized.
TEST(IoAreas, AQuantizedInputOnlyPassedThroughIsRefused) {
  const ir::Module model = OnlyPassThrough(1);
  for (const std::string& arch : {kK101, kOlvet1}) {
    SCOPED_TRACE(arch);
    try {
      Compile(model, arch, "target: Simulator\nmode: Fast\n" + ruvo::testing::kTiles);
      ADD_FAILURE() << "compiled";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "Quantized model input x0 is returned as a model output but no layer reads it: the accelerator "
                   "targets return a quantized input only beside a layer that reads it");
    }
  }
}

// A run tells the inputs from the outputs by their count: a graph without a
// model input could never run, so no target takes it.
TEST(IoAreas, AGraphWithoutInputIsRefused) {
  ir::Graph g;
  const ir::Tensor c{ir::DataType::Float32, {{1, 16, 2, 2}, 4, 64}, "c"};
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(64, 0.5f), c});
  g.operators.emplace_back(ir::OutputNode{{c}});
  ir::Module model;
  model.functions["net"] = g;
  for (const char* target : {"Interpreter", "InterpreterHw", "Simulator", "Quantizer"}) {
    SCOPED_TRACE(target);
    try {
      Compile(model, kK101, std::string("target: ") + target + "\n" + ruvo::testing::kTiles);
      ADD_FAILURE() << "compiled";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Check failed: num_inputs > 0 Graph 'net' has no model input");
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
