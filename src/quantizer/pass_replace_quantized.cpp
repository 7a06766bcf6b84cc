/*
 * Rewrites a stripped float graph into quantized operators, one visitor overload per float
 * operator kind, with scales and zero points taken from the domain map. Convolutions and bias
 * additions produce Int32 accumulators; activations convert these themselves, while other readers
 * get a cast chain built where the accumulator is produced. Two queues of ids hand those chains
 * and the copied bias additions to their readers, so a producer must be visited before whatever
 * reads it. Nodes are appended partly ahead of the ones that feed them, and the entry point sorts
 * the list at the end.
 */
#include "quantizer/pass_replace_quantized.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/operator_names.h"
#include "ir/printers.h"
#include "ir/relations.h"
#include "quantizer/dependency_order.h"
#include "quantizer/quantize_data.h"
#include "quantizer/quantizer_utils.h"

namespace ruvo::quantizer {
namespace {

using Params = std::vector<QuantizationParameters>;

// Scales compare as floats, so a NaN scale never matches.
bool SameParams(const Params& a, const Params& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].scale == b[i].scale) || a[i].zero_point != b[i].zero_point) return false;
  }
  return true;
}

std::vector<ir::QuantizationParameter> ToGraphParams(const Params& params) {
  std::vector<ir::QuantizationParameter> result;
  result.reserve(params.size());
  for (const auto& p : params) result.push_back({p.scale, p.zero_point});
  return result;
}

// Consumers that read a convolution or bias result in the Int32 accumulator
// domain and convert it themselves.
bool IsAccumulatorConsumer(const ir::InternalOperator& op) {
  // The kinds listed here fetch such an input through QType or AccumulatorFor. For a reader of any
  // other kind, ReplaceConv and the BiasAdd overload queue a cast chain, which it has to collect
  // with QTypeCasted. A new kind must agree on both sides, or it reads the raw accumulator or
  // leaves its chain unread.
  return op.is<ir::ReLU>() || op.is<ir::BiasAdd>() || op.is<ir::LeakyReLUFp>() ||
         op.is<ir::SiLUFp>() || op.is<ir::HSwishFp>() || op.is<ir::HardTanh>();
}

// The Int32 value an activation turns into its output: the tensor, its
// domain, and whether the chain still lacks the bias the act unit adds.
struct Accumulator {
  ir::Tensor tensor;
  Params params;
  // True when the accumulator comes straight from a convolution; the chain then adds a bias of
  // zeros.
  bool needs_bias = false;
};

// Upper clip bound of an 8-bit type; nullopt for the others.
std::optional<float> ClipMax(ir::DataType type) {
  if (type == ir::DataType::UInt8) return 255.0f;
  if (type == ir::DataType::Int8) return 127.0f;
  return std::nullopt;
}

// Lower clip bound of an 8-bit type: a signed map keeps its negative half.
float ClipMin(ir::DataType type) { return type == ir::DataType::Int8 ? -128.0f : 0.0f; }

int32_t CheckedDim(int64_t value) {
  // Callers compute in 64 bits, so a sum, or a product of two checked dimensions, arrives exact
  // and is tested before it is narrowed.
  RUVO_CHECK_INPUT(value >= 0 && value <= std::numeric_limits<int32_t>::max(), "Padded shape out of range");
  return static_cast<int32_t>(value);
}

// Domains are looked up under the float graph's ids, while the emitted nodes may read redirected
// ids. The visitor keeps references to the output graph, the relations and the map, so all three
// must outlive it.
class QuantizeReplaceVisitor {
 public:
  QuantizeReplaceVisitor(ir::InternalGraph& out_graph, const compile::Relations& relations,
                         const QuantizationParamMap& qparam_data)
      : out_graph(out_graph), relations(relations), qparam_data(qparam_data) {}

  void operator()(const nop::EmptyVariant&) { RUVO_REFUSE("Called with empty variant"); }

  void operator()(const ir::Var& op) {
    const ir::Tensor t = QType(op.output);
    // The graph itself records the domains of its inputs here and of its outputs in the OutputNode
    // overload.
    out_graph.qparams.emplace(t.id, ToGraphParams(Info(op.output).q_params));
    Append(ir::Var{t});
  }

