// A host program: builds a small model in code, compiles it for the float
// reference interpreter and, quantized by hand, for the accelerator's integer
// arithmetic; then quantizes the float model with the quantizer on a few
// calibration inputs. Runs all three on one input and prints them side by side.
// Then compiles the quantized model for the accelerator, simulates it on two
// presets against the integer interpreter, and runs it once more with the
// simulator's dumps and traces switched on. Last, it schedules the model's
// first subgraph through the compile's own steps and writes the schedule's
// page and trace.
//
// Usage: ruvo_example [trace directory]   (default: beside the executable)

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "executor_metrics.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "hv_pass_to_ip.h"
#include "hv_simulate.h"
#include "ir/ir.h"
#include "quantizer/rvyn_quantize.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;

constexpr int kInChannels = 3, kOutChannels = 4, kSide = 4;
constexpr float kInputScale = 0.05f, kWeightScale = 0.01f, kOutputScale = 0.05f;
constexpr int kOutputZeroPoint = 0;

ir::Tensor T(const std::string& id, ir::DataType type, std::vector<int32_t> dims) {
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{type, ir::Shape{std::move(dims), rank, size}, id};
}

ir::Tensor Scalar(ir::Graph& g, const std::string& id, float value) {
  const ir::Tensor t = T(id, ir::DataType::Float32, {1});
  g.operators.emplace_back(ir::FloatVecConstant{{value}, t});
  return t;
}

ir::Tensor ZeroPoint(ir::Graph& g, const std::string& id, int32_t value) {
  const ir::Tensor t = T(id, ir::DataType::Int32, {1});
  g.operators.emplace_back(ir::Int32VecConstant{{value}, t});
  return t;
}

// Weights in integer steps of kWeightScale, so both models use the same values.
std::vector<int8_t> WeightSteps() {
  std::vector<int8_t> w(kOutChannels * kInChannels * 9);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(static_cast<int>(i * 7 % 23) - 11);
  return w;
}

template <typename Conv>
Conv Same3x3(const ir::Tensor& x, const ir::Tensor& w, const ir::Tensor& y) {
  Conv conv{};
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.outputChannels = kOutChannels;
  conv.input = x;
  conv.weights = w;
  conv.output = y;
  return conv;
}

// x -> 3x3 convolution -> ReLU, in float.
ir::Module FloatModel() {
  ir::Graph g;
  const ir::Tensor x = T("x", ir::DataType::Float32, {1, kInChannels, kSide, kSide});
  const ir::Tensor w = T("w", ir::DataType::Float32, {kOutChannels, kInChannels, 3, 3});
  const ir::Tensor y = T("y", ir::DataType::Float32, {1, kOutChannels, kSide, kSide});
  const ir::Tensor r = T("relu", ir::DataType::Float32, {1, kOutChannels, kSide, kSide});
  std::vector<float> weights;
  for (int8_t s : WeightSteps()) weights.push_back(s * kWeightScale);
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::FloatVecConstant{weights, w});
  g.operators.emplace_back(Same3x3<ir::Conv2d>(x, w, y));
  g.operators.emplace_back(ir::ReLU{y, r});
  g.operators.emplace_back(ir::OutputNode{{r}});
  ir::Module mod;
  mod.functions["example"] = g;
  return mod;
}

// The same model quantized: Int8 input, Int8 weights, the Int32 sum
// requantized to UInt8 with zero point 0, where ReLU is the clip at 0.
ir::Module QuantizedModel() {
  ir::Graph g;
  const ir::Tensor x = T("x", ir::DataType::Int8, {1, kInChannels, kSide, kSide});
  const ir::Tensor w = T("w", ir::DataType::Int8, {kOutChannels, kInChannels, 3, 3});
  const ir::Tensor acc = T("acc", ir::DataType::Int32, {1, kOutChannels, kSide, kSide});
  const ir::Tensor y = T("y", ir::DataType::UInt8, {1, kOutChannels, kSide, kSide});
  const ir::Tensor r = T("relu", ir::DataType::UInt8, {1, kOutChannels, kSide, kSide});
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::Int8VecConstant{WeightSteps(), w});
  auto conv = Same3x3<ir::QuantizedConv2d>(x, w, acc);
  conv.input_scale = Scalar(g, "x_scale", kInputScale);
  conv.input_zero_point = ZeroPoint(g, "x_zero_point", 0);
  conv.weight_scale = Scalar(g, "w_scale", kWeightScale);
  conv.weight_zero_point = ZeroPoint(g, "w_zero_point", 0);
  g.operators.emplace_back(conv);
  g.operators.emplace_back(ir::Requantize{acc, Scalar(g, "acc_scale", kInputScale * kWeightScale),
                                          ZeroPoint(g, "acc_zero_point", 0), Scalar(g, "y_scale", kOutputScale),
                                          ZeroPoint(g, "y_zero_point", kOutputZeroPoint), y});
  g.operators.emplace_back(ir::Clip{static_cast<float>(kOutputZeroPoint), 255, y, r});
  g.operators.emplace_back(ir::OutputNode{{r}});
  g.qparams["x"] = {{kInputScale, 0}};
  g.qparams["w"] = {{kWeightScale, 0}};
  g.qparams["acc"] = {{kInputScale * kWeightScale, 0}};
  g.qparams["y"] = {{kOutputScale, kOutputZeroPoint}};
  g.qparams["relu"] = {{kOutputScale, kOutputZeroPoint}};
  ir::Module mod;
  mod.functions["example"] = g;
  return mod;
}

