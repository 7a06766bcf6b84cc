#pragma once
// The bridge between the interpreter's dense NCHW arrays and oneDNN: the
// float convolution, transposed convolution, ReLU, broadcasting add and max
// pooling, and the int8 convolutions of the quantized interpreter, all on
// the CPU. Calls are synchronous: the output is complete on return.

#include <cstdint>
#include <optional>
#include <string>

#include <dnnl.hpp>

#include "interpreter/interpreter_op.h"
#include "ir/ir.h"

namespace ruvo::execute::dnnl_ops {

using interpreter::BufferMap;

// The process's CPU engine (index 0) and the calling thread's in-order
// stream on it. Engines are thread-safe; a stream is used by one thread.
const dnnl::engine& CpuEngine();
dnnl::stream& CpuStream();

// u8, s8, s32 or f32; any other value is fatal.
dnnl::memory::data_type ConvertToDnnlType(ir::DataType type);

// Gives the shorter list leading 1s until both are equally long.
void NormalizeBroadcastDims(dnnl::memory::dims& a, dnnl::memory::dims& b);

// A memory over the array that `outputs` holds for `id`, not a copy; a
// missing id is fatal.
dnnl::memory GetDnnlInput(const BufferMap& outputs, const std::string& id,
                          dnnl::memory::dims dims, dnnl::memory::data_type type,
                          dnnl::memory::format_tag tag);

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

  // dst = conv(src, weights) + bias; `weights` is ignored once kept.
  void Execute(const void* src, const void* weights, void* dst, const void* bias);

 private:
  typename Primitive::primitive_desc pd_;
  Primitive primitive_;
  dnnl::memory::desc user_src_, user_weights_, user_dst_, user_bias_;
  // Scratch memory in the chosen layout, with the reorder that fills it (or,
  // for the destination, empties it), where oneDNN chose another layout.
  struct Relayout {
    dnnl::memory scratch;
    dnnl::reorder reorder;
  };
  std::optional<Relayout> src_relayout_, weights_relayout_, dst_relayout_;
  std::optional<dnnl::memory> kept_weights_;
};

// One-shot entry points, as the operators without a prepared primitive use.
// ExecuteConv2D throws std::out_of_range when a tensor is missing from the map.
void ExecuteConv2D(const ir::Conv2d& node, BufferMap& outputs);
void ExecuteTransConv2D(const ir::TransConv2d& node, const float* input, const float* weights,
                        float* output);
// Raw 32-bit accumulators plus bias; the source is u8 unless the node's input
// is Int8, and `input` is the already padded input.
template <typename T>
void ExecuteConv2DInt8(const ir::QuantizedConv2d& node, const T* input, const int8_t* weights,
                       const int32_t* bias, int32_t* output);
void ExecuteTransConv2DInt8(const ir::QuantizedTransConv2d& node, const int8_t* input,
                            const int8_t* weights, int32_t* output);

// The Check forms set up what the Execute forms run, without running it, and
// throw std::invalid_argument naming the node where oneDNN refuses; so does
// an Execute form.
void CheckReLU(const ir::ReLU& node);
void ExecuteReLU(const ir::ReLU& node, BufferMap& outputs);

// output = first + second, the second broadcast along each dim where it has
// extent 1, all in `type`. Both shapes must come to rank 4.
void ExecuteAddCommon(ir::DataType type, const ir::Shape& first, const ir::Shape& second,
                      const std::string& first_id, const std::string& second_id,
                      const ir::Tensor& output, BufferMap& outputs);
void ExecuteAdd(const ir::AddOp& node, BufferMap& outputs);
// A rank-1 bias is added per channel.
void ExecuteAdd(const ir::BiasAdd& node, BufferMap& outputs);
void CheckAdd(const ir::AddOp& node);
void CheckAdd(const ir::BiasAdd& node);

void ExecutePoolingBase(const ir::Tensor& input, const ir::Tensor& output,
                        const ir::Padding& padding, const ir::Strides& strides,
                        int32_t kernel_height, int32_t kernel_width, BufferMap& outputs,
                        dnnl::algorithm algo);
void CheckMaxPool(const ir::MaxPool2d& node);
void ExecuteMaxPool(const ir::MaxPool2d& node, BufferMap& outputs);

}  // namespace ruvo::execute::dnnl_ops
