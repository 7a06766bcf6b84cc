#pragma once
// The interpreter's own exact integer (de)convolution, for the nodes that
// oneDNN's int8 path cannot compute exactly or does not take: every output is
// the window sum of (w - wzp) * (x - izp) in wrapping 32-bit arithmetic, with
// positions outside the input contributing nothing. The sums are a product of
// packed weight and input panels (a stride-1 convolution whose channels pair
// up reads its input in padded rows instead); centred values that fit 16 bits are
// multiplied in pairs summed into 32 bits (with SIMD where the CPU has it),
// wider ones in a plain loop. Output blocks are spread over an OpenMP team.

#include <cstdint>
#include <vector>

#include "arithmetic/kernel_isa.h"
#include "ir/operators.h"

namespace ruvo::execute::interpreter {

class QuantizedConvKernel {
 public:
  // Throws std::invalid_argument naming the node unless its geometry and
  // types are usable (CheckQuantizedConvGeometry; for the transposed form
  // CheckConvGeometry, an Int8 input and weights and an Int32 output).
  explicit QuantizedConvKernel(const ir::QuantizedConv2d& node);
  explicit QuantizedConvKernel(const ir::QuantizedTransConv2d& node);

  // Packs the node's weights, centred on the zero point, for the runs that
  // follow; `weights` is not read afterwards.
  void SetWeights(const int8_t* weights, int32_t weight_zero_point);
  bool HasWeights(int32_t weight_zero_point) const {
    return packed_ && weight_zero_point_ == weight_zero_point;
  }

  // Writes every output element. Needs SetWeights first. T is uint8_t or
  // int8_t, as the node's input type says.
  template <typename T>
  void Run(int32_t* output, const T* input, int32_t input_zero_point) const;

  // The fastest available set is used unless another is named; every set
  // gives the same sums.
  void UseIsa(KernelIsa isa) { isa_ = isa; }

  struct Geometry {
    int64_t batch, groups, in_channels, in_height, in_width;
    int64_t out_channels, out_height, out_width;
    int64_t group_in_channels, group_out_channels, kernel_height, kernel_width;
    int64_t stride_h, stride_w, dilation_h, dilation_w, top, left;
    bool transposed;
  };

 private:
  Geometry geo_{};
  KernelIsa isa_;
  bool packed_ = false;
  bool narrow_ = false;
  int32_t weight_zero_point_ = 0;
  // One of the two holds the packed weights: 16-bit when every centred
  // weight fits.
  std::vector<int16_t> narrow_weights_;
  std::vector<int32_t> wide_weights_;
};

// One-shot forms: pack the weights and run. The transposed convolution reads
// no weight zero point.
template <typename T>
void QuantizedConv2dExact(int32_t* output, const T* input, const int8_t* weights,
                          int32_t input_zero_point, int32_t weight_zero_point,
                          const ir::QuantizedConv2d& node);
void QuantizedTransConv2dExact(int32_t* output, const int8_t* input, const int8_t* weights,
                               int32_t input_zero_point, const ir::QuantizedTransConv2d& node);

}  // namespace ruvo::execute::interpreter
