#include "io/ruvo_data_mover.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ir/ir_check.h"

namespace ruvo {
namespace {

// Below this many elements a mover works on the calling thread.
constexpr int64_t kParallelElements = int64_t{1} << 15;

// Elements a quantising mover takes through each of its two loops at a time:
// each loop alone is simple enough to vectorise.
constexpr int64_t kBlockElements = 256;

// std::roundf (halves away from zero) for |x| < 2^23, where the fraction
// a - trunc(a) is exact, without the library call.
float RoundHalfAway(float x) {
  const float a = std::fabs(x);
  const auto t = static_cast<float>(static_cast<int32_t>(a));
  return std::copysign(t + (a - t >= 0.5f ? 1.0f : 0.0f), x);
}

}  // namespace

void* RuvoInputDataMover::MoveInputData(void* data, uint64_t offset) {
  return static_cast<uint8_t*>(data) + offset;
}

std::optional<void*> RuvoOutputDataMover::GetDataMoverPtr() { return std::nullopt; }

void RuvoOutputDataMover::MoveOutputData(void*, uint64_t) {}

RuvoQtzDataMoverBase::RuvoQtzDataMoverBase(uint64_t size,
                                           const std::vector<ir::QuantizationParameter>& q_param)
    : size_(size) {
  RUVO_CHECK_INPUT_OP(q_param.size(), ==, 1u, "Only per tensor quant/dequant allowed");
  scale_ = q_param[0].scale;
  zero_point_ = q_param[0].zero_point;
}

template <typename T>
RuvoInputDataMoverQtz<T>::RuvoInputDataMoverQtz(
    uint64_t size, const std::vector<ir::QuantizationParameter>& q_param)
    : RuvoQtzDataMoverBase(size, q_param), inv_scale_(1.0f / scale_), staging_(size_) {}

template <typename T>
void* RuvoInputDataMoverQtz<T>::MoveInputData(void* data, uint64_t offset) {
  const float* x = static_cast<const float*>(data) + offset;
  const float zero_point = static_cast<float>(zero_point_), inv_scale = inv_scale_;
  constexpr float lo = std::numeric_limits<T>::min();
  constexpr float hi = std::numeric_limits<T>::max();
  const auto count = static_cast<int64_t>(size_);
  const int64_t blocks = (count + kBlockElements - 1) / kBlockElements;
  T* staged = staging_.data();
#pragma omp parallel for schedule(static) if (count >= kParallelElements)
  for (int64_t block = 0; block < blocks; ++block) {
    const int64_t begin = block * kBlockElements;
    const int64_t n = std::min(kBlockElements, count - begin);
    float y[kBlockElements];
    // Saturating before rounding gives what saturating the rounded value
    // gives, as the bounds and the zero point are whole; an out-of-range
    // float has no integer value.
    for (int64_t i = 0; i < n; ++i) {
      float v = x[begin + i] * inv_scale + zero_point;
      v = std::isnan(v) ? zero_point : v;
      y[i] = v < lo ? lo : (v > hi ? hi : v);
    }
    for (int64_t i = 0; i < n; ++i) {
      staged[begin + i] = static_cast<T>(static_cast<int32_t>(RoundHalfAway(y[i])));
    }
  }
  return staging_.data();
}

template class RuvoInputDataMoverQtz<uint8_t>;
template class RuvoInputDataMoverQtz<int8_t>;

template <typename T>
RuvoOutputDataMoverQtz<T>::RuvoOutputDataMoverQtz(
    uint64_t size, const std::vector<ir::QuantizationParameter>& q_param)
    : RuvoQtzDataMoverBase(size, q_param), staging_(size_) {}

template <typename T>
std::optional<void*> RuvoOutputDataMoverQtz<T>::GetDataMoverPtr() { return staging_.data(); }

template <typename T>
void RuvoOutputDataMoverQtz<T>::MoveOutputData(void* data, uint64_t offset) {
  float* y = static_cast<float*>(data) + offset;
  // A byte minus an arbitrary 32-bit zero point can leave int32; in double it
  // is exact and rounds to float once, as from int64, and vectorises.
  const auto zero_point = static_cast<double>(zero_point_);
  const float scale = scale_;
  const auto count = static_cast<int64_t>(size_);
  const T* staged = staging_.data();
#pragma omp parallel for schedule(static) if (count >= kParallelElements)
  for (int64_t i = 0; i < count; ++i) {
    y[i] = static_cast<float>(static_cast<double>(staged[i]) - zero_point) * scale;
  }
}

template class RuvoOutputDataMoverQtz<uint8_t>;
template class RuvoOutputDataMoverQtz<int8_t>;

}  // namespace ruvo