// Runs an artefact on `input` (NHWC float) and returns the output (NHWC float).
std::vector<float> Run(const std::vector<uint8_t>& artefact, std::vector<float> input,
                       execute::ExecutorMetrics* metrics) {
  std::vector<float> output(kOutChannels * kSide * kSide);
  std::vector<void*> buffers{input.data(), output.data()};
  *metrics = execute::Execute(artefact, "example", buffers);
  return output;
}

std::vector<float> Wave(float phase) {
  std::vector<float> input(kSide * kSide * kInChannels);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(phase * static_cast<float>(i)) * 2.0f;
  return input;
}

// Float model -> "Quantizer" compile -> calibration -> quantized model.
ir::Module QuantizeWithCalibration(const std::string& config_tail) {
  const auto artefact = compile::Compile(FloatModel(), "", "target: Quantizer\n" + config_tail);
  const auto quantizer = quantizer::CreateQuantizer(artefact);
  for (float phase : {0.3f, 0.7f, 1.1f, 1.9f}) {
    std::vector<float> image = Wave(phase), output(kOutChannels * kSide * kSide);
    quantizer->RunCalibrationImage({image.data(), output.data()});
  }
  return quantizer::LoadRuvoQuantizedModule(quantizer->QuantizeTransform(), "example");
}

uintmax_t Metric(const execute::ExecutorMetrics& metrics, const std::string& name) {
  const auto found = metrics.values().find(name);
  return found == metrics.values().end() ? 0 : found->second;
}

// One preset's integer interpreter and simulator outputs of the same model.
struct SimulatedPreset {
  const char* label;
  std::string arch;
  std::vector<uint8_t> sim_artefact;
  std::vector<float> hw_out, sim_out;
  execute::ExecutorMetrics sim_metrics;

  bool Same() const { return std::memcmp(hw_out.data(), sim_out.data(), hw_out.size() * sizeof(float)) == 0; }
};

SimulatedPreset Simulate(const ir::Module& model, const char* label, const std::string& arch,
                         const std::string& sim_config, const std::string& tiles, const std::vector<float>& input) {
  SimulatedPreset run{label, arch, compile::Compile(model, arch, sim_config), {}, {}, {}};
  execute::ExecutorMetrics hw_metrics;
  run.hw_out = Run(compile::Compile(model, arch, "target: InterpreterHw\n" + tiles), input, &hw_metrics);
  run.sim_out = Run(run.sim_artefact, input, &run.sim_metrics);
  return run;
}

// Runs a "Simulator" artefact on the simulator directly, with the image dumps
// and per-lane transaction traces written to dir/sub_<subgraph>.
void SimulateWithTraces(const std::vector<uint8_t>& artefact, const std::filesystem::path& dir,
                        std::vector<float> input) {
  const execute::SimModule module = compile::ForSim(artefact);
  sim::SimRunner runner(vyn::Arch::FromString(module.arch).value(), module.functions.at("example"), {}, {},
                        module.batch_cutting_factor);
  runner.TraceBufferState(dir, "sub", true);
  std::vector<float> output(kOutChannels * kSide * kSide);
  runner.Run({input.data(), output.data()}, "example");
}

// What a traced run left in one subgraph's directory.
void PrintTraceFiles(const std::filesystem::path& subgraph_dir) {
  namespace fs = std::filesystem;
  int units = 0, lanes = 0;
  for (const auto& entry : fs::directory_iterator(subgraph_dir)) {
    if (!entry.is_directory()) continue;
    ++units;
    for (const auto& file : fs::directory_iterator(entry.path())) lanes += file.path().extension() == ".hex";
  }
  std::printf("simulator trace of subgraph 0: %s\n", subgraph_dir.c_str());
  for (const char* image : {"databuf_before", "weights", "databuf_after"}) {
    const fs::path bin = subgraph_dir / (std::string(image) + ".bin");
    std::printf("  %s.bin and .hex (%ju bytes)\n", image, static_cast<uintmax_t>(fs::file_size(bin)));
  }
  std::printf("  %d unit directories with %d lane transaction traces (ch<lane>.hex)\n", units, lanes);
}

