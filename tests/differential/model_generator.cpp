/*
 * Grows a random layer graph from a seed. Build adds the inputs, then layer after layer, each
 * reading earlier entries of values_ and appending its result there, while RecordingModel builds
 * the float model and keeps its recipe. The reader counts in values_ decide at the end which
 * inputs still need a convolution and which results must become outputs. All choices come from the
 * one draws_ stream, so adding, removing or reordering a draw changes the cases that existing
 * seeds stand for. Geometries that do not fit are drawn again or replaced by a plain convolution.
 */
#include "differential/model_generator.h"

#include <algorithm>
#include <sstream>

#include "differential/random_draws.h"
#include "differential/recording_model.h"

namespace ruvo::differential {
namespace {

// Maps stay small enough that a case under the sanitizers takes seconds.
constexpr int32_t kMaxSide = 40;
// Bounds a depthwise result; a concatenation may reach twice as many.
constexpr int32_t kMaxChannels = 96;
constexpr int32_t kMaxLayers = 7;

const std::vector<int32_t> kInputChannels = {1, 3, 4, 8, 12, 16, 24, 32, 64};
// 16 is listed twice, which doubles its share to 2 in 12.
const std::vector<int32_t> kOutputChannels = {1, 2, 3, 4, 8, 12, 16, 16, 24, 32, 48, 64};

std::string ShapeText(const ir::Tensor& t) {
  std::string text;
  for (const int32_t d : t.shape.shape) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text;
}

// Shapes are read as batch, channels, height, width, so these helpers need tensors of four
// dimensions.
int32_t Channels(const ir::Tensor& t) { return t.shape.shape[1]; }
int32_t Height(const ir::Tensor& t) { return t.shape.shape[2]; }
int32_t Width(const ir::Tensor& t) { return t.shape.shape[3]; }
// Channels are left out on purpose: a concatenation joins parts with different counts, and a
// residual makes its convolution match the partner's.
bool SameMap(const ir::Tensor& a, const ir::Tensor& b) {
  return a.shape.shape[0] == b.shape.shape[0] && Height(a) == Height(b) && Width(a) == Width(b);
}

// A result that layers can read. The readers count must be exact: at zero, an input gets a
// convolution and any other value becomes an output.
struct Value {
  ir::Tensor tensor;
  bool model_input = false;
  int readers = 0;
};

// The activation after a convolution's bias: the quantizer takes every one
// of them there, and only ReLU after other layers.
enum class Activation { None, Relu, Leaky, HSwish, SiLU, HardTanh };

class Generator {
 public:
  explicit Generator(uint64_t seed) : draws_(seed) {}

  GeneratedModel Build() {
    GeneratedModel out;
    out.batch = draws_.Percent(70) ? 1 : draws_.Between(2, 3);
    const int32_t inputs = draws_.Percent(75) ? 1 : draws_.Between(2, 3);
    for (int32_t i = 0; i < inputs; ++i) AddInput(out.batch, i);
    const int32_t layers = draws_.Between(1, kMaxLayers);
    for (int32_t i = 0; i < layers; ++i) AddLayer();
    // An input no layer read yet feeds a convolution of its own.
    for (size_t i = 0; i < values_.size(); ++i) {
      // AddConv appends to values_ while this loop runs, hence the index instead of an iterator.
      // What it appends is not a model input, so the loop does not feed itself.
      if (values_[i].model_input && values_[i].readers == 0) AddConv(i);
    }
    std::vector<ir::Tensor> outputs;
    for (const Value& v : values_) {
      if (v.model_input) continue;
      // An unread result has to be an output, or its layer would be dead. One in ten of the
      // results already read is exposed as well. The last value appended has no reader, so there
      // is at least one output.
      if (v.readers == 0 || draws_.Percent(10)) outputs.push_back(v.tensor);
    }
    // Outputs in a drawn order.
    for (size_t i = outputs.size(); i > 1; --i) {
      // A Fisher-Yates shuffle: position i - 1 swaps with a drawn position at or below it.
      std::swap(outputs[i - 1], outputs[static_cast<size_t>(draws_.Below(static_cast<int32_t>(i)))]);
    }
    for (const ir::Tensor& t : outputs) out.outputs.push_back(t.id + " " + ShapeText(t));
    out.has_trans_conv = has_trans_conv_;
    out.calibration_seed = draws_.Below(1 << 30);
    out.calibration_images = draws_.Between(2, 4);
    out.layers = lines_;
    // The calibration numbers given here are the ones stored in the result, so the recorded model
    // and the quantized one use the same images.
    out.float_model = model_.Finish(outputs, out.calibration_seed, out.calibration_images);
    out.recipe = model_.Written();
    return out;
  }