  void operator()(const ir::FloatVecConstant& op) {
    const QuantizationParamNodeInfo d = Info(op.output);
    // The type of the domain picks the storage. PassDeriveQParams gives a bias the Int32 domain of
    // its convolution's accumulator, so it can be added to that accumulator without conversion.
    switch (d.dtype) {
      case ir::DataType::Int32:
        Append(ir::Int32VecConstant{QuantizeData<int32_t>(op.data, op.output.shape, d),
                                    QType(op.output)});
        return;
      case ir::DataType::Int8:
        Append(ir::Int8VecConstant{QuantizeData<int8_t>(op.data, op.output.shape, d),
                                   QType(op.output)});
        return;
      case ir::DataType::UInt8: {
        // Saturated to the unsigned range; the record holds the same bytes.
        const auto bytes = QuantizeData<uint8_t>(op.data, op.output.shape, d);
        // A byte of 200 is stored as -56; the tensor keeps the type UInt8, which tells how to read
        // it.
        Append(ir::Int8VecConstant{std::vector<int8_t>(bytes.begin(), bytes.end()),
                                   QType(op.output)});
        return;
      }
      case ir::DataType::Float32:
        break;
    }
    RUVO_REFUSE("Cannot quantize constant to type " << d.dtype);
  }

  void operator()(const ir::AddOp& op) {
    ir::QuantizedAdd q;
    q.lhs = QTypeCasted(op.lhs);
    // The lookup uses op.lhs because q.lhs may already carry a redirected id that the map does not
    // know.
    BindQParams(Info(op.lhs).q_params, q.lhs_scale, q.lhs_zero_point);
    q.rhs = QTypeCasted(op.rhs);
    BindQParams(Info(op.rhs).q_params, q.rhs_scale, q.rhs_zero_point);
    q.output = QType(op.output);
    BindQParams(Info(op.output).q_params, q.output_scale, q.output_zero_point);
    Append(q);
  }

  // A pooled tensor keeps its input's domain: no constants.
  void operator()(const ir::MaxPool2d& op) {
    ir::MaxPool2d q = op;
    q.input = QTypeCasted(op.input);
    q.output = QType(op.output);
    Append(q);
  }
  void operator()(const ir::AvgPooling2d& op) {
    const ir::Tensor input = QTypeCasted(op.input);
    Append(ir::AvgPooling2d{input, QType(op.output)});
  }

  void operator()(const ir::OutputNode& op) {
    ir::OutputNode q;
    for (const auto& t : op.outputs) {
      const Params& p = Info(t).q_params;
      q.outputs.push_back(QTypeCasted(t));
      // The record goes under the redirected id, the one the quantized output node lists: a
      // convolution output c may appear here as c_7_convCast.
      out_graph.qparams.emplace(q.outputs.back().id, ToGraphParams(p));
    }
    Append(q);
  }

  void operator()(const ir::Conv2d& op) { ReplaceConv<ir::QuantizedConv2d>(op); }
  void operator()(const ir::TransConv2d& op) { ReplaceConv<ir::QuantizedTransConv2d>(op); }

  void operator()(const ir::BiasAdd& op) {
    // PassDeriveQParams copies the accumulator's domain to the bias, so these parameters describe
    // the input side of the cast chain below.
    const Params bp = Info(op.bias).q_params;
    const Params out_params = Info(op.output).q_params;
    const ir::DataType out_type = Info(op.output).dtype;
    // Each reader gets a BiasAdd of its own. With a ReLU and a pooling behind b, two copies are
    // queued but only one cast chain, the one for the pooling. The copies compute the same value,
    // so it does not matter which of them a reader takes.
    for (const auto& consumer : relations.consumers.at(op.output.id)) {
      const ir::Tensor data = QType(op.data);
      const ir::Tensor bias = QType(op.bias);
      ir::Tensor dup = op.output;
      dup.type = ir::DataType::Int32;
      dup.id = op.output.id + GetNextId() + "_dup";
      if (!IsAccumulatorConsumer(relations.ops.at(consumer))) {
        // ConvQtzCast writes types into the tensors it is given, so it works on copies and leaves
        // dup as it is.
        ir::Tensor in = dup;
        ir::Tensor cast = dup;
        cast.id = dup.id + "_biasCast";
        ConvQtzCast(in, cast, bp, out_params, ir::DataType::Int32, out_type, false, std::nullopt);
        casted_redirect_map_[op.output.id].push_back(cast.id);
      }
      Append(ir::BiasAdd{data, bias, dup});
      // Queued for accumulator readers and cast readers alike, since QTypeCasted takes a copy from
      // this queue too.
      dup_redirect_map_[op.output.id].push_back(dup.id);
    }
  }

