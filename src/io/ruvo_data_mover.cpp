#include "io/ruvo_data_mover.h"

#include <cmath>
#include <limits>

#include "virtual/ir_check.h"

namespace ruvo {
namespace {

// Below this many elements a mover works on the calling thread.
constexpr int64_t kParallelElements = int64_t{1} << 15;

// std::roundf (halves away from zero) without the library call, so that the
// quantising loop vectorises: below 2^23 the fraction a - trunc(a) is exact,
// and from there on every float is already an integer (NaN passes through).
float RoundHalfAway(float x) {
  const float a = std::fabs(x);
  if (!(a < 8388608.0f)) return x;
  const auto t = static_cast<float>(static_cast<int32_t>(a));
  return std::copysign(a - t >= 0.5f ? t + 1.0f : t, x);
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
  const float zero_point = static_cast<float>(zero_point_);
  constexpr float lo = std::numeric_limits<T>::min();
  constexpr float hi = std::numeric_limits<T>::max();
  const auto count = static_cast<int64_t>(size_);
  T* staged = staging_.data();
#pragma omp parallel for schedule(static) if (count >= kParallelElements)
  for (int64_t i = 0; i < count; ++i) {
    float y = RoundHalfAway(x[i] * inv_scale_ + zero_point);
    // Saturate before converting: an out-of-range float has no integer value.
    if (std::isnan(y)) y = zero_point;
    staged[i] = static_cast<T>(y < lo ? lo : (y > hi ? hi : y));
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
  // In 64 bits: a byte minus an arbitrary 32-bit zero point can leave int32.
  const auto count = static_cast<int64_t>(size_);
  const T* staged = staging_.data();
#pragma omp parallel for schedule(static) if (count >= kParallelElements)
  for (int64_t i = 0; i < count; ++i) {
    y[i] = static_cast<float>(static_cast<int64_t>(staged[i]) - zero_point_) * scale_;
  }
}

template class RuvoOutputDataMoverQtz<uint8_t>;
template class RuvoOutputDataMoverQtz<int8_t>;

}  // namespace ruvo