 private:
  void AddInput(int32_t batch, int32_t index) {
    int32_t h = draws_.Between(3, 16), w = draws_.Percent(70) ? h : draws_.Between(3, 16);
    // Later inputs often share the first one's map, so that they meet it in
    // concatenations and adds.
    if (index > 0 && draws_.Percent(60)) {
      // Only height and width are shared; the channels are still drawn for each input.
      h = Height(values_.front().tensor);
      w = Width(values_.front().tensor);
    }
    const ir::Tensor x = model_.Input({batch, draws_.Pick(kInputChannels), h, w});
    values_.push_back({x, true, 0});
    lines_.push_back(x.id + " = input " + ShapeText(x));
  }

  // Mostly the newest value, so that chains grow deep; else any.
  size_t PickSource() {
    // Unread inputs go first, in order, so with three inputs the first layers take them up before
    // chains start to grow.
    for (size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].model_input && values_[i].readers == 0) return i;
    }
    if (draws_.Percent(60)) return values_.size() - 1;
    return static_cast<size_t>(draws_.Below(static_cast<int32_t>(values_.size())));
  }

  void AddLayer() {
    const size_t source = PickSource();
    const ir::Tensor& t = values_[source].tensor;
    // Doubling must stay within the limit: a side of 20 passes, 21 does not.
    const bool small = Height(t) * 2 <= kMaxSide && Width(t) * 2 <= kMaxSide;
    // Of 100 rolls, 30 give a convolution, 10 a depthwise, 8 a transposed one, 9 a max pool, 4 a
    // global pool, 8 an upsample, 13 a concatenation and 18 a residual. On a map too large to
    // double, the transposed rolls fall through to the max pool and the upsample rolls to the
    // concatenation.
    const int32_t roll = draws_.Below(100);
    if (roll < 30) return AddConv(source);
    if (roll < 40) return AddDepthwise(source);
    if (roll < 48 && small) return AddTransConv(source);
    if (roll < 57) return AddMaxPool(source);
    if (roll < 61) return AddGlobalAvgPool(source);
    if (roll < 69 && small) return AddUpsample(source);
    if (roll < 82) return AddConcat(source);
    if (roll < 100) return AddResidual(source);
    AddConv(source);
  }

  // Layers must take their operands through here, once per use, or the reader counts go wrong. The
  // tensor is returned as a copy, so it survives later growth of values_.
  ir::Tensor Read(size_t index) {
    ++values_[index].readers;
    return values_[index].tensor;
  }

  void Append(const ir::Tensor& result, const std::string& line) {
    // This can move the elements of values_. A reference into it, such as the callers' t, must not
    // be used after Append; indices stay valid.
    values_.push_back({result, false, 0});
    lines_.push_back(result.id + " = " + line + " -> " + ShapeText(result));
  }

  // A window geometry that fits the map: kernel, dilation, stride and padding.
  struct Window {
    int32_t kernel = 1, dilation = 1, stride = 1, pad = 0;
    // The width the dilated kernel covers: kernel 3 with dilation 2 spans 5.
    int32_t Span() const { return dilation * (kernel - 1) + 1; }
  };

  Window DrawWindow(const ir::Tensor& t, bool dilate) {
    // Draws until the padded map holds the whole window. Kernel 1 has span 1 and padding 0 and
    // fits any map, so the loop can always end.
    for (;;) {
      Window w;
      w.kernel = draws_.Between(1, 7);
      if (dilate && w.kernel > 1 && draws_.Percent(20)) w.dilation = draws_.Between(2, 3);
      w.stride = draws_.Percent(60) ? 1 : draws_.Between(2, 3);
      // Keeps the map at stride 1 for odd kernels; an even one grows it by one, as kernel 4 with
      // padding 2 turns 8 into 9.
      const int32_t same = w.dilation * (w.kernel / 2);
      // Free padding stays below the span, so that no window lies in padding alone.
      w.pad = draws_.Percent(60) ? same : draws_.Between(0, std::min(w.Span() - 1, 7));
      if (Height(t) + 2 * w.pad >= w.Span() && Width(t) + 2 * w.pad >= w.Span()) return w;
    }
  }

