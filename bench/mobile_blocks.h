/*
 * Builds small quantized graphs by appending operators to one internal graph in the order of the
 * calls. A layer helper works out its output shape, adds the constants it needs, appends its
 * record and returns the output tensor, which the caller passes to the next layer. The constructor
 * sets up the input and the scale and zero point constants the layers share, and Finish has to
 * come last because it appends the output node. The side length stays the same through a block,
 * and bias and scale tables are cached by channel count.
 */
#pragma once
// Quantized blocks of kC channels on kH x kH as the rewrite passes leave
// them, from the input "x" to the output "out":
// - depthwise-separable: 3x3 depthwise convolution, ActRegular, 1x1
//   convolution, ActRegular;
// - bottleneck: 1x1 convolution to kC / 2 channels, ActRegular, 3x3
//   convolution, ActRegular, 1x1 convolution back to kC, ActResidual with
//   the block input.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "residual_blocks.h"

namespace ruvo::bench {

// Ids given to the layer helpers become tensor names, so they must differ from each other, from
// the constants named in the constructor and from the derived weight and table names.
class BlockBuilder {
 public:
  explicit BlockBuilder(int32_t channels, int32_t side) : side_(side) {
    x_ = Make("x", {1, channels, side, side}, ir::DataType::UInt8);
    // Scale 0.05 and zero point 3 equal out_scale_ and zp_, so the block input can serve as a skip
    // connection beside act outputs.
    g_.qparams["x"] = {{0.05f, 3}};
    g_.operators.emplace_back(ir::Var{x_});
    zero_ = Ints("zero", {0});
    zp_ = Ints("zp", {3});
    one_ = Floats("one", {1.0f});
    out_scale_ = Floats("out_scale", {0.05f});
  }

  const ir::Tensor& input() const { return x_; }

  // A padded k x k convolution; groups == channels makes it depthwise.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, int32_t out_channels, int32_t k,
                  bool depthwise) {
    const int32_t in_channels = in.shape.shape.at(1);
    // A depthwise filter sees one input channel: 8 channels with k = 3 need 8 * 1 * 9 = 72
    // weights, against 576 for a full convolution.
    const int32_t per_group = depthwise ? 1 : in_channels;
    std::vector<int8_t> w(static_cast<size_t>(out_channels) * per_group * k * k);
    // Takes bits 24 to 31 of the hashed index as a signed byte, giving repeatable weights: i = 1
    // gives -98 and i = 2 gives 60.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>((i * 2654435761u) >> 24);
    std::string weights_id = id;
    weights_id += "_w";
    const ir::Tensor weights =
        Add(ir::Int8VecConstant{w, Make(weights_id, {out_channels, per_group, k, k}, ir::DataType::Int8)});
    // At stride 1 this keeps the side for odd k, as the output shape below assumes: k = 3 pads by
    // 1 and 16 + 2 - 3 + 1 = 16, k = 1 pads by 0. An even k would not match that shape.
    const int32_t pad = k / 2;
    return Add(ir::QuantizedConv2d{{1, 1}, {pad, pad, pad, pad}, {1, 1}, depthwise ? in_channels : 1,
                                   out_channels, in, weights, one_, zp_, one_, zero_,
                                   Make(id, {1, out_channels, side_, side_}, ir::DataType::Int32)});
  }

  ir::Tensor Act(const std::string& id, const ir::Tensor& acc) {
    const int32_t channels = acc.shape.shape.at(1);
    ir::ActRegular act{acc, Bias(channels), Scales(channels), zero_, out_scale_, zp_,
                       Make(id, acc.shape.shape, ir::DataType::UInt8)};
    // The lower clip equals the output zero point 3, so no byte stands for a value below real
    // zero; the upper clip 200 stands for (200 - 3) * 0.05 = 9.85.
    act.clip_min = 3;
    act.clip_max = 200;
    act.act_type = 2;
    return Add(act);
  }

  // The skip tensor needs the shape of acc and the scale and zero point of the act outputs, since
  // out_scale_ and zp_ are passed for both the skip and the result.
  ir::Tensor Residual(const std::string& id, const ir::Tensor& acc, const ir::Tensor& skip) {
    const int32_t channels = acc.shape.shape.at(1);
    ir::ActResidual res{acc, skip, Bias(channels), Scales(channels), zero_, out_scale_, zp_,
                        out_scale_, zp_, Make(id, acc.shape.shape, ir::DataType::UInt8)};
    res.act_type = 2;
    res.add_before_act = true;
    return Add(res);
  }

  // Returns a copy of the graph. Call it once, after the last layer, as each call appends another
  // output node.
  ir::InternalGraph Finish(const ir::Tensor& out) {
    g_.operators.emplace_back(ir::OutputNode{{out}});
    return g_;
  }

 private:
  template <class Record>
  ir::Tensor Add(Record record) {
    return AddRecord(g_, record);
  }
  ir::Tensor Ints(const std::string& id, std::vector<int32_t> v) { return AddInts(g_, id, std::move(v)); }
  ir::Tensor Floats(const std::string& id, std::vector<float> v) { return AddFloats(g_, id, std::move(v)); }
  // One bias and one scale table per channel count, shared by the layers.
  ir::Tensor Bias(int32_t channels) {
    const auto found = bias_.find(channels);
    if (found != bias_.end()) return found->second;
    std::vector<int32_t> bias(static_cast<size_t>(channels));
    // Runs from -900 upwards in steps of 37, so channels 0 to 24 get a negative bias and channel
    // 25 is the first positive one, at 25.
    for (int32_t c = 0; c < channels; ++c) bias[c] = 37 * c - 900;
    return bias_[channels] = Ints("bias" + std::to_string(channels), std::move(bias));
  }
  ir::Tensor Scales(int32_t channels) {
    const auto found = scales_.find(channels);
    if (found != scales_.end()) return found->second;
    std::vector<float> scales(static_cast<size_t>(channels));
    // Cycles through seven scales from 0.0005 to 0.0035, so neighbouring channels are requantized
    // differently.
    for (int32_t c = 0; c < channels; ++c) scales[c] = 0.0005f * static_cast<float>(1 + c % 7);
    return scales_[channels] = Floats("scales" + std::to_string(channels), std::move(scales));
  }

  ir::InternalGraph g_;
  int32_t side_;
  ir::Tensor x_, zero_, zp_, one_, out_scale_;
  std::map<int32_t, ir::Tensor> bias_, scales_;
};

inline ir::InternalGraph DepthwiseSeparableBlock(int32_t kC, int32_t kH) {
  BlockBuilder b(kC, kH);
  // The inner Conv call finishes before Act starts, so the convolution is appended ahead of the
  // act that reads it.
  const ir::Tensor dw = b.Act("dw_act", b.Conv("dw", b.input(), kC, 3, true));
  return b.Finish(b.Act("out", b.Conv("pw", dw, kC, 1, false)));
}

inline ir::InternalGraph BottleneckBlock(int32_t kC, int32_t kH) {
  BlockBuilder b(kC, kH);
  const ir::Tensor reduce = b.Act("reduce_act", b.Conv("reduce", b.input(), kC / 2, 1, false));
  const ir::Tensor mid = b.Act("mid_act", b.Conv("mid", reduce, kC / 2, 3, false));
  // The last convolution returns to kC channels because the residual adds the block input element
  // by element and needs equal shapes.
  return b.Finish(b.Residual("out", b.Conv("expand", mid, kC, 1, false), b.input()));
}

}  // namespace ruvo::bench