  void operator()(const ir::ReLU& op) {
    const QuantizationParamNodeInfo qinfo_out = Info(op.output);
    RUVO_CHECK_INPUT(qinfo_out.q_params.size() == 1, "Only per tensor quantization supported for ReLU transformation");
    // The zero point is the quantized 0.0, hence the lower bound of the ReLU.
    const int32_t z = qinfo_out.q_params.front().zero_point;
    ir::Tensor i;
    if (relations.ops.at(op.input.id).is<ir::AddOp>()) {
      // The add's output shares the ReLU's domain: the act unit behind the
      // add clips it.
      i = QType(op.input);
    } else {
      Accumulator acc = AccumulatorFor(op.input);
      ir::Tensor o = op.output;
      // A nonzero zero point needs a second clip, so the chain ends in an intermediate tensor;
      // otherwise it writes the ReLU's output directly.
      if (z != 0) o.id = op.output.id + "_cast";
      ConvQtzCast(acc.tensor, o, acc.params, qinfo_out.q_params, ir::DataType::Int32,
                  qinfo_out.dtype, acc.needs_bias, std::nullopt, 0.0f);
      // With zero point 0 the chain's clip at 0 is the ReLU.
      if (z == 0) return;
      i = o;
    }
    const std::optional<float> upper = ClipMax(qinfo_out.dtype);
    if (!upper) RUVO_REFUSE("Unsupported type for ReLU operation");
    i.type = qinfo_out.dtype;
    // For a UInt8 output with zero point 10, a quantized 4 stands for a negative value and is
    // raised to 10, which is 0.0, while 11 to 255 pass unchanged.
    Append(ir::Clip{static_cast<float>(z), *upper, i, QType(op.output)});
  }

  void operator()(const ir::HardTanh& op) {
    Accumulator acc = AccumulatorFor(op.input);
    ir::Tensor o = op.output;
    const QuantizationParamNodeInfo d_out = Info(op.output);
    // Clipping quantized values against quantized bounds equals clipping the real ones. At scale
    // 0.125 and zero point 50, limits of -1 and 1 become 42 and 58.
    const auto bounds = QuantizeData<int32_t>({op.min_val, op.max_val}, ir::Shape{{2}, 1, 2}, d_out);
    // Below the type's range the cast saturates anyway.
    const float q_min = std::max(static_cast<float>(bounds[0]), ClipMin(d_out.dtype));
    // The bounds replace those of the type in the chain's own clip, so no separate Clip node is
    // needed.
    ConvQtzCast(acc.tensor, o, acc.params, d_out.q_params, ir::DataType::Int32, d_out.dtype,
                acc.needs_bias, bounds[1], q_min);
  }

  void operator()(const ir::LeakyReLUFp& op) {
    ir::Tensor c = op.output;
    c.id = op.output.id + "_cast";
    Accumulator acc = AccumulatorFor(op.input);
    const QuantizationParamNodeInfo& d_out = Info(op.output);
    // No bounds are passed: values below the zero point stand for negatives and must survive until
    // the slope is applied.
    ConvQtzCast(acc.tensor, c, acc.params, d_out.q_params, ir::DataType::Int32, d_out.dtype,
                acc.needs_bias, std::nullopt);
    ir::LeakyReLU q;
    q.input = c;
    // The chain has already moved the value into the output's domain, so input and output take the
    // same constants.
    BindQParams(d_out.q_params, q.input_scale, q.input_zero_point);
    q.output = QType(op.output);
    BindQParams(d_out.q_params, q.output_scale, q.output_zero_point);
    q.negative_slope = op.slope;
    Append(q);
  }