  static std::string WindowText(const Window& w) {
    return "k" + std::to_string(w.kernel) + " s" + std::to_string(w.stride) + " p" + std::to_string(w.pad) + " d" +
           std::to_string(w.dilation);
  }

  // In percent: none 25, ReLU 30, leaky 12, HSwish 10, SiLU 10, HardTanh 13.
  Activation DrawActivation() {
    const int32_t roll = draws_.Below(100);
    if (roll < 25) return Activation::None;
    if (roll < 55) return Activation::Relu;
    if (roll < 67) return Activation::Leaky;
    if (roll < 77) return Activation::HSwish;
    if (roll < 87) return Activation::SiLU;
    return Activation::HardTanh;
  }

  // The activation over a convolution's biased result, and its text.
  std::pair<ir::Tensor, std::string> Activate(const ir::Tensor& biased, Activation act) {
    switch (act) {
      case Activation::None:
        return {biased, ""};
      case Activation::Relu:
        return {model_.Relu(biased), " relu"};
      case Activation::Leaky: {
        const double slope = draws_.Pick(std::vector<double>{0.01, 0.1, 0.125, 0.2, 0.5});
        // A stream prints 0.01 where std::to_string would print 0.010000.
        std::ostringstream text;
        text << " leaky " << slope;
        return {model_.LeakyRelu(biased, slope), text.str()};
      }
      case Activation::HSwish:
        return {model_.HSwish(biased), " hswish"};
      case Activation::SiLU:
        return {model_.SiLU(biased), " silu"};
      case Activation::HardTanh: {
        const float low = draws_.Percent(80) ? 0.0f : -1.0f;
        const float high = draws_.Pick(std::vector<float>{0.25f, 0.5f, 1.0f, 2.0f, 6.0f});
        std::ostringstream text;
        text << " hardtanh " << low << ".." << high;
        return {model_.HardTanh(biased, low, high), text.str()};
      }
    }
    return {biased, ""};
  }

  // A group count above 1 that divides both channel counts, else 1.
  int32_t DrawGroups(int32_t in, int32_t out) {
    // From 12 to 24 channels the choice is 2, 3 or 4; from 3 to 16 nothing is common and the
    // answer is 1.
    std::vector<int32_t> common;
    for (const int32_t g : {2, 3, 4, 8}) {
      if (in % g == 0 && out % g == 0) common.push_back(g);
    }
    return common.empty() ? 1 : draws_.Pick(common);
  }

  // Also the fallback of layers whose own drawing does not work out, so it must accept any source.
  void AddConv(size_t source) {
    const ir::Tensor& t = values_[source].tensor;
    const Window w = DrawWindow(t, true);
    const int32_t out = draws_.Pick(kOutputChannels);
    const int32_t groups = draws_.Percent(15) ? DrawGroups(Channels(t), out) : 1;
    const Activation act = DrawActivation();
    const ir::Tensor conv = model_.Conv(Read(source), out, w.kernel, w.stride, w.pad, w.dilation, groups, false);
    const auto [result, text] = Activate(conv, act);
    // Only the activated result becomes a value; later layers cannot read the convolution before
    // its activation.
    Append(result, "conv(" + t.id + ") " + WindowText(w) + " g" + std::to_string(groups) + " out" +
                       std::to_string(out) + text);
  }

  void AddDepthwise(size_t source) {
    const ir::Tensor& t = values_[source].tensor;
    const int32_t multiplier = draws_.Percent(60) ? 1 : draws_.Between(2, 3);
    // 64 channels times 2 is 128, over the limit, so a plain convolution takes the place. A wide
    // concatenation can exceed it even at multiplier 1. Nothing has been read yet, so the source
    // is not counted twice.
    if (Channels(t) * multiplier > kMaxChannels) return AddConv(source);
    const Window w = DrawWindow(t, true);
    const Activation act = DrawActivation();
    const int32_t out = Channels(t) * multiplier;
    const ir::Tensor conv = model_.Conv(Read(source), out, w.kernel, w.stride, w.pad, w.dilation, Channels(t), false);
    const auto [result, text] = Activate(conv, act);
    Append(result, "depthwise(" + t.id + ") " + WindowText(w) + " x" + std::to_string(multiplier) + text);
  }

