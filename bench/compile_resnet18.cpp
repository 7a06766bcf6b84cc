// Seconds to compile a quantized ResNet-18-class model (1x3x224x224 through
// the stem, the max pooling and the four stages of basic blocks, without the
// classifier) for "Simulator" in "Fast" mode with eight compiler workers,
// split by the compile's own log lines into the rewrite passes with the
// cutting, the scheduling tasks (scheduling, allocation, lowering and
// synchronisation of every subgraph) and the packing into the artefact.
// Environment: ARCH (the architecture text, "arch: VYNK101S0001"), STEM (the
// stem kernel side, 7), LAST (the channels of the last stage kept, 512),
// MORE (configuration lines appended), SIDE (the input side, 224), WORKERS
// (the compiler workers, 8) and CHECK (when set, the model also runs on
// "Simulator" and "InterpreterHw" and the output bytes are compared). The
// artefact's FNV-1a hash shows whether a change kept its bytes.

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv_compile.h"
#include "hv_execute.h"
#include "residual_blocks.h"

namespace {

using namespace ruvo;
using Clock = std::chrono::steady_clock;

using bench::Make;

// The host's form of the model: convolutions requantized per channel to
// UInt8 and clipped at the zero point (ReLU), residual adds, one max pooling.
class ResNet18 {
 public:
  // Builds the whole graph once. Each helper appends its constants and operators to g_ and returns
  // the result tensor, so the calls below must stay in data-flow order.
  ResNet18() {
    ir::Tensor x = Make("x", {1, 3, kSide, kSide}, ir::DataType::UInt8);
    g_.operators.emplace_back(ir::Var{x});
    g_.qparams["x"] = {{kScale, kZp}};
    // With the default sizes the stem gives (224 + 6 - 7) / 2 + 1 = 112 rows and the pooling (112
    // + 2 - 3) / 2 + 1 = 56.
    x = Conv(x, 64, kStem, 2, kStem / 2, true);
    x = MaxPool(x);
    int32_t channels = 64;
    for (const int32_t stage : {64, 128, 256, 512}) {
      // Stages are cut by channel count: 128 keeps the stages of 64 and 128 channels, and a value
      // below 64 leaves just the stem and the pooling.
      if (stage > kLastStage) break;
      for (int block = 0; block < 2; ++block) {
        // The first block of each stage after the 64-channel one halves the map, so the sides run
        // 56, 28, 14, 7 by default.
        const int32_t stride = block == 0 && stage != 64 ? 2 : 1;
        // The shortcut needs a 1x1 convolution only where the channel count changes. Its side
        // matches the main path: from 56, (56 - 1) / 2 + 1 and (56 + 2 - 3) / 2 + 1 both give 28.
        const ir::Tensor shortcut = stage != channels ? Conv(x, stage, 1, stride, 0, false) : x;
        const ir::Tensor a = Conv(x, stage, 3, stride, 1, true);
        // The second convolution stays unclipped, because Residual clips after the sum; clipping
        // here would lose the negative part of the branch.
        x = Residual(Conv(a, stage, 3, 1, 1, false), shortcut);
        channels = stage;
      }
    }
    // The output node has to be the last operator, since OutputSize reads it from the back of the
    // list.
    g_.operators.emplace_back(ir::OutputNode{{x}});
  }

  ir::Module Module() const {
    ir::Module m;
    m.functions["resnet18"] = g_;
    return m;
  }

  // The first output's element count.
  int64_t OutputSize() const { return g_.operators.back().get<ir::OutputNode>()->outputs.at(0).shape.size; }

 // These three sides and limits are read while the constructor runs, so they must be set before a
 // ResNet18 is made; a later change does not reach a graph already built.
 static inline int32_t kStem = 7;
  static inline int32_t kLastStage = 512;
  static inline int32_t kSide = 224;

 private:
  // One scale and zero point serve every UInt8 tensor: a stored q means 0.05 * (q - 3). Both
  // operands of a residual add therefore have the same scale.
  static constexpr float kScale = 0.05f;
  static constexpr int32_t kZp = 3;