  void operator()(const ir::SiLUFp& op) {
    ir::SiLU q;
    // The input stays Int32: it is requantized into the domain of op.input, but no clip or cast
    // follows.
    q.input = ConvStructureForSiLUAndHSwish(op.input);
    BindQParams(Info(op.input).q_params, q.input_scale, q.input_zero_point);
    BindQParams(Info(op.input).q_params, q.sigmoid_scale, q.sigmoid_zero_point);
    q.output = QType(op.output);
    BindQParams(Info(op.output).q_params, q.output_scale, q.output_zero_point);
    Append(q);
  }

  void operator()(const ir::HSwishFp& op) {
    ir::HSwish q;
    q.input = ConvStructureForSiLUAndHSwish(op.input);
    BindQParams(Info(op.input).q_params, q.input_scale, q.input_zero_point);
    q.output = QType(op.output);
    BindQParams(Info(op.output).q_params, q.output_scale, q.output_zero_point);
    Append(q);
  }

  void operator()(const ir::Concatenate& op) {
    const Params po = Info(op.output).q_params;
    ir::Concatenate q;
    q.axis = op.axis;
    for (const auto& input : op.inputs) {
      const Params pi = Info(input).q_params;
      ir::Tensor t = QTypeCasted(input);
      // The emitted concatenation carries no scales, so each input has to be in the output's
      // domain before it is joined. Inputs that already match get no extra node.
      if (!SameParams(pi, po)) t = Requantize(t, pi, po);
      q.inputs.push_back(t);
    }
    q.output = QType(op.output);
    Append(q);
  }

  void operator()(const ir::UpsamplingFp& op) {
    ir::Upsampling q;
    q.method = op.method;
    q.coordinate_transformation_mode = op.coordinate_transformation_mode;
    q.input = QTypeCasted(op.input);
    // The output's domain serves for the input as well, because PassDeriveQParams copies one to
    // the other.
    BindQParams(Info(op.output).q_params, q.input_scale, q.input_zero_point);
    q.output = QType(op.output);
    Append(q);
  }

  // Quantized, accelerator and observer kinds: a stripped float graph holds
  // none of them.
  template <typename Op>
  void operator()(const Op&) {
    // Overload resolution prefers the plain overloads above, so a float kind without one of its
    // own also ends up here and is refused.
    RUVO_REFUSE("Quantization transformation of node " << RecordTypeName<Op>()
               << " not supported.");
  }

 private:
  const QuantizationParamNodeInfo& GetNodeInfo(const ir::Tensor& t) const {
    // The returned reference points into the map, which the visitor never changes, so it stays
    // valid for the visitor's lifetime.
    RUVO_CHECK_INPUT(qparam_data.count(t.id), "Could not find quantization information for node " << t.id);
    return qparam_data.at(t.id);
  }
  const QuantizationParamNodeInfo& Info(const ir::Tensor& t) const { return GetNodeInfo(t); }

  // "_" and the next counter value; ids stay unique past 2^31 since the
  // counter is printed unsigned.
  std::string GetNextId() {
    const auto n = static_cast<uint32_t>(out_graph.id_counter);
    // After 2147483647 the stored counter turns negative, and the cast above reads it back as
    // 2147483648.
    out_graph.id_counter = static_cast<int32_t>(n + 1);
    std::string tag = "_";
    tag += std::to_string(n);
    return tag;
  }

  // More than a lookup: for the output of a BiasAdd, each call takes one copy out of the queue.
  // Call it once per read; an extra call uses up another reader's copy, and the last reader then
  // fails the check.
  ir::Tensor QType(const ir::Tensor& t) {
    ir::Tensor r = t;
    r.type = GetNodeInfo(t).dtype;
    const auto it = dup_redirect_map_.find(t.id);
    if (it != dup_redirect_map_.end()) {
      RUVO_CHECK_INPUT(!dup_redirect_map_.at(t.id).empty(), "No duplicated node left to be consumed for id " << t.id);
      r.id = it->second.front();
      it->second.pop_front();
    }
    return r;
  }