  // No activation: the quantizer takes one only after a plain convolution.
  void AddTransConv(size_t source) {
    const ir::Tensor& t = values_[source].tensor;
    for (;;) {
      Window w;
      w.kernel = draws_.Between(1, 7);
      w.stride = draws_.Between(1, 3);
      if (w.kernel > 1 && draws_.Percent(15)) w.dilation = 2;
      w.pad = draws_.Between(0, (w.Span() - 1) / 2);
      // Output padding stays below the stride.
      const int32_t output_padding = draws_.Percent(50) ? 0 : draws_.Between(0, w.stride - 1);
      // The usual output size of a transposed convolution: height 5 with kernel 3, stride 2,
      // padding 1 and output padding 1 gives 4 * 2 - 2 + 3 + 1 = 10.
      const int32_t h = (Height(t) - 1) * w.stride - 2 * w.pad + w.Span() + output_padding;
      const int32_t wd = (Width(t) - 1) * w.stride - 2 * w.pad + w.Span() + output_padding;
      // Too large a result is drawn again. AddLayer passes only maps of at most half the limit,
      // and kernel 1 with stride 1 and no output padding keeps such a map, so a fitting draw
      // exists.
      if (h < 1 || wd < 1 || h > kMaxSide || wd > kMaxSide) continue;
      const int32_t out = draws_.Pick(kOutputChannels);
      const int32_t groups = draws_.Percent(10) ? DrawGroups(Channels(t), out) : 1;
      has_trans_conv_ = true;
      const ir::Tensor result =
          model_.TransConv(Read(source), out, w.kernel, w.stride, w.pad, output_padding, w.dilation, groups);
      return Append(result, "transconv(" + t.id + ") " + WindowText(w) + " op" + std::to_string(output_padding) +
                                " g" + std::to_string(groups) + " out" + std::to_string(out));
    }
  }

  void AddMaxPool(size_t source) {
    const ir::Tensor& t = values_[source].tensor;
    for (;;) {
      const int32_t kernel = draws_.Between(1, 7), stride = draws_.Between(1, 3);
      // Padding is at most half the kernel, so a window always touches the map. On a side of 3,
      // kernel 7 needs padding 2 or 3; with less the geometry is drawn again.
      const int32_t pad = draws_.Between(0, kernel / 2);
      if (Height(t) + 2 * pad < kernel || Width(t) + 2 * pad < kernel) continue;
      const ir::Tensor result = model_.MaxPool(Read(source), kernel, stride, pad);
      return Append(result, "maxpool(" + t.id + ") k" + std::to_string(kernel) + " s" + std::to_string(stride) +
                                " p" + std::to_string(pad));
    }
  }

  void AddGlobalAvgPool(size_t source) {
    const std::string id = values_[source].tensor.id;
    Append(model_.GlobalAvgPool(Read(source)), "global_avgpool(" + id + ")");
  }

  void AddUpsample(size_t source) {
    const ir::Tensor& t = values_[source].tensor;
    const std::string method = draws_.Pick(std::vector<std::string>{"nearest_neighbor", "bilinear", "linear"});
    const std::string mode = draws_.Pick(std::vector<std::string>{"asymmetric", "half_pixel", "align_corners"});
    int32_t h = 2 * Height(t), w = 2 * Width(t);
    const int32_t roll = draws_.Below(10);
    // When tripling would pass the limit, as 3 * 16 = 48 does, these rolls go to the free size
    // below instead.
    if (roll < 2 && 3 * Height(t) <= kMaxSide && 3 * Width(t) <= kMaxSide) {
      h = 3 * Height(t);
      w = 3 * Width(t);
    } else if (roll < 4) {
      // Each side grows by its own amount, up to double, so the scales can be fractional and
      // unequal: a side of 10 becomes 11 to 20.
      h = Height(t) + draws_.Between(1, Height(t));
      w = Width(t) + draws_.Between(1, Width(t));
    }
    const std::string id = t.id;
    Append(model_.Upsample(Read(source), method, mode, h, w), "upsample(" + id + ") " + method + " " + mode);
  }

