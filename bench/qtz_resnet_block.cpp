// Time per image of a quantized ResNet-18-like stack (1x3x224x224 through the
// four stages of basic blocks, without the classifier) through QtzInterpreter
// at 1, 2, 4 and 8 threads, the thread counts interleaved in every round so
// that a change in the machine's load reaches them alike. Weight zero point 0
// lets oneDNN's int8 convolution run where it is exact on this host; weight
// zero point 1 always runs the interpreter's own integer kernel.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/quantized_conv_impl.h"

namespace {

using namespace ruvo;

// dims is moved into the shape last, after its product and length have been read.
ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type) {
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

// The constructor builds the whole graph; afterwards the object is read through its accessors
// alone. The layer helpers append operators as they are called and also advance the id counter,
// and Conv adds to the multiply-accumulate count.
class StackBuilder {
 public:
  explicit StackBuilder(int32_t weight_zero_point) {
    const ir::Tensor x = Make("x", {1, 3, 224, 224}, ir::DataType::UInt8);
    g_.qparams["x"] = {{0.05f, kZp}};
    g_.operators.emplace_back(ir::Var{x});
    zero_ = Ints("zero", {0});
    zp_ = Ints("zp", {kZp});
    wzp_ = Ints("wzp", {weight_zero_point});
    one_ = Floats("one", {1.0f});
    out_scale_ = Floats("out_scale", {0.05f});
    // The first layers shrink the image before the stages: the 7x7 convolution gives (224 + 6 - 7)
    // / 2 + 1 = 112 and the pooling gives 56.
    ir::Tensor t = Act(Conv(x, 64, 7, 2, 3), true);
    t = MaxPool(t);
    int32_t channels = 64;
    for (const int32_t stage_channels : {64, 128, 256, 512}) {
      for (int block = 0; block < 2; ++block) {
        // The first block of each stage after the 64-channel one halves the side, so the stages
        // run at 56, 28, 14 and 7.
        const int32_t stride = block == 0 && stage_channels != 64 ? 2 : 1;
        // When the channel count changes, a 1x1 convolution with the same stride brings the
        // shortcut to the shape of the main path: from 56 both (56 - 1) / 2 + 1 and (56 + 2 - 3) /
        // 2 + 1 give 28. Otherwise the block input is used as it is.
        const ir::Tensor shortcut =
            stage_channels != channels ? Act(Conv(t, stage_channels, 1, stride, 0), false) : t;
        const ir::Tensor a = Act(Conv(t, stage_channels, 3, stride, 1), true);
        // The shortcut holds its own copy of the earlier tensor, so overwriting t here does not
        // disturb it.
        t = Residual(Conv(a, stage_channels, 3, 1, 1), shortcut);
        // Updated after the first block, so the second block of a stage finds equal channels and
        // needs no projection.
        channels = stage_channels;
      }
    }
    g_.operators.emplace_back(ir::OutputNode{{t}});
    // The last tensor is 1x512x7x7, so 25,088 bytes; Measure sizes its output buffer from this.
    output_size_ = t.shape.size;
  }

  const ir::InternalGraph& Graph() const { return g_; }
  double Macs() const { return macs_; }
  int32_t OutputSize() const { return output_size_; }

 private:
  // Zero point of the input and of the act and residual outputs. Act also uses it as its lower
  // clip for ReLU, so both change together.
  static constexpr int32_t kZp = 3;

  template <typename Record>
  ir::Tensor Add(Record record) {
    // The record is copied rather than moved, because its output tensor is still read on the next
    // line. Types passed here must have a member named output.
    g_.operators.emplace_back(record);
    return record.output;
  }
  // One counter serves the different kinds of layer, so a number is not reused even when the
  // prefix changes.
  std::string Id(const char* what) { return what + std::to_string(next_id_++); }
  ir::Tensor Ints(const std::string& id, std::vector<int32_t> v) {
    const auto n = static_cast<int32_t>(v.size());
    return Add(ir::Int32VecConstant{std::move(v), Make(id, {n}, ir::DataType::Int32)});
  }
  ir::Tensor Floats(const std::string& id, std::vector<float> v) {
    const auto n = static_cast<int32_t>(v.size());
    return Add(ir::FloatVecConstant{std::move(v), Make(id, {n}, ir::DataType::Float32)});
  }

  // Assumes square images and kernels: the height s[2] gives the output side for both dimensions.
  ir::Tensor Conv(const ir::Tensor& in, int32_t cout, int32_t k, int32_t stride, int32_t pad) {
    const auto& s = in.shape.shape;
    const int32_t cin = s[1], h = (s[2] + 2 * pad - k) / stride + 1;
    std::vector<int8_t> w(static_cast<size_t>(cout) * cin * k * k);
    for (size_t i = 0; i < w.size(); ++i) {
      // The pattern is offset by next_id_, read before Id advances it below, so convolutions of
      // equal shape do not start from the same weights.
      w[i] = static_cast<int8_t>(static_cast<int32_t>(((i + next_id_) * 2654435761u) >> 27) - 16);
    }
    const std::string id = Id("conv");
    const ir::Tensor weights =
        Add(ir::Int8VecConstant{w, Make(id + "_w", {cout, cin, k, k}, ir::DataType::Int8)});
    // Each of the cout * h * h outputs sums cin * k * k products; the first convolution adds 64 *
    // 112 * 112 * 3 * 49 = 118,013,952. The leading cast keeps the product in double, clear of
    // int32_t overflow.
    macs_ += static_cast<double>(cout) * h * h * cin * k * k;
    return Add(ir::QuantizedConv2d{{1, 1}, {pad, pad, pad, pad}, {stride, stride}, 1, cout, in,
                                   weights, one_, zp_, one_, wzp_,
                                   Make(id, {1, cout, h, h}, ir::DataType::Int32)});
  }

  // Per-channel requantisation of the sums into bytes, ReLU when `relu`.
  ir::Tensor Act(const ir::Tensor& acc, bool relu) {
    const int32_t c = acc.shape.shape[1];
    std::vector<float> scales(c);
    std::vector<int32_t> bias(c);
    for (int32_t i = 0; i < c; ++i) {
      // Seven scales repeat over the channels, from 0.00002 to 0.00014, and the bias climbs from
      // -900 by 37 per channel, so that the per-channel tables are not uniform.
      scales[i] = 0.00002f * static_cast<float>(1 + i % 7);
      bias[i] = 37 * i - 900;
    }
    const std::string id = Id("act");
    // Members in braces are evaluated from left to right, and Ints and Floats append their
    // constants at that point, so the tables stand in the graph before the act is added.
    ir::ActRegular act{acc,        Ints(id + "_b", bias), Floats(id + "_s", scales), zero_,
                       out_scale_, zp_,                   Make(id, acc.shape.shape, ir::DataType::UInt8)};
    // With ReLU the lower clip is the zero point, which stands for real 0. Without it the byte
    // range stays open down to 0, which stands for (0 - 3) * 0.05 = -0.15.
    act.clip_min = relu ? kZp : 0;
    act.clip_max = 255;
    act.act_type = 2;
    return Add(act);
  }

  // Both inputs must have the same shape. The shortcut gets out_scale_ and zp_ because it comes
  // from an act, a residual or the pooling of an act output, which keeps the act's scale.
  ir::Tensor Residual(const ir::Tensor& acc, const ir::Tensor& shortcut) {
    const int32_t c = acc.shape.shape[1];
    std::vector<float> scales(c, 0.00003f);
    const std::string id = Id("res");
    ir::ActResidual res{acc,        shortcut, Ints(id + "_b", std::vector<int32_t>(c, 5)),
                        Floats(id + "_s", scales), zero_, out_scale_, zp_, out_scale_, zp_,
                        Make(id, acc.shape.shape, ir::DataType::UInt8)};
    res.act_type = 2;
    res.add_before_act = true;
    return Add(res);
  }

  ir::Tensor MaxPool(const ir::Tensor& in) {
    const auto& s = in.shape.shape;
    // Kernel 3, stride 2 and padding 1 on each side: 112 gives (112 + 2 - 3) / 2 + 1 = 56.
    const int32_t h = (s[2] + 2 - 3) / 2 + 1;
    return Add(ir::MaxPool2d{in, 3, 3, {2, 2}, {1, 1, 1, 1},
                             Make(Id("pool"), {1, s[1], h, h}, ir::DataType::UInt8)});
  }

  ir::InternalGraph g_;
  ir::Tensor zero_, zp_, wzp_, one_, out_scale_;
  double macs_ = 0;
  int32_t output_size_ = 0;
  int next_id_ = 0;
};

// FNV-1a of the output bytes, printed so that a change to a kernel can be
// checked for equal results across builds and thread counts.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  // The digest depends on byte order as well as on values, because each step multiplies the state
  // before the next byte is mixed in.
  uint64_t h = 14695981039346656037ull;
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Works on its own copy, so the caller's times keep their order. An even count averages the middle
// pair: 1, 2, 3, 10 gives 2.5. The list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One interpreter and one pair of buffers serve all thread counts, so the runs differ in the
// OpenMP limit and not in the data.
void Measure(int32_t weight_zero_point, int rounds, const std::vector<int>& thread_counts) {
  const StackBuilder stack(weight_zero_point);
  auto interpreter = execute::interpreter::CreateInterpreter(
      stack.Graph(), "resnet18", compile::ExecutionTarget::InterpreterHw,
      execute::interpreter::CompatibilityMode::NONE);
  std::vector<float> in(3 * 224 * 224);
  // Repeats 0 to 4.8 in steps of the input scale 0.05; with zero point 3 these values correspond
  // to the bytes 3 to 99.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) * 0.05f;
  std::vector<uint8_t> out(static_cast<size_t>(stack.OutputSize()));
  std::vector<std::vector<double>> ms(thread_counts.size());
  uint64_t digest = 0;
  bool digests_agree = true;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      omp_set_num_threads(thread_counts[t]);
      const auto start = std::chrono::steady_clock::now();
      interpreter->Run({in.data(), out.data()});
      const std::chrono::duration<double, std::milli> spent =
          std::chrono::steady_clock::now() - start;
      // The warm-up round runs at each thread count too, but its times are dropped. Its outputs
      // still take part in the digest comparison.
      if (round >= 0) ms[t].push_back(spent.count());
      const uint64_t d = Digest(out);
      // The very first run sets the reference digest. One later mismatch leaves digests_agree
      // false for good, whichever thread count caused it.
      if (round == -1 && t == 0) digest = d;
      digests_agree = digests_agree && d == digest;
    }
  }
  std::printf("weight zero point %d: %.3f GMAC per image, output digest %016llx%s\n",
              weight_zero_point, stack.Macs() / 1e9, static_cast<unsigned long long>(digest),
              digests_agree ? "" : " (differs between runs)");
  std::printf("  threads   min ms  median ms  GMAC/s/thread (median)\n");
  for (size_t t = 0; t < thread_counts.size(); ++t) {
    const double median = Median(ms[t]);
    // MACs divided by nanoseconds (ms * 1e6) is GMAC/s: 1.8e9 MACs in 100 ms is 18, or 4.5 per
    // thread on four threads. Perfect scaling would keep this column constant.
    std::printf("  %7d %8.1f %10.1f %14.2f\n", thread_counts[t],
                *std::min_element(ms[t].begin(), ms[t].end()), median,
                stack.Macs() / (median * 1e6) / thread_counts[t]);
  }
}

}  // namespace

// Arguments: the number of timed rounds (5), then the thread counts (1 2 4 8).
int main(int argc, char** argv) {
  // At least one timed round is forced, also for text that atoi reads as 0, because the median and
  // the minimum need a time to work on.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> thread_counts;
  // Thread counts are clamped to 1 or more, which suits both omp_set_num_threads and the division
  // per thread.
  for (int i = 2; i < argc; ++i) thread_counts.push_back(std::max(1, std::atoi(argv[i])));
  if (thread_counts.empty()) thread_counts = {1, 2, 4, 8};
  std::printf("oneDNN int8 convolution exact here: u8 %s, s8 %s\n",
              execute::interpreter::OneDnnInt8ConvIsExact(ir::DataType::UInt8) ? "yes" : "no",
              execute::interpreter::OneDnnInt8ConvIsExact(ir::DataType::Int8) ? "yes" : "no");
  // Each zero point gets its own graph and interpreter, so the two tables come from separate runs
  // of Measure and are not interleaved with each other.
  for (const int32_t weight_zero_point : {0, 1}) Measure(weight_zero_point, rounds, thread_counts);
  return 0;
}
