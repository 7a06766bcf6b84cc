#pragma once
// The bridge between the interpreter's dense NCHW arrays and oneDNN: the
// float convolution, transposed convolution, ReLU, broadcasting add and max
// pooling, and the int8 convolutions of the quantized interpreter, all on
// the CPU. Calls are synchronous: the output is complete on return.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dnnl.hpp>

#include "interpreter/interpreter_op.h"
#include "ir/ir.h"

namespace ruvo::execute::dnnl_ops {

using interpreter::BufferMap;

// The process's CPU engine (index 0) and the calling thread's in-order
// stream on it. Engines are thread-safe; a stream is used by one thread.
const dnnl::engine& CpuEngine();
dnnl::stream& CpuStream();

// u8, s8, s32 or f32; any other value is an internal error.
dnnl::memory::data_type ConvertToDnnlType(ir::DataType type);

// Gives the shorter list leading 1s until both are equally long.
void NormalizeBroadcastDims(dnnl::memory::dims& a, dnnl::memory::dims& b);

// Copies the memory's whole content to `out_ptr`, which must not be null.
void ReadFromDnnlMemory(void* out_ptr, const dnnl::memory& mem);

struct ConvTypes {
  dnnl::memory::data_type src;
  dnnl::memory::data_type weights;
  dnnl::memory::data_type bias;
  dnnl::memory::data_type dst;
};

// One (de)convolution of a node, set up once: its primitive, the layouts
// oneDNN chose and the scratch memories they need. Node is Conv2d,
// QuantizedConv2d, TransConv2d or QuantizedTransConv2d; Primitive is
// dnnl::convolution_forward or dnnl::deconvolution_forward. A convolution
// with an integer destination reads an input that the caller has already
// padded; every other form gets the node's padding. Throws
// std::invalid_argument naming the node when oneDNN refuses the geometry.
template <typename Node, typename Primitive>
class DnnlConv2DCommon {
 public:
  DnnlConv2DCommon(const Node& node, ConvTypes types);

  // Reorders `weights` into the primitive's layout once and uses that copy
  // from then on: for weights that are the same on every run.
  void KeepWeights(const void* weights);
  bool KeepsWeights() const { return kept_weights_.has_value(); }

  // dst = conv(src, weights) + bias; `weights` is ignored once kept. Where
  // oneDNN computes in NHWC, `nhwc_src` (when not null) is read in place of
  // `src`, which must then hold the same values in NCHW, and `nhwc_dst` (when
  // not null) receives the result before `dst` gets it in NCHW. With
  // `defer_dst`, a result written to `nhwc_dst` reaches `dst` only when
  // WriteDeferredResult is called; Execute then says true. Without
  // `keep_deferred`, no copy of that result is kept: the caller then brings
  // it back by RecomputeDeferredResult from the same source.
  bool Execute(const void* src, const void* weights, void* dst, const void* bias,
               const void* nhwc_src = nullptr, void* nhwc_dst = nullptr, bool defer_dst = false,
               bool keep_deferred = true);
  // Computes the last deferred result again from `nhwc_src`, which holds
  // that run's source in NHWC, with the kept weights and `bias`, on as many
  // threads as that run: the result then counts as kept.
  void RecomputeDeferredResult(const void* nhwc_src, const void* bias);
  // Writes the last deferred result into that run's `dst`.
  void WriteDeferredResult();

  // Whether oneDNN chose NHWC for the source, and for the result.
  bool ComputesNhwcSource() const { return nhwc_src_.has_value(); }
  bool ComputesNhwcResult() const { return nhwc_dst_.has_value(); }

 private:
  // The primitive for the calling thread's OpenMP limit, made on first use
  // under that limit: oneDNN fixes a convolution's team size when it makes
  // the primitive, so one made under another limit keeps that many threads.
  const Primitive& PrimitiveForThreads();

  Node node_;
  ConvTypes types_;
  typename Primitive::primitive_desc pd_;
  // By OpenMP limit; the first is the one made with pd_.
  std::vector<std::pair<int, Primitive>> primitives_;
  dnnl::memory::desc user_src_, user_weights_, user_dst_, user_bias_;
  // The caller's arrays, pointed at anew on every run.
  dnnl::memory src_, weights_, dst_, bias_;
  // Scratch memory in the chosen layout, with the reorder that fills it (or,
  // for the destination, empties it), where oneDNN chose another layout.
  struct Relayout {
    dnnl::memory scratch;
    dnnl::reorder reorder;
  };
  std::optional<Relayout> src_relayout_, weights_relayout_, dst_relayout_;
  std::optional<dnnl::memory> kept_weights_;
  // The caller's NHWC arrays, where oneDNN's layout is NHWC.
  std::optional<dnnl::memory> nhwc_src_, nhwc_dst_;
  size_t result_bytes_ = 0;
  int run_threads_ = 1;  // the OpenMP team limit of the last run
};

// One-shot entry points, as the operators without a prepared primitive use.
// ExecuteConv2D throws std::out_of_range when a tensor is missing from the map.
void ExecuteConv2D(const ir::Conv2d& node, BufferMap& outputs);
// Raw 32-bit accumulators plus bias; the source is u8 unless the node's input
// is Int8, and `input` is the already padded input.
template <typename T>
void ExecuteConv2DInt8(const ir::QuantizedConv2d& node, const T* input, const int8_t* weights,
                       const int32_t* bias, int32_t* output);
void ExecuteTransConv2DInt8(const ir::QuantizedTransConv2d& node, const int8_t* input,
                            const int8_t* weights, int32_t* output);

// The element-wise and pooling primitives of one bound operator, set up once
// over the interpreter's dense NCHW arrays; Execute only points the memories
// at the arrays of this run. Each constructor throws std::invalid_argument
// naming the node where oneDNN refuses it.
class DnnlReLU {
 public:
  explicit DnnlReLU(const ir::ReLU& node);
  void Execute(const void* src, void* dst);

 private:
  dnnl::eltwise_forward primitive_;
  dnnl::memory src_, dst_;
};

// output = first + second, the second broadcast along each dim where it has
// extent 1, all in `type`. Both shapes must come to rank 4; a rank-1 bias of
// a BiasAdd is added per channel.
class DnnlAdd {
 public:
  DnnlAdd(ir::DataType type, const ir::Shape& first, const ir::Shape& second,
          const ir::Tensor& output);
  explicit DnnlAdd(const ir::AddOp& node);
  explicit DnnlAdd(const ir::BiasAdd& node);
  void Execute(const void* first, const void* second, void* dst);

 private:
  dnnl::binary primitive_;
  dnnl::memory src0_, src1_, dst_;
};

class DnnlMaxPool {
 public:
  explicit DnnlMaxPool(const ir::MaxPool2d& node);
  void Execute(const void* src, void* dst);

 private:
  dnnl::pooling_v2_forward primitive_;
  dnnl::memory src_, dst_, workspace_;
};

}  // namespace ruvo::execute::dnnl_ops