  // Two or three parts on one map: other values there, a model input among
  // them when one fits, else a fresh 1x1 convolution of the source.
  void AddConcat(size_t source) {
    std::vector<size_t> parts = {source};
    std::vector<size_t> others;
    for (size_t i = 0; i < values_.size(); ++i) {
      // The source is already a part, and chosen candidates are erased below, so no value is
      // joined twice.
      if (i != source && SameMap(values_[i].tensor, values_[source].tensor)) others.push_back(i);
    }
    // An upper bound: with a single candidate, a wanted three ends as two parts.
    const int32_t wanted = draws_.Between(2, 3);
    while (static_cast<int32_t>(parts.size()) < wanted && !others.empty()) {
      const size_t at = static_cast<size_t>(draws_.Below(static_cast<int32_t>(others.size())));
      parts.push_back(others[at]);
      others.erase(others.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (parts.size() < 2) {
      AddConv(source);
      // The new convolution draws its own window and may change the map. It then stands as this
      // step's layer, without a concatenation.
      if (!SameMap(values_.back().tensor, values_[source].tensor)) return;
      parts.push_back(values_.size() - 1);
    }
    for (size_t i = parts.size(); i > 1; --i) {
      // Shuffled so that the source is not always the first part.
      std::swap(parts[i - 1], parts[static_cast<size_t>(draws_.Below(static_cast<int32_t>(i)))]);
    }
    int32_t channels = 0;
    for (const size_t p : parts) channels += Channels(values_[p].tensor);
    // Parts of 64, 64 and 96 channels make 224, over 192. The check comes before the first Read,
    // so the abandoned parts gain no readers.
    if (channels > 2 * kMaxChannels) return AddConv(source);
    std::vector<ir::Tensor> tensors;
    std::string ids;
    for (const size_t p : parts) {
      tensors.push_back(Read(p));
      ids += (ids.empty() ? "" : ", ") + tensors.back().id;
    }
    Append(model_.Concat(tensors), "concat(" + ids + ")");
  }

  // A convolution without activation that keeps the map, added to another
  // value of its shape in either order, with or without ReLU.
  void AddResidual(size_t source) {
    const ir::Tensor& t = values_[source].tensor;
    std::vector<size_t> partners;
    for (size_t i = 0; i < values_.size(); ++i) {
      // The source matches its own map, so the list is never empty, and drawing the source gives
      // the classic x + conv(x).
      if (SameMap(values_[i].tensor, t)) partners.push_back(i);
    }
    const size_t partner = draws_.Pick(partners);
    const int32_t channels = Channels(values_[partner].tensor);
    const int32_t kernel = draws_.Pick(std::vector<int32_t>{1, 3, 3, 5});
    const int32_t groups = draws_.Percent(15) ? DrawGroups(Channels(t), channels) : 1;
    const std::string conv_id = t.id;
    // The convolution takes the partner's channel count, and an odd kernel with padding kernel / 2
    // at stride 1 keeps the map, so both operands of the sum have one shape.
    const ir::Tensor conv = model_.Conv(Read(source), channels, kernel, 1, kernel / 2, 1, groups, false);
    const ir::Tensor other = Read(partner);
    const bool conv_first = draws_.Percent(50);
    const ir::Tensor sum = conv_first ? model_.Add(conv, other) : model_.Add(other, conv);
    const bool relu = draws_.Percent(50);
    const std::string conv_text = "conv(" + conv_id + ") k" + std::to_string(kernel) + " g" + std::to_string(groups);
    // With ReLU only its result becomes a value; the bare sum can be neither read nor made an
    // output.
    Append(relu ? model_.Relu(sum) : sum, std::string("add") + (relu ? "+relu" : "") + "(" +
                                              (conv_first ? conv_text + ", " + other.id : other.id + ", " + conv_text) +
                                              ")");
  }

  Draws draws_;
  RecordingModel model_;
  std::vector<Value> values_;
  std::vector<std::string> lines_;
  bool has_trans_conv_ = false;
};

}  // namespace

GeneratedModel GenerateModel(uint64_t seed) { return Generator(seed).Build(); }

std::string Describe(const GeneratedModel& model) {
  std::string text = "batch " + std::to_string(model.batch) + ", calibrated on " +
                     std::to_string(model.calibration_images) + " images from seed " +
                     std::to_string(model.calibration_seed) + "\n";
  for (const std::string& line : model.layers) text += "  " + line + "\n";
  text += "  outputs:";
  for (const std::string& out : model.outputs) text += " " + out;
  return text + "\n";
}

std::string Summary(const GeneratedModel& model) {
  std::string text;
  for (const std::string& line : model.layers) {
    // Takes the word after " = " up to a parenthesis or space: "add+relu(a, conv(b) k3 g1)" gives
    // "add+relu", and an input line gives "input". It relies on the line format that AddInput and
    // Append write.
    const size_t from = line.find(" = ") + 3;
    const size_t to = line.find_first_of("( ", from);
    text += (text.empty() ? "" : " ") + line.substr(from, to - from);
  }
  return text + " (batch " + std::to_string(model.batch) + ", " + std::to_string(model.outputs.size()) + " outputs)";
}

}  // namespace ruvo::differential
