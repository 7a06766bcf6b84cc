/*
 * Passes each model-building call on to model_ and writes it down as a recipe step holding the
 * result's id, the method and the arguments as source text. Later steps name their inputs by those
 * ids, so the steps have to stay in call order. Finish adds the output ids and the calibration
 * values, after which the recipe is complete.
 */
#include "differential/recording_model.h"

#include <sstream>

namespace ruvo::differential {
namespace {

std::string Int(int64_t value) { return std::to_string(value); }

// Shortest text that reads back as the same double.
std::string Number(double value) {
  // 17 significant digits are enough for any double to read back unchanged.
  std::ostringstream text;
  text.precision(17);
  text << value;
  const std::string exact = text.str();
  std::ostringstream shorter;
  shorter << value;
  // The default six digits are tried first: 0.1 gives "0.1". The float 0.1f widened to double does
  // not survive that, so it is written as "0.10000000149011612".
  return std::stod(shorter.str()) == value ? shorter.str() : exact;
}

// Adds quotes but no escapes, so the text must hold neither quotes nor backslashes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Gives a braced list such as "{1, 4, 6, 6}", and "{}" for no items. The separator depends on text
// being non-empty, so the first item must not be an empty string.
std::string List(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return "{" + text + "}";
}

}  // namespace

// The builder call is an argument of Record and has finished before the step is added. If the
// builder throws, the recipe keeps only the steps that succeeded.
ir::Tensor RecordingModel::Record(const ir::Tensor& result, const std::string& method, std::vector<std::string> args) {
  recipe_.steps.push_back({result.id, method, std::move(args)});
  return result;
}

ir::Tensor RecordingModel::Input(const std::vector<int32_t>& dims) {
  std::vector<std::string> items;
  for (const int32_t d : dims) items.push_back(Int(d));
  return Record(model_.Input(dims), "Input", {List(items)});
}

ir::Tensor RecordingModel::Conv(const ir::Tensor& in, int32_t out, int32_t kernel, int32_t stride, int32_t pad,
                                int32_t dilation, int32_t groups, bool relu) {
  // The arguments are written in the order of the parameters, because the recipe holds them by
  // position and not by name. The same holds for the other methods.
  return Record(model_.Conv(in, out, kernel, stride, pad, dilation, groups, relu), "Conv",
                {in.id, Int(out), Int(kernel), Int(stride), Int(pad), Int(dilation), Int(groups), relu ? "true" : "false"});
}

ir::Tensor RecordingModel::TransConv(const ir::Tensor& in, int32_t out, int32_t kernel, int32_t stride, int32_t pad,
                                     int32_t output_padding, int32_t dilation, int32_t groups) {
  return Record(model_.TransConv(in, out, kernel, stride, pad, output_padding, dilation, groups), "TransConv",
                {in.id, Int(out), Int(kernel), Int(stride), Int(pad), Int(output_padding), Int(dilation), Int(groups)});
}

ir::Tensor RecordingModel::MaxPool(const ir::Tensor& in, int32_t kernel, int32_t stride, int32_t pad) {
  return Record(model_.MaxPool(in, kernel, stride, pad), "MaxPool", {in.id, Int(kernel), Int(stride), Int(pad)});
}

ir::Tensor RecordingModel::GlobalAvgPool(const ir::Tensor& in) {
  return Record(model_.GlobalAvgPool(in), "GlobalAvgPool", {in.id});
}

ir::Tensor RecordingModel::Upsample(const ir::Tensor& in, const std::string& method, const std::string& mode,
                                    int32_t height, int32_t width) {
  return Record(model_.Upsample(in, method, mode, height, width), "Upsample",
                {in.id, Quoted(method), Quoted(mode), Int(height), Int(width)});
}

ir::Tensor RecordingModel::Concat(const std::vector<ir::Tensor>& parts) {
  std::vector<std::string> ids;
  for (const ir::Tensor& p : parts) ids.push_back(p.id);
  // All the parts form one braced argument, so a step has the same number of arguments however
  // many tensors are joined.
  return Record(model_.Concat(parts), "Concat", {List(ids)});
}

ir::Tensor RecordingModel::Add(const ir::Tensor& a, const ir::Tensor& b) {
  return Record(model_.Add(a, b), "Add", {a.id, b.id});
}

ir::Tensor RecordingModel::Relu(const ir::Tensor& in) { return Record(model_.Relu(in), "Relu", {in.id}); }

ir::Tensor RecordingModel::LeakyRelu(const ir::Tensor& in, double slope) {
  return Record(model_.LeakyRelu(in, slope), "LeakyRelu", {in.id, Number(slope)});
}

ir::Tensor RecordingModel::HSwish(const ir::Tensor& in) { return Record(model_.HSwish(in), "HSwish", {in.id}); }

ir::Tensor RecordingModel::SiLU(const ir::Tensor& in) { return Record(model_.SiLU(in), "SiLU", {in.id}); }

ir::Tensor RecordingModel::HardTanh(const ir::Tensor& in, float min, float max) {
  // The float limits widen to double without loss before Number picks their text.
  return Record(model_.HardTanh(in, min, max), "HardTanh", {in.id, Number(min), Number(max)});
}

ir::Module RecordingModel::Finish(const std::vector<ir::Tensor>& outputs, uint64_t calibration_seed,
                                  int32_t calibration_images) {
  // Ids are appended, so a second Finish on the same object would list its outputs after the first
  // ones.
  for (const ir::Tensor& t : outputs) recipe_.outputs.push_back(t.id);
  // The calibration values are kept in the recipe alone; the builder's Finish gets just the
  // outputs.
  recipe_.calibration_seed = calibration_seed;
  recipe_.calibration_images = calibration_images;
  return model_.Finish(outputs);
}

}  // namespace ruvo::differential
