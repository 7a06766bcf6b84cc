/*
 * Copies same-sized planes from several inputs into one buffer, joined along the channel axis. The
 * checks run before the first write, so a refused call leaves the output untouched. The copy then
 * visits the batch items in turn and the inputs within each, and relies on dense buffers.
 */
#include "interpreter/concatenate.h"

#include <algorithm>
#include <cstdint>

#include "ir/internal_check.h"

namespace ruvo::execute::interpreter {

template <typename T>
void Concatenate(T* output, const std::vector<ConcatInput<T>>& inputs,
                 const ir::Shape& out_shape) {
  RUVO_CHECK(!inputs.empty()) << "concatenation needs an input";
  const ir::Shape& first_shape = inputs.front().tensor->shape;
  int64_t expected_depth = 0;
  for (const auto& in : inputs) {
    const ir::Tensor& input = *in.tensor;
    RUVO_CHECK(input.shape.shape.at(2) == first_shape.shape.at(2));
    RUVO_CHECK(input.shape.shape.at(3) == first_shape.shape.at(3));
    RUVO_CHECK(input.shape.shape.at(0) == out_shape.shape.at(0))
        << "concatenated tensor " << input.id << " has another batch than the output";
    RUVO_CHECK(in.data);
    // A negative extent counts as zero, here and in the copy below.
    expected_depth += std::max(input.shape.shape.at(1), 0);
  }
  RUVO_CHECK(expected_depth == out_shape.shape.at(1));
  RUVO_CHECK(out_shape.shape.at(2) == first_shape.shape.at(2) &&
             out_shape.shape.at(3) == first_shape.shape.at(3))
      << "concatenation output has another height or width than its inputs";
  RUVO_CHECK(output);
  const int64_t batch = std::max(out_shape.shape.at(0), 0);
  // Widened before multiplying, so large planes do not overflow 32 bits.
  const int64_t plane = int64_t{std::max(first_shape.shape.at(2), 0)} *
                        std::max(first_shape.shape.at(3), 0);
  T* dst = output;
  for (int64_t n = 0; n < batch; ++n) {
    for (const auto& in : inputs) {
      const int64_t block = plane * std::max(in.tensor->shape.shape.at(1), 0);
      // With 4x4 planes and inputs of 2 and 3 channels the blocks are 32 and 48 values; for n = 1
      // the second input is read from 48 and written at 80 + 32 = 112.
      dst = std::copy_n(in.data + n * block, block, dst);
    }
  }
}

template void Concatenate<int8_t>(int8_t*, const std::vector<ConcatInput<int8_t>>&,
                                  const ir::Shape&);
template void Concatenate<uint8_t>(uint8_t*, const std::vector<ConcatInput<uint8_t>>&,
                                   const ir::Shape&);
template void Concatenate<float>(float*, const std::vector<ConcatInput<float>>&,
                                 const ir::Shape&);

}  // namespace ruvo::execute::interpreter