  ir::Tensor QTypeCasted(const ir::Tensor& t) {
    // QType runs first so that a cast reader also uses up its BiasAdd copy. Its id is then
    // replaced by that of the cast, while the type, taken from the domain, already fits the cast's
    // result.
    ir::Tensor r = QType(t);
    const auto it = casted_redirect_map_.find(t.id);
    if (it != casted_redirect_map_.end()) {
      RUVO_CHECK_INPUT(!casted_redirect_map_.at(t.id).empty(), "No casted node left to be consumed for id " << t.id);
      r.id = it->second.front();
      it->second.pop_front();
    }
    return r;
  }

  // Adds two new constants to the output graph on each call, with one element for a per-tensor
  // domain and one per channel otherwise.
  void BindQParams(const Params& params, ir::Tensor& scale, ir::Tensor& zero_point) {
    std::vector<float> scales;
    std::vector<int32_t> zero_points;
    for (const auto& p : params) {
      scales.push_back(p.scale);
      zero_points.push_back(p.zero_point);
    }
    // The length is taken before the scales are moved away.
    const auto n = static_cast<int32_t>(scales.size());
    scale = out_graph.Add<ir::FloatVecConstant>("FloatVecConstant", ir::DataType::Float32,
                                                ir::Shape{{n}, 1, n}, std::move(scales));
    zero_point = out_graph.AddInt32Vec(zero_points);
  }

  ir::Tensor Requantize(const ir::Tensor& t, const Params& from, const Params& to) {
    ir::Requantize q;
    q.input = t;
    BindQParams(from, q.input_scale, q.input_zero_point);
    BindQParams(to, q.output_scale, q.output_zero_point);
    // Shape and type carry over from the input, so an Int32 value stays Int32 and only its domain
    // changes; narrowing is left to a later Cast.
    q.output = t;
    q.output.id = t.id + GetNextId() + "_req";
    Append(q);
    return q.output;
  }

  // A zero bias over the channels (dimension 1) of `in`.
  void DummyBiasAdd(const ir::Tensor& in, const ir::Tensor& out, ir::DataType type) {
    // The channel count is read from dimension 1, so a shape of 1x16x8x8 gets 16 zeros.
    RUVO_CHECK_INPUT_OP(in.shape.shape.size(), >, 1u, "Bias needs a channel dimension: " << in.id);
    const int32_t c = in.shape.shape[1];
    // A negative count would turn into an enormous vector length below.
    RUVO_CHECK_INPUT_OP(c, >=, 0, "Negative channel count: " << in.id);
    const ir::Tensor bias = out_graph.AddInt32Vec(std::vector<int32_t>(c, 0));
    ir::Tensor data = in;
    data.type = type;
    ir::Tensor output = out;
    output.type = type;
    Append(ir::BiasAdd{data, bias, output});
  }

  // The cast chain from the Int32 accumulator domain into `out`: optional
  // zero bias, a requantisation, a clip into the
  // target range (or the given bounds) and a cast when the types differ.
  void ConvQtzCast(ir::Tensor& in, ir::Tensor& out, const Params& in_params,
                   const Params& out_params, ir::DataType in_type, ir::DataType out_type,
                   bool add_bias, std::optional<int32_t> clip_max, std::optional<float> clip_min = std::nullopt) {
    // The types are set on the caller's tensors as well: SignedInput returns its map with the Int8
    // type assigned here.
    in.type = in_type;
    out.type = out_type;
    ir::Tensor cur = in;
    if (add_bias) {
      cur.id = in.id + GetNextId() + "_bias";
      DummyBiasAdd(in, cur, in_type);
    }
    // Also between equal domains: the act unit takes the chain only with its
    // Requantize (a one-channel identity convolution keeps the map's scale).
    cur = Requantize(cur, in_params, out_params);
    std::optional<float> upper = ClipMax(out_type);
    // A given upper bound replaces that of the type. Without one, a target type that is not 8 bits
    // wide is refused.
    if (clip_max) upper = static_cast<float>(*clip_max);
    if (!upper) RUVO_REFUSE("Unsupported type for clip casting");
    // The clip still works on in_type values. When the types differ it writes an intermediate
    // tensor, and the Cast produces the real output; when they agree the clip writes the output
    // itself.
    ir::Tensor clip_out = out;
    clip_out.type = in_type;
    if (in_type != out_type) {
      clip_out.id = out.id + "_clipped";
      // Appended ahead of the Clip that feeds it; the final sort puts the two in order.
      Append(ir::Cast{clip_out, out});
    }
    Append(ir::Clip{clip_min.value_or(ClipMin(out_type)), *upper, cur, clip_out});
  }