  // All kinds draw on one counter, so a number is never used twice within a graph and the names
  // depend only on the order of the calls.
  std::string Id(const char* kind) { return kind + std::to_string(next_++); }

  ir::Tensor Floats(std::vector<float> v) {
    // The length is taken before the vector is moved into the constant, as it cannot be relied on
    // afterwards.
    const auto n = static_cast<int32_t>(v.size());
    const ir::Tensor t = Make(Id("f"), {n}, ir::DataType::Float32);
    g_.operators.emplace_back(ir::FloatVecConstant{std::move(v), t});
    return t;
  }
  ir::Tensor Ints(std::vector<int32_t> v) {
    const auto n = static_cast<int32_t>(v.size());
    const ir::Tensor t = Make(Id("i"), {n}, ir::DataType::Int32);
    g_.operators.emplace_back(ir::Int32VecConstant{std::move(v), t});
    return t;
  }
  void Quant(const ir::Tensor& t) { g_.qparams[t.id] = {{kScale, kZp}}; }

  ir::Tensor Conv(const ir::Tensor& in, int32_t cout, int32_t k, int32_t stride, int32_t pad, bool relu) {
    const auto& s = in.shape.shape;
    // Only the height is used and the result is taken as square, so the input map must be square
    // too.
    const int32_t cin = s[1], h = (s[2] + 2 * pad - k) / stride + 1;
    const std::string id = Id("conv");
    std::vector<int8_t> w(static_cast<size_t>(cout) * cin * k * k);
    // Repeatable weights: the counter shifts the sequence from one convolution to the next. With a
    // 64-bit size_t the product is not cut to 32 bits, so i + next_ = 2 gives 5308871522 >> 28 =
    // 19 and the weight 11; the last cast keeps the low eight bits.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(static_cast<int>(((i + next_) * 2654435761u) >> 28) - 8);
    const ir::Tensor weights = Make(id + "_w", {cout, cin, k, k}, ir::DataType::Int8);
    g_.operators.emplace_back(ir::Int8VecConstant{w, weights});
    ir::QuantizedConv2d conv{};
    conv.dilations = {1, 1};
    conv.padding = {pad, pad, pad, pad};
    conv.strides = {stride, stride};
    conv.groups = 1;
    conv.outputChannels = cout;
    conv.input = in;
    conv.weights = weights;
    conv.input_scale = Floats({kScale});
    conv.input_zero_point = Ints({kZp});
    std::vector<float> weight_scales(static_cast<size_t>(cout));
    // The scales cycle through five values, 0.002 to 0.010, so neighbouring channels need
    // different requantization; channel 5 starts again at 0.002.
    for (int32_t c = 0; c < cout; ++c) weight_scales[c] = 0.002f * static_cast<float>(1 + c % 5);
    conv.weight_scale = Floats(weight_scales);
    conv.weight_zero_point = Ints({0});
    conv.output = Make(id, {1, cout, h, h}, ir::DataType::Int32);
    g_.operators.emplace_back(conv);
    std::vector<float> acc_scales(weight_scales);
    // An accumulator's scale is the input scale times the weight scale, 0.05 * 0.002 = 0.0001 for
    // channel 0.
    for (float& v : acc_scales) v *= kScale;
    const ir::Tensor rq = Make(Id("rq"), {1, cout, h, h}, ir::DataType::UInt8);
    // The argument is evaluated before emplace_back runs, so the four constants enter the list
    // ahead of the operator that uses them. The braces also fix their order from left to right,
    // which keeps the names stable.
    g_.operators.emplace_back(ir::Requantize{conv.output, Floats(acc_scales), Ints({0}), Floats({kScale}),
                                             Ints({kZp}), rq});
    Quant(rq);
    if (!relu) return rq;
    const ir::Tensor y = Make(Id("relu"), rq.shape.shape, ir::DataType::UInt8);
    // Clipping at the zero point is ReLU in stored values: q = 1 means -0.1 and becomes 3, which
    // means 0.
    g_.operators.emplace_back(ir::Clip{kZp, 255.0f, rq, y});
    Quant(y);
    return y;
  }

