/*
 * Runs convolutions, deconvolutions, ReLU, additions and max pooling through oneDNN on dense
 * caller buffers. Each operation object builds its primitive and unbound memories once; Execute
 * then attaches the caller's pointers, runs on the calling thread's stream and waits. A
 * convolution lets oneDNN choose its layouts and reorders between those and the dense ones where
 * they differ, unless the caller hands over NHWC arrays that fit. Its result can be deferred:
 * Execute returns true, and WriteDeferredResult, after RecomputeDeferredResult if nothing was
 * kept, fills the dense destination later. The handles are members, so one object serves one run
 * at a time.
 */
#include "interpreter/dnnl_ops.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <omp.h>

#include "interpreter/interpreter_utils.h"
#include "interpreter/omp_thread_count.h"
#include "ir/internal_check.h"

namespace ruvo::execute::dnnl_ops {
namespace {

using dnnl::memory;
using tag = memory::format_tag;

memory::dims Dims(const ir::Shape& shape) { return {shape.shape.begin(), shape.shape.end()}; }

template <typename Node>
constexpr bool kIsDeconvolution =
    std::is_same_v<Node, ir::TransConv2d> || std::is_same_v<Node, ir::QuantizedTransConv2d>;

template <typename Primitive>
constexpr dnnl::algorithm kDirect = std::is_same_v<Primitive, dnnl::convolution_forward>
                                        ? dnnl::algorithm::convolution_direct
                                        : dnnl::algorithm::deconvolution_direct;

// The shapes and geometry a (de)convolution hands oneDNN.
struct ConvGeometry {
  memory::dims src, weights, dst, bias, strides, dilates, pad_l, pad_r;
  bool grouped = false;
};

// The constructor and MakeConvPd both derive their descriptors from here, so the caller's layouts
// and the primitive's describe the same shapes.
template <typename Node>
ConvGeometry Geometry(const Node& n, ConvTypes types) {
  const auto& in = n.input.shape.shape;
  const auto& w = n.weights.shape.shape;
  ConvGeometry g;
  g.grouped = n.groups > 1;
  g.weights = Dims(n.weights.shape);
  if (g.grouped) {
    // oneDNN wants groups as a leading fifth dim, with per-group counts behind it: 4 groups, 8
    // inputs and 12 outputs become {4, 3, 2, h, w}. The element count stays that of the four-dim
    // weights.
    g.weights = {n.groups, n.outputChannels / n.groups, in.at(1) / n.groups, w.at(2), w.at(3)};
  }
  g.src = {in.at(0), in.at(1), in.at(2), in.at(3)};
  g.dst = Dims(n.output.shape);
  g.bias = {n.outputChannels};
  g.strides = {n.strides.h, n.strides.w};
  // The IR counts an undilated kernel as dilation 1, oneDNN as 0.
  g.dilates = {n.dilations.h - 1, n.dilations.w - 1};
  g.pad_l = {n.padding.top, n.padding.left};
  g.pad_r = {n.padding.bottom, n.padding.right};
  const bool float_dst = types.dst == memory::data_type::f32 || types.dst == memory::data_type::f16;
  // A 224-row input with padding 1 and 1 becomes a 226-row source without padding, and the
  // caller's buffer must really hold those rows. Deconvolutions and float results keep the node's
  // own padding.
  if (!kIsDeconvolution<Node> && !float_dst) {
    // The integer convolution reads an input its caller padded with the zero point.
    g.src[2] += n.padding.top + n.padding.bottom;
    g.src[3] += n.padding.left + n.padding.right;
    g.pad_l = {0, 0};
    g.pad_r = {0, 0};
  }
  return g;
}

// Runs `make`, turning oneDNN's refusal into one that names the node.
template <typename F>
auto NamingNode(const std::string& node, F&& make) {
  try {
    return make();
  } catch (const dnnl::error& e) {
    throw std::invalid_argument("oneDNN cannot compute node " + node + ": " + e.what());
  }
}

template <typename Node, typename Primitive>
typename Primitive::primitive_desc MakeConvPd(const Node& node, ConvTypes types) {
  return NamingNode(node.output.id, [&] {
  const ConvGeometry g = Geometry(node, types);
  // Float convolutions take the layouts oneDNN prefers on every processor; an
  // integer one keeps the dense result except where the processor has VNNI,
  // the only place its blocked int8 kernels pay off.
  const bool float_dst = types.dst == memory::data_type::f32;
  // With tag any the chosen layout is read back from the primitive descriptor, and the class
  // reorders the result where it is not abcd.
  const tag dst_tag = float_dst || __builtin_cpu_supports("avx512vnni") ? tag::any : tag::abcd;
  const typename Primitive::desc desc(
      dnnl::prop_kind::forward_inference, kDirect<Primitive>, memory::desc(g.src, types.src, tag::any),
      memory::desc(g.weights, types.weights, tag::any), memory::desc(g.bias, types.bias, tag::a),
      memory::desc(g.dst, types.dst, dst_tag), g.strides, g.dilates, g.pad_l, g.pad_r);
  typename Primitive::primitive_desc pd(desc, CpuEngine());
  // oneDNN 2.6's brgemm float convolution writes garbage for some dilated
  // kernels over padded maps (a 7x7 kernel, dilation 2, padding 6): dilated
  // float convolutions take the next implementation.
  const bool dilated = g.dilates[0] > 0 || g.dilates[1] > 0;
  if (float_dst && dilated) {
    // The name is tested first, so next_impl advances only while a brgemm implementation is
    // selected; the loop also ends when no alternative is left.
    while (std::string_view(pd.impl_info_str()).starts_with("brg") && pd.next_impl()) {
    }
  }
  return pd;
  });
}

dnnl::eltwise_forward::primitive_desc ReLUPd(const ir::ReLU& node) {
  return NamingNode(node.output.id, [&] {
    const memory::desc desc(Dims(node.input.shape), ConvertToDnnlType(node.input.type), tag::abcd);
    return dnnl::eltwise_forward::primitive_desc(
        dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference,
                                    dnnl::algorithm::eltwise_relu, desc, 0.0f, 0.0f),
        CpuEngine());
  });
}

// The add of `first` and a broadcast `second` into `output`, in `type`.
dnnl::binary::primitive_desc AddPd(ir::DataType type, const ir::Shape& first,
                                   const ir::Shape& second, const ir::Tensor& output) {
  return NamingNode(output.id, [&] {
    const memory::data_type dt = ConvertToDnnlType(type);
    memory::dims first_dims = Dims(first);
    memory::dims second_dims = Dims(second);
    // oneDNN's binary primitive wants equal ranks, and tag abcd wants four dims, so at least one
    // operand must have four already.
    NormalizeBroadcastDims(first_dims, second_dims);
    const dnnl::binary::desc desc(dnnl::algorithm::binary_add,
                                  memory::desc(first_dims, dt, tag::abcd),
                                  memory::desc(second_dims, dt, tag::abcd),
                                  memory::desc(Dims(output.shape), dt, tag::abcd));
    return dnnl::binary::primitive_desc(desc, CpuEngine());
  });
}

// A rank-1 bias is added per channel.
ir::Shape BiasShape(const ir::BiasAdd& node) {
  ir::Shape bias = node.bias.shape;
  // Without this, the padding in NormalizeBroadcastDims would turn {C} into {1, 1, 1, C} and add
  // the bias along the width. Any other shape goes on unchanged, to be broadcast as it stands.
  if (bias.rank == 1 && bias.shape.size() == 1) {
    bias.shape = {1, bias.shape[0], 1, 1};
    bias.rank = 4;
  }
  return bias;
}

dnnl::pooling_v2_forward::primitive_desc PoolingPd(const ir::Tensor& input,
                                                   const ir::Tensor& output,
                                                   const ir::Padding& padding,
                                                   const ir::Strides& strides,
                                                   int32_t kernel_height, int32_t kernel_width,
                                                   dnnl::algorithm algo) {
  return NamingNode(output.id, [&] {
    const memory::data_type type = ConvertToDnnlType(input.type);
    // The {0, 0} is the dilation, which oneDNN counts from zero, so the kernel is contiguous.
    const dnnl::pooling_v2_forward::desc desc(
        dnnl::prop_kind::forward_inference, algo, memory::desc(Dims(input.shape), type, tag::abcd),
        memory::desc(Dims(output.shape), type, tag::abcd), {strides.h, strides.w},
        {kernel_height, kernel_width}, {0, 0}, {padding.top, padding.left},
        {padding.bottom, padding.right});
    return dnnl::pooling_v2_forward::primitive_desc(desc, CpuEngine());
  });
}

// Only submits the copy. The caller must wait on CpuStream before reading `to` or releasing
// `from`; a primitive submitted later to the same in-order stream sees the finished data.
void Reorder(const dnnl::reorder& reorder, const memory& from, const memory& to) {
  reorder.execute(CpuStream(), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
}

}  // namespace

const dnnl::engine& CpuEngine() {
  // Built once, on first use, and shared: memories and primitives have to belong to the same
  // engine to work together.
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& CpuStream() {
  // One stream per thread, so a wait covers only work that the calling thread submitted.
  thread_local dnnl::stream stream(CpuEngine());
  return stream;
}

memory::data_type ConvertToDnnlType(ir::DataType type) {
  switch (type) {
    case ir::DataType::UInt8: return memory::data_type::u8;
    case ir::DataType::Int8: return memory::data_type::s8;
    case ir::DataType::Int32: return memory::data_type::s32;
    case ir::DataType::Float32: return memory::data_type::f32;
  }
  // The four handled types have returned by now, so this condition cannot hold and the check fails
  // for any other value.
  RUVO_CHECK(type == ruvo::ir::DataType::Int32);
  return memory::data_type::undef;
}

void NormalizeBroadcastDims(memory::dims& a, memory::dims& b) {
  // With equal ranks b is picked and nothing is inserted. For {1, 64, 56, 56} and {64, 1, 1} the
  // second becomes {1, 64, 1, 1}.
  memory::dims& shorter = a.size() < b.size() ? a : b;
  const size_t length = std::max(a.size(), b.size());
  shorter.insert(shorter.begin(), length - shorter.size(), 1);
}

void ReadFromDnnlMemory(void* out_ptr, const memory& mem) {
  RUVO_CHECK(out_ptr) << "Unallocated output";
  // The copy is raw, with no reorder, so mem must already have the layout the caller expects and
  // out_ptr room for get_size() bytes.
  const size_t bytes = mem.get_desc().get_size();
  if (bytes > 0) std::memcpy(out_ptr, mem.get_data_handle(), bytes);
}

template <typename Node, typename Primitive>
DnnlConv2DCommon<Node, Primitive>::DnnlConv2DCommon(const Node& node, ConvTypes types)
    : node_(node), types_(types), pd_(MakeConvPd<Node, Primitive>(node, types)) {
  // Keyed by thread count, because oneDNN shapes a primitive to the threads available when it is
  // made.
  primitives_.emplace_back(omp_get_max_threads(), Primitive(pd_));
  const ConvGeometry g = Geometry(node, types);
  user_src_ = memory::desc(g.src, types.src, tag::abcd);
  // Grouped weights are five-dim but dense in row-major order, so the caller's array is read as it
  // lies.
  user_weights_ = memory::desc(g.weights, types.weights, g.grouped ? tag::abcde : tag::abcd);
  user_dst_ = memory::desc(g.dst, types.dst, tag::abcd);
  user_bias_ = memory::desc(g.bias, types.bias, tag::a);
  // Gives nothing when the layouts agree, so that Execute can use the caller's array directly.
  // Otherwise the scratch memory takes the primitive's layout, which is the target for source and
  // weights but the origin for the destination.
  const auto relayout = [](const memory::desc& from, const memory::desc& to,
                           const memory::desc& chosen) -> std::optional<Relayout> {
    if (from == to) return std::nullopt;
    const dnnl::engine& engine = CpuEngine();
    return Relayout{memory(chosen, engine),
                    dnnl::reorder(dnnl::reorder::primitive_desc(engine, from, engine, to))};
  };
  src_relayout_ = relayout(user_src_, pd_.src_desc(), pd_.src_desc());
  weights_relayout_ = relayout(user_weights_, pd_.weights_desc(), pd_.weights_desc());
  dst_relayout_ = relayout(pd_.dst_desc(), user_dst_, pd_.dst_desc());
  const dnnl::engine& engine = CpuEngine();
  // Described but not attached to any data: Execute sets the handles it needs before a run.
  src_ = memory(user_src_, engine, DNNL_MEMORY_NONE);
  weights_ = memory(user_weights_, engine, DNNL_MEMORY_NONE);
  dst_ = memory(user_dst_, engine, DNNL_MEMORY_NONE);
  bias_ = memory(user_bias_, engine, DNNL_MEMORY_NONE);
  const auto nhwc = [&](const memory::dims& dims, memory::data_type type,
                        const memory::desc& chosen) -> std::optional<memory> {
    // Only an exact plain NHWC choice qualifies; with a blocked layout the caller's NHWC array is
    // ignored and the reorder is used.
    const memory::desc desc(dims, type, tag::nhwc);
    if (chosen != desc) return std::nullopt;
    return memory(desc, engine, DNNL_MEMORY_NONE);
  };
  // Only where the layouts differ: otherwise the arrays are the NHWC ones.
  if (src_relayout_) nhwc_src_ = nhwc(g.src, types.src, pd_.src_desc());
  if (dst_relayout_) nhwc_dst_ = nhwc(g.dst, types.dst, pd_.dst_desc());
  result_bytes_ = pd_.dst_desc().get_size();
}

template <typename Node, typename Primitive>
const Primitive& DnnlConv2DCommon<Node, Primitive>::PrimitiveForThreads() {
  const int threads = omp_get_max_threads();
  for (const auto& made : primitives_) {
    if (made.first == threads) return made.second;
  }
  const auto pd = MakeConvPd<Node, Primitive>(node_, types_);
  // The scratch arrays, kept weights and NHWC hand-overs follow the first
  // primitive's layouts: one that chose others cannot take its place.
  const bool same_layouts = pd.src_desc() == pd_.src_desc() &&
                            pd.weights_desc() == pd_.weights_desc() &&
                            pd.dst_desc() == pd_.dst_desc();
  // A candidate with other layouts is replaced by the first primitive, stored under the new count
  // so that the comparison is not repeated.
  primitives_.emplace_back(threads, same_layouts ? Primitive(pd) : primitives_.front().second);
  return primitives_.back().second;
}

template <typename Node, typename Primitive>
void DnnlConv2DCommon<Node, Primitive>::KeepWeights(const void* weights) {
  const memory user(user_weights_, CpuEngine(), const_cast<void*>(weights));
  memory kept(pd_.weights_desc(), CpuEngine());
  if (weights_relayout_) {
    Reorder(weights_relayout_->reorder, user, kept);
    // Waiting here lets the caller release its weights as soon as this returns.
    CpuStream().wait();
  } else {
    std::memcpy(kept.get_data_handle(), weights, user_weights_.get_size());
  }
  // From now on Execute uses this copy and ignores its weights argument, so changed weights need
  // another call.
  kept_weights_ = kept;
}

template <typename Node, typename Primitive>
bool DnnlConv2DCommon<Node, Primitive>::Execute(const void* src, const void* weights, void* dst,
                                                const void* bias, const void* nhwc_src,
                                                void* nhwc_dst, bool defer_dst, bool keep_deferred) {
  dnnl::stream& stream = CpuStream();
  run_threads_ = omp_get_max_threads();
  src_.set_data_handle(const_cast<void*>(src));
  dst_.set_data_handle(dst);
  bias_.set_data_handle(const_cast<void*>(bias));
  const memory* src_mem = &src_;
  // A usable NHWC source saves the reorder, and src is then not read.
  if (nhwc_src != nullptr && nhwc_src_) {
    nhwc_src_->set_data_handle(const_cast<void*>(nhwc_src));
    src_mem = &*nhwc_src_;
  } else if (src_relayout_) {
    Reorder(src_relayout_->reorder, src_, src_relayout_->scratch);
    src_mem = &src_relayout_->scratch;
  }
  const memory* weights_mem = nullptr;
  if (kept_weights_) {
    weights_mem = &*kept_weights_;
  } else {
    weights_.set_data_handle(const_cast<void*>(weights));
    weights_mem = &weights_;
    if (weights_relayout_) {
      Reorder(weights_relayout_->reorder, weights_, weights_relayout_->scratch);
      weights_mem = &weights_relayout_->scratch;
    }
  }
  // By default the primitive writes to the scratch memory if its layout differs from the caller's
  // and straight to dst if not.
  const memory* result = dst_relayout_ ? &dst_relayout_->scratch : &dst_;
  const bool to_caller = nhwc_dst != nullptr && nhwc_dst_;
  if (to_caller) {
    nhwc_dst_->set_data_handle(nhwc_dst);
    result = &*nhwc_dst_;
  }
  PrimitiveForThreads().execute(stream, {{DNNL_ARG_SRC, *src_mem},
                                         {DNNL_ARG_WEIGHTS, *weights_mem},
                                         {DNNL_ARG_BIAS, bias_},
                                         {DNNL_ARG_DST, *result}});
  // With defer_dst the dense destination stays unwritten, which the return value true reports.
  // Without keep_deferred the result exists only in the caller's NHWC buffer and must be
  // recomputed once that is overwritten.
  if (to_caller && defer_dst) {
    // A plain copy keeps the result once the caller's buffer is theirs again.
    stream.wait();
    // dst_relayout_ is set whenever nhwc_dst_ is, so the scratch memory exists and has the same
    // layout as nhwc_dst.
    if (keep_deferred) {
      interpreter::CopyBytes(dst_relayout_->scratch.get_data_handle(), nhwc_dst, result_bytes_);
    }
    return true;
  }
  // Reached with an NHWC destination too, in which case both of the caller's buffers receive the
  // result.
  if (dst_relayout_) Reorder(dst_relayout_->reorder, *result, dst_);
  stream.wait();
  return false;
}

template <typename Node, typename Primitive>
void DnnlConv2DCommon<Node, Primitive>::RecomputeDeferredResult(const void* nhwc_src,
                                                                const void* bias) {
  // The weights are not passed in again, so they must have been kept, and the source must be
  // usable as NHWC.
  RUVO_CHECK(nhwc_src_ && kept_weights_ && dst_relayout_);
  nhwc_src_->set_data_handle(const_cast<void*>(nhwc_src));
  bias_.set_data_handle(const_cast<void*>(bias));
  // oneDNN promises equal results for equal thread counts only.
  const interpreter::OmpThreadCount threads(run_threads_);
  // The thread count has to be in force before PrimitiveForThreads, which looks up the primitive
  // by the current maximum. The result goes to the scratch memory, where WriteDeferredResult
  // expects it.
  PrimitiveForThreads().execute(CpuStream(), {{DNNL_ARG_SRC, *nhwc_src_},
                                              {DNNL_ARG_WEIGHTS, *kept_weights_},
                                              {DNNL_ARG_BIAS, bias_},
                                              {DNNL_ARG_DST, dst_relayout_->scratch}});
  CpuStream().wait();
}

template <typename Node, typename Primitive>
void DnnlConv2DCommon<Node, Primitive>::WriteDeferredResult() {
  // dst_ still points to the buffer given to the last Execute, which must be alive, and the
  // scratch memory must hold that run's result.
  Reorder(dst_relayout_->reorder, dst_relayout_->scratch, dst_);
  CpuStream().wait();
}

template class DnnlConv2DCommon<ir::Conv2d, dnnl::convolution_forward>;
template class DnnlConv2DCommon<ir::QuantizedConv2d, dnnl::convolution_forward>;
template class DnnlConv2DCommon<ir::TransConv2d, dnnl::deconvolution_forward>;
template class DnnlConv2DCommon<ir::QuantizedTransConv2d, dnnl::deconvolution_forward>;

namespace {

constexpr ConvTypes kFloatConv{memory::data_type::f32, memory::data_type::f32,
                               memory::data_type::f32, memory::data_type::f32};

template <typename Node, typename Primitive, typename Bias>
void ConvWithZeroBias(const Node& node, ConvTypes types, const void* input, const void* weights,
                      void* output) {
  // Zero-initialised and alive until Execute returns, which waits for the run. Bias has to match
  // types.bias, float for f32 and int32_t for s32.
  const std::vector<Bias> bias(static_cast<size_t>(node.outputChannels));
  DnnlConv2DCommon<Node, Primitive>(node, types).Execute(input, weights, output, bias.data());
}

}  // namespace

void ExecuteConv2D(const ir::Conv2d& node, BufferMap& outputs) {
  void* output = outputs.at(node.output.id);
  const void* weights = outputs.at(node.weights.id);
  const void* input = outputs.at(node.input.id);
  ConvWithZeroBias<ir::Conv2d, dnnl::convolution_forward, float>(node, kFloatConv, input, weights,
                                                                 output);
}

template <typename T>
void ExecuteConv2DInt8(const ir::QuantizedConv2d& node, const T* input, const int8_t* weights,
                       const int32_t* bias, int32_t* output) {
  // The source type comes from the node, not from T, so the two must agree. The s32 result makes
  // this an integer convolution, so input must already include the padding rows and columns.
  const ConvTypes types{node.input.type == ir::DataType::Int8 ? memory::data_type::s8
                                                              : memory::data_type::u8,
                        memory::data_type::s8, memory::data_type::s32, memory::data_type::s32};
  DnnlConv2DCommon<ir::QuantizedConv2d, dnnl::convolution_forward>(node, types)
      .Execute(input, weights, output, bias);
}

template void ExecuteConv2DInt8<unsigned char>(const ir::QuantizedConv2d&, const unsigned char*,
                                               const int8_t*, const int32_t*, int32_t*);
template void ExecuteConv2DInt8<signed char>(const ir::QuantizedConv2d&, const signed char*,
                                             const int8_t*, const int32_t*, int32_t*);

void ExecuteTransConv2DInt8(const ir::QuantizedTransConv2d& node, const int8_t* input,
                            const int8_t* weights, int32_t* output) {
  const ConvTypes types{memory::data_type::s8, memory::data_type::s8, memory::data_type::s32,
                        memory::data_type::s32};
  // A deconvolution keeps its padding in the primitive, so input is the unpadded one here.
  ConvWithZeroBias<ir::QuantizedTransConv2d, dnnl::deconvolution_forward, int32_t>(
      node, types, input, weights, output);
}

namespace {

memory Unbound(const memory::desc& desc) { return memory(desc, CpuEngine(), DNNL_MEMORY_NONE); }

// Runs `primitive` with `args` and the destination `dst` at `out`. A
// destination that is also a source gets the result through a scratch copy,
// as oneDNN computes out of place.
void RunInto(const dnnl::primitive& primitive, std::unordered_map<int, memory> args,
             const memory& dst, void* out, bool aliased) {
  if (!aliased) {
    dst.set_data_handle(out);
    args.emplace(DNNL_ARG_DST, dst);
    primitive.execute(CpuStream(), args);
    CpuStream().wait();
    return;
  }
  // Same descriptor as the destination, so the raw copy at the end needs no reorder.
  const memory scratch(dst.get_desc(), CpuEngine());
  args.emplace(DNNL_ARG_DST, scratch);
  primitive.execute(CpuStream(), args);
  CpuStream().wait();
  ReadFromDnnlMemory(out, scratch);
}

}  // namespace

DnnlReLU::DnnlReLU(const ir::ReLU& node) : primitive_(ReLUPd(node)) {
  const memory::desc desc(Dims(node.input.shape), ConvertToDnnlType(node.input.type), tag::abcd);
  src_ = Unbound(desc);
  dst_ = Unbound(desc);
}

void DnnlReLU::Execute(const void* src, void* dst) {
  src_.set_data_handle(const_cast<void*>(src));
  RunInto(primitive_, {{DNNL_ARG_SRC, src_}}, dst_, dst, src == dst);
}

DnnlAdd::DnnlAdd(ir::DataType type, const ir::Shape& first, const ir::Shape& second,
                 const ir::Tensor& output) {
  const dnnl::binary::primitive_desc pd = AddPd(type, first, second, output);
  primitive_ = dnnl::binary(pd);
  // Taken from the descriptor, since the ranks were evened out there and may differ from the
  // node's.
  src0_ = Unbound(pd.src_desc(0));
  src1_ = Unbound(pd.src_desc(1));
  dst_ = Unbound(pd.dst_desc());
}

DnnlAdd::DnnlAdd(const ir::AddOp& node)
    : DnnlAdd(node.lhs.type, node.lhs.shape, node.rhs.shape, node.output) {}

DnnlAdd::DnnlAdd(const ir::BiasAdd& node)
    : DnnlAdd(node.data.type, node.data.shape, BiasShape(node), node.output) {}

void DnnlAdd::Execute(const void* first, const void* second, void* dst) {
  src0_.set_data_handle(const_cast<void*>(first));
  src1_.set_data_handle(const_cast<void*>(second));
  RunInto(primitive_, {{DNNL_ARG_SRC_0, src0_}, {DNNL_ARG_SRC_1, src1_}}, dst_, dst,
          first == dst || second == dst);
}

DnnlMaxPool::DnnlMaxPool(const ir::MaxPool2d& node) {
  const auto pd = PoolingPd(node.input, node.output, node.padding, node.strides,
                            node.kernel_height, node.kernel_width, dnnl::algorithm::pooling_max);
  primitive_ = dnnl::pooling_v2_forward(pd);
  src_ = Unbound(pd.src_desc());
  dst_ = Unbound(pd.dst_desc());
  // For inference oneDNN's max pooling records no workspace, so this descriptor is empty; the
  // argument is passed all the same.
  workspace_ = memory(pd.workspace_desc(), CpuEngine());
}

void DnnlMaxPool::Execute(const void* src, void* dst) {
  src_.set_data_handle(const_cast<void*>(src));
  RunInto(primitive_, {{DNNL_ARG_SRC, src_}, {DNNL_ARG_WORKSPACE, workspace_}}, dst_, dst,
          src == dst);
}

}  // namespace ruvo::execute::dnnl_ops