  // The accumulator domain of a convolution of either kind; nullopt for
  // every other producer.
  std::optional<Params> ConvAccumulatorDomain(const ir::InternalOperator& producer) const {
    if (const auto* conv = producer.get<ir::Conv2d>()) return AccumulatorDomain(*conv);
    if (const auto* conv = producer.get<ir::TransConv2d>()) return AccumulatorDomain(*conv);
    return std::nullopt;
  }
  template <typename Conv>
  Params AccumulatorDomain(const Conv& conv) const {
    // Computed from input and weights rather than looked up under the output's id, because
    // PassDeriveQParams leaves a measured domain there in place. Input scale 0.5 and weight scale
    // 0.25 give an accumulator scale of 0.125.
    return DomainMul(Info(conv.input).q_params, Info(conv.weights).q_params);
  }

  // What an activation reading `input` turns into its output: the
  // accumulator of the convolution (and bias) in front of it, or else that
  // of an identity convolution over the map it reads.
  Accumulator AccumulatorFor(const ir::Tensor& input) {
    // Each path fetches the input exactly once, through QType or, in IdentityConv, through
    // QTypeCasted, so the reader uses up just its own queue entry.
    const auto& producer = relations.ops.at(input.id);
    if (const auto domain = ConvAccumulatorDomain(producer)) return {Int32(QType(input)), *domain, true};
    if (const auto* bias = producer.get<ir::BiasAdd>()) {
      // The domain comes from the convolution in front of the bias, since the entry of the bias
      // output may be a measured one.
      const auto domain = ConvAccumulatorDomain(relations.ops.at(bias->data.id));
      RUVO_CHECK_INPUT(domain.has_value(), "Input on data path to " << bias->output.id << " is not a Conv");
      return {Int32(QType(input)), *domain, false};
    }
    return IdentityConv(input);
  }

  static ir::Tensor Int32(ir::Tensor t) {
    t.type = ir::DataType::Int32;
    return t;
  }

  // The act unit computes activations behind a convolution only: a 1x1
  // depthwise convolution of ones at weight scale 1 passes the map through
  // unchanged into an accumulator of the map's own scale.
  Accumulator IdentityConv(const ir::Tensor& input) {
    // With input scale 0.5 and zero point 10, a byte of 14 becomes (14 - 10) * 1 = 4 in an
    // accumulator of scale 0.5 * 1, which is still 2.0.
    const QuantizationParamNodeInfo d_in = Info(input);
    RUVO_CHECK_INPUT(d_in.q_params.size() == 1, "Only per tensor quantization allowed for QConv");
    // The channel count is read from dimension 1, and the kernel built below is four-dimensional.
    RUVO_CHECK_INPUT_OP(input.shape.shape.size(), ==, 4u, "Activation input needs four dimensions: " << input.id);
    const int32_t channels = input.shape.shape[1];
    RUVO_CHECK_INPUT_OP(channels, >, 0, "Activation input needs channels: " << input.id);
    const auto per_channel = static_cast<size_t>(channels);
    ir::QuantizedConv2d q;
    q.dilations = {1, 1};
    q.strides = {1, 1};
    // As many groups as channels keep the channels apart, so each one meets only its own weight of
    // 1.
    q.groups = channels;
    q.outputChannels = channels;
    q.input = QTypeCasted(input);
    q.weights = out_graph.Add<ir::Int8VecConstant>("Int8VecConstant", ir::DataType::Int8,
                                                   ir::Shape{{channels, 1, 1, 1}, 4, channels},
                                                   std::vector<int8_t>(per_channel, 1));
    const Params unit(per_channel, QuantizationParameters{1.0f, 0});
    BindQParams(d_in.q_params, q.input_scale, q.input_zero_point);
    BindQParams(unit, q.weight_scale, q.weight_zero_point);
    q.output = Int32(input);
    q.output.id = input.id + GetNextId() + "_identity";
    Append(q);
    // No BiasAdd follows this convolution, so the chain has to supply the zeros.
    return {q.output, DomainMul(d_in.q_params, unit), true};
  }