  // Both inputs must have the same shape, because the sum takes its dimensions from a alone.
  ir::Tensor Residual(const ir::Tensor& a, const ir::Tensor& b) {
    const ir::Tensor sum = Make(Id("add"), a.shape.shape, ir::DataType::UInt8);
    g_.operators.emplace_back(ir::QuantizedAdd{a, b, Floats({kScale}), Ints({kZp}), Floats({kScale}), Ints({kZp}),
                                               Floats({kScale}), Ints({kZp}), sum});
    Quant(sum);
    const ir::Tensor y = Make(Id("relu"), sum.shape.shape, ir::DataType::UInt8);
    g_.operators.emplace_back(ir::Clip{kZp, 255.0f, sum, y});
    Quant(y);
    return y;
  }

  ir::Tensor MaxPool(const ir::Tensor& in) {
    const auto& s = in.shape.shape;
    const int32_t h = (s[2] + 2 - 3) / 2 + 1;
    const ir::Tensor out = Make(Id("pool"), {1, s[1], h, h}, ir::DataType::UInt8);
    g_.operators.emplace_back(ir::MaxPool2d{in, 3, 3, {2, 2}, {1, 1, 1, 1}, out});
    Quant(out);
    return out;
  }

  ir::Graph g_;
  int next_ = 0;
};

// The time of the first log line of the compile that contains each marker.
class StageClock : public google::LogSink {
 public:
  // seen_ is sized from markers_ and not from the parameter, which has been moved from by then.
  // This needs markers_ to be declared before seen_.
  explicit StageClock(std::vector<std::string> markers)
      : markers_(std::move(markers)), seen_(markers_.size()) {}

  // The logging library calls this on the thread that logs, which may be a compiler worker, so the
  // mutex guards seen_. The message is bounded by its length, not by a terminator.
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            size_t length) override {
    const std::string text(message, length);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < markers_.size(); ++i) {
      // Only the first match counts, so a marker that is logged again leaves its time alone; one
      // message may satisfy several markers.
      if (!seen_[i] && text.find(markers_[i]) != std::string::npos) seen_[i] = Clock::now();
    }
  }

  // Dereferences the optional without a test, so SawAll must have returned true first.
  Clock::time_point At(size_t i) const { return *seen_.at(i); }
  bool SawAll() const {
    return std::all_of(seen_.begin(), seen_.end(), [](const auto& t) { return t.has_value(); });
  }

 private:
  std::vector<std::string> markers_;
  std::vector<std::optional<Clock::time_point>> seen_;
  std::mutex mutex_;
};

// The exclusive or comes before the multiplication, which wraps modulo 2^64; an empty artefact
// hashes to the starting value.
uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The model's output for one input on the artefact's target.
std::vector<float> Run(const std::vector<uint8_t>& artefact, const std::vector<float>& input, int64_t size) {
  std::vector<float> in = input;
  // An element that a run does not write keeps this fill value, and so shows up as a difference
  // when the other target does write it.
  std::vector<float> out(static_cast<size_t>(size), -1234.5f);
  std::vector<void*> buffers{in.data(), out.data()};
  execute::Execute(artefact, "resnet18", buffers);
  return out;
}