// The schedule of the model's first subgraph, drawn as
// dir/schedule_sub_0.html with its Paraver trace beside it.
bool WriteFirstSchedulePage(const ir::Module& model, const std::string& arch, const std::string& config,
                            const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path page = dir / "schedule_sub_0";
  if (!compile::WriteSchedulePageOf(model, arch, config, 0, page.string())) return false;
  std::printf("schedule page of subgraph 0:\n");
  for (const char* suffix : {".html", ".schedule.trace.prv"}) {
    const fs::path file = page.string() + suffix;
    std::printf("  %s (%ju bytes)\n", file.c_str(), static_cast<uintmax_t>(fs::file_size(file)));
  }
  return true;
}

// Diagnostics go beside the executable, in the build folder, unless the
// command line names a directory.
std::filesystem::path TraceDirectory(int argc, char** argv) {
  if (argc > 1) return std::filesystem::absolute(argv[1]);
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "ruvo_example_traces";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arch = "arch: VYNK101S0001";
  const std::string tiles = "max_tile_height: 16\nmax_tile_width: 16\n";
  const std::vector<float> input = Wave(0.7f);

  execute::ExecutorMetrics float_metrics, hw_metrics, calibrated_metrics;
  const auto float_out = Run(compile::Compile(FloatModel(), arch, "target: Interpreter\n" + tiles), input,
                             &float_metrics);
  const auto hw_out = Run(compile::Compile(QuantizedModel(), arch, "target: InterpreterHw\n" + tiles), input,
                          &hw_metrics);
  const ir::Module calibrated = QuantizeWithCalibration(tiles);
  const auto calibrated_out =
      Run(compile::Compile(calibrated, arch, "target: InterpreterHw\n" + tiles), input, &calibrated_metrics);

  std::printf("output 'relu' [1,%d,%d,%d], NHWC\n", kOutChannels, kSide, kSide);
  std::printf("%6s %12s %20s %22s\n", "index", "Interpreter", "InterpreterHw (hand)", "InterpreterHw (quantizer)");
  float worst_hand = 0, worst_calibrated = 0;
  for (size_t i = 0; i < float_out.size(); ++i) {
    worst_hand = std::fmax(worst_hand, std::fabs(float_out[i] - hw_out[i]));
    worst_calibrated = std::fmax(worst_calibrated, std::fabs(float_out[i] - calibrated_out[i]));
    std::printf("%6zu %12.5f %20.5f %22.5f\n", i, float_out[i], hw_out[i], calibrated_out[i]);
  }
  std::printf("largest difference to float: hand-quantized %.5f, calibrated %.5f\n", worst_hand,
              worst_calibrated);
  std::printf("Interpreter metrics:               %s\n", float_metrics.AsString().c_str());
  std::printf("InterpreterHw (hand) metrics:      %s\n", hw_metrics.AsString().c_str());
  std::printf("InterpreterHw (quantizer) metrics: %s\n", calibrated_metrics.AsString().c_str());

  // The accelerator road: the quantizer's model compiled for the simulator.
  const std::string sim_config = "target: Simulator\nmode: Fast\n" + tiles;
  const SimulatedPreset presets[] = {
      Simulate(calibrated, "vyn", arch, sim_config, tiles, input),
      Simulate(calibrated, "olvet1", "arch: \"VYNT202L0002\"", sim_config, tiles, input),
  };
  std::printf("\nthe quantizer's model on the accelerator, simulated\n");
  std::printf("%6s", "index");
  for (const auto& p : presets) std::printf(" %21s %18s", ("InterpreterHw " + std::string(p.label)).c_str(),
                                            ("Simulator " + std::string(p.label)).c_str());
  std::printf("\n");
  for (size_t i = 0; i < presets[0].hw_out.size(); ++i) {
    std::printf("%6zu", i);
    for (const auto& p : presets) std::printf(" %21.5f %18.5f", p.hw_out[i], p.sim_out[i]);
    std::printf("\n");
  }
  bool all_same = true;
  for (const auto& p : presets) {
    all_same = all_same && p.Same();
    std::printf("%-6s (%s): equal to InterpreterHw byte for byte: %s; total_sim_cycles=%ju, freq_mhz=%ju, "
                "sim_time_us=%ju\n",
                p.label, p.arch.c_str(), p.Same() ? "yes" : "NO", Metric(p.sim_metrics, "total_sim_cycles"),
                Metric(p.sim_metrics, "freq_mhz"), Metric(p.sim_metrics, "sim_time_us"));
  }

  const std::filesystem::path trace_dir = TraceDirectory(argc, argv);
  SimulateWithTraces(presets[0].sim_artefact, trace_dir, input);
  PrintTraceFiles(trace_dir / "sub_0");
  const bool page_written = WriteFirstSchedulePage(calibrated, arch, sim_config, trace_dir);
  return all_same && page_written ? 0 : 1;
}