  template <typename QConv, typename Conv>
  void ReplaceConv(const Conv& op) {
    const QuantizationParamNodeInfo conv_in_qinfo = Info(op.input);
    RUVO_CHECK_INPUT(conv_in_qinfo.q_params.size() == 1, "Only per tensor quantization allowed for QConv");
    constexpr bool kTransposed = std::is_same_v<Conv, ir::TransConv2d>;
    Params in_params = conv_in_qinfo.q_params;
    ir::Tensor x;
    if constexpr (kTransposed) {
      x = SignedInput(op.input);
      // SignedInput returns a map with zero point 0 on both of its paths, so the node's constants
      // must say 0 even where the domain map holds another value. The scale is unchanged.
      in_params.front().zero_point = 0;
    } else {
      x = QTypeCasted(op.input);
    }
    const ir::Padding& pad = op.padding;
    // A transposed convolution's padding crops its output: a Pad in front
    // would widen the input instead, so the node keeps it.
    const bool padded = pad.top != 0 || pad.bottom != 0 || pad.left != 0 || pad.right != 0;
    if (padded && !kTransposed) {
      const ir::Shape& s = x.shape;
      RUVO_CHECK_INPUT(s.rank == 4, "");
      RUVO_CHECK_INPUT_OP(s.shape.size(), ==, 4u, "Shape rank does not match its dims: " << x.id);
      ir::Tensor p = x;
      p.id = op.output.id + "_padded";
      // Padding of 1 on each side turns a 1x3x32x32 input into 1x3x34x34 with 3468 elements. A sum
      // that comes out negative is refused.
      const int32_t h = CheckedDim(int64_t{s.shape[2]} + pad.top + pad.bottom);
      const int32_t w = CheckedDim(int64_t{s.shape[3]} + pad.left + pad.right);
      const int32_t planes = CheckedDim(int64_t{CheckedDim(s.shape[0])} * CheckedDim(s.shape[1]));
      // Multiplying one checked factor at a time keeps each intermediate product within 64 bits.
      const int32_t size = CheckedDim(int64_t{CheckedDim(int64_t{planes} * h)} * w);
      p.shape = ir::Shape{{s.shape[0], s.shape[1], h, w}, 4, size};
      // The fill value is the zero point, the byte that stands for 0.0; filling with a plain 0
      // would add a border of another value whenever the zero point is not 0.
      Append(ir::Pad{x, pad, static_cast<double>(conv_in_qinfo.q_params.front().zero_point), p});
      x = p;
    }
    QConv q;
    q.dilations = op.dilations;
    q.strides = op.strides;
    q.groups = op.groups;
    q.outputChannels = op.outputChannels;
    // Set only here, because an ordinary convolution has its padding applied by the Pad node and
    // would otherwise be padded twice.
    if (kTransposed) q.padding = pad;
    q.input = x;
    q.weights = QType(op.weights);
    BindQParams(in_params, q.input_scale, q.input_zero_point);
    BindQParams(Info(op.weights).q_params, q.weight_scale, q.weight_zero_point);
    // The accumulator keeps the float graph's id, under which a BiasAdd or an activation reads it
    // directly.
    q.output = op.output;
    q.output.type = ir::DataType::Int32;
    const Params acc = DomainMul(Info(op.input).q_params, Info(op.weights).q_params);
    const QuantizationParamNodeInfo d_out = Info(op.output);
    // Each reader that cannot take the accumulator gets its own chain and queue entry. The chain
    // adds a zero bias, since no BiasAdd stands behind this convolution for that reader.
    for (const auto& consumer : relations.consumers.at(op.output.id)) {
      if (IsAccumulatorConsumer(relations.ops.at(consumer))) continue;
      ir::Tensor in = q.output;
      ir::Tensor cast = q.output;
      cast.id = op.output.id + GetNextId() + "_convCast";
      ConvQtzCast(in, cast, acc, d_out.q_params, ir::DataType::Int32, d_out.dtype, true,
                  std::nullopt);
      casted_redirect_map_[op.output.id].push_back(cast.id);
    }
    Append(q);
  }