void CompareWithInterpreter(const ResNet18& net, const std::string& arch, const std::string& config,
                            const std::vector<uint8_t>& sim) {
  // Swaps the target by dropping everything up to the first newline, so the configuration must
  // have its target, and nothing else, on the first line.
  const std::string hw_config = std::string("target: InterpreterHw\n") + config.substr(config.find('\n') + 1);
  const std::vector<uint8_t> hw = compile::Compile(net.Module(), arch, hw_config);
  const int64_t side = ResNet18::kSide;
  std::vector<float> input(static_cast<size_t>(3 * side * side));
  // The remainder r runs over 0 to 250 and the value is 0.05 * (r - 3), which the input's scale
  // and zero point map back to r. Inputs thus range from -0.15 to 12.35.
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.05f * static_cast<float>(static_cast<int>((i * 37) % 251) - 3);
  const auto start = Clock::now();
  const std::vector<float> got = Run(sim, input, net.OutputSize());
  const auto mid = Clock::now();
  const std::vector<float> want = Run(hw, input, net.OutputSize());
  size_t differ = 0;
  // Bytes are compared, not values, so 0.0 and -0.0 count as different and equal NaN patterns as
  // the same.
  for (size_t i = 0; i < got.size(); ++i) differ += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
  std::printf("  Simulator (%.1f s) against InterpreterHw (%.1f s): %zu of %zu outputs differ\n",
              Seconds(start, mid), Seconds(mid, Clock::now()), differ, got.size());
}

}  // namespace

// Argument: the number of timed compiles (3).
int main(int argc, char** argv) {
  // atoi returns 0 for text that is no number, which max raises to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (getenv("STEM")) ResNet18::kStem = std::atoi(getenv("STEM"));
  if (getenv("LAST")) ResNet18::kLastStage = std::atoi(getenv("LAST"));
  if (getenv("SIDE")) ResNet18::kSide = std::atoi(getenv("SIDE"));
  const ResNet18 net;
  const ir::Module model = net.Module();
  const std::string arch = getenv("ARCH") ? getenv("ARCH") : "arch: VYNK101S0001";
  const std::string workers = getenv("WORKERS") ? getenv("WORKERS") : "8";
  // The target line comes first because CompareWithInterpreter replaces it. The text ends in a
  // newline before MORE is appended, so the additions start on a line of their own.
  const std::string config =
      "target: Simulator\nmode: Fast\ncompiler_workers: " + workers + "\nmax_tile_height: 32\nmax_tile_width: 32\n" + std::string(getenv("MORE") ? getenv("MORE") : "");
  std::printf("ResNet-18 (1x3x%dx%d), \"Simulator\" on %s, Fast, %s workers\n", ResNet18::kSide, ResNet18::kSide,
              arch.c_str(), workers.c_str());
  std::printf("  total s  passes+cutting s  scheduling tasks s  packing s  artefact bytes  FNV-1a\n");
  ruvo::InitLoggingConfig();
  // Messages below this level are dropped before they reach a sink; 0 lets the informational stage
  // lines through.
  FLAGS_minloglevel = 0;
  for (int round = 0; round < rounds; ++round) {
    // A new clock for each round, since recorded times are never reset.
    StageClock clock({"compiled successfully", "Scheduling starts", "Scheduling stage finished"});
    google::AddLogSink(&clock);
    const auto start = Clock::now();
    const std::vector<uint8_t> artefact = compile::Compile(model, arch, config);
    const auto end = Clock::now();
    // The logging library keeps only a pointer to the sink, so it must be removed before clock is
    // destroyed at the end of the round.
    google::RemoveLogSink(&clock);
    if (!clock.SawAll()) {
      std::printf("  %7.2f  (the compile's stage lines were not logged)\n", Seconds(start, end));
      continue;
    }
    // The time between the first two markers belongs to no column, so the three parts can add up
    // to less than the total.
    std::printf("  %7.2f  %16.2f  %18.2f  %9.2f  %14zu  %016llx\n", Seconds(start, end), Seconds(start, clock.At(0)),
                Seconds(clock.At(1), clock.At(2)), Seconds(clock.At(2), end), artefact.size(),
                static_cast<unsigned long long>(Fnv1a(artefact)));
    // The comparison runs once, after the last round's timing, and reuses that round's artefact
    // for the Simulator side.
    if (getenv("CHECK") && round + 1 == rounds) CompareWithInterpreter(net, arch, config, artefact);
  }
  return 0;
}