  // A transposed convolution reads a signed map with zero point 0. A map in
  // an unsigned domain (its reduced range 0..127 keeps the difference to its
  // zero point within a signed byte) goes through an identity convolution
  // that subtracts the zero point and keeps the scale.
  ir::Tensor SignedInput(const ir::Tensor& input) {
    const QuantizationParamNodeInfo& d_in = Info(input);
    // Such a map already has the form required, so no extra convolution is spent on it.
    if (d_in.dtype == ir::DataType::Int8 && d_in.q_params.front().zero_point == 0) return QTypeCasted(input);
    Accumulator acc = IdentityConv(input);
    ir::Tensor signed_map = input;
    signed_map.id = input.id + GetNextId() + "_signed";
    // Same scale, zero point 0: with a zero point of 30, byte 0 becomes -30 and byte 127 becomes
    // 97, both within Int8.
    ConvQtzCast(acc.tensor, signed_map, acc.params, {{d_in.q_params.front().scale, 0}}, ir::DataType::Int32,
                ir::DataType::Int8, acc.needs_bias, std::nullopt);
    return signed_map;
  }

  // The accumulator behind `p` (see AccumulatorFor) with its bias,
  // requantized into the domain of `p`.
  ir::Tensor ConvStructureForSiLUAndHSwish(const ir::Tensor& p) {
    const Accumulator acc = AccumulatorFor(p);
    ir::Tensor t = acc.tensor;
    if (acc.needs_bias) {
      t.id += "_bias";
      DummyBiasAdd(acc.tensor, t, ir::DataType::Int32);
    }
    // Unlike ConvQtzCast, this ends with the requantization and returns an Int32 tensor, which the
    // SiLU or HSwish node reads as its input.
    return Requantize(t, acc.params, Info(p).q_params);
  }

  template <typename Op>
  void Append(const Op& op) {
    out_graph.operators.emplace_back(op);
  }

  ir::InternalGraph& out_graph;
  const compile::Relations& relations;
  const QuantizationParamMap& qparam_data;
  // From the float id of a BiasAdd output to the copies not yet taken, one for each reader.
  std::map<std::string, std::deque<std::string>> dup_redirect_map_;
  // From the float id of a convolution or BiasAdd output to the ends of its cast chains, one for
  // each reader that cannot use the accumulator.
  std::map<std::string, std::deque<std::string>> casted_redirect_map_;
};

}  // namespace

ir::InternalModule PassReplaceQuantized(const ir::InternalModule& mod,
                                        const QuantizationParamMap& qparam_data) {
  const auto [name, graph] = GetFunc(mod);
  const compile::Relations relations(graph);
  ir::InternalModule result;
  ir::InternalGraph& out_graph = result.AddFunction(name);
  // Continues the float graph's counter, so that new ids do not repeat numbers it has already
  // given out.
  out_graph.id_counter = graph.id_counter;
  QuantizeReplaceVisitor visitor(out_graph, relations, qparam_data);
  // The redirect queues are filled by producers and emptied by readers, so this order has to put
  // producers first.
  for (const auto& id : relations.order) relations.ops.at(id).Visit(visitor);
  // Needed because cast chains are appended before the convolution or BiasAdd that feeds them, and
  // each Cast before its Clip.
  out_graph.operators = SortInDependencyOrder(out_graph.operators);
  return result;
}

}  // namespace ruvo::quantizer
