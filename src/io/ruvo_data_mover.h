#pragma once
// Data movers: bring one model input from the caller's buffer into the
// element type a target computes in, and one output back. A tensor with
// quantisation parameters is exchanged with the caller as float and stored
// quantised with its single scale and zero point; any other tensor passes
// through in its own element type.

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/types.h"

namespace ruvo {

// The pass-through input mover.
class RuvoInputDataMover {
 public:
  virtual ~RuvoInputDataMover() = default;
  // The values in the target's element type: `data` advanced by `offset`
  // bytes here, a staging buffer in the quantising form (whose offset counts
  // floats).
  virtual void* MoveInputData(void* data, uint64_t offset);
};

// The pass-through output mover.
class RuvoOutputDataMover {
 public:
  virtual ~RuvoOutputDataMover() = default;
  // Where the owner writes the output's values; empty when it writes straight
  // into the caller's buffer.
  virtual std::optional<void*> GetDataMoverPtr();
  // Finishes the move into the caller's buffer (`offset` in floats).
  virtual void MoveOutputData(void* data, uint64_t offset);
};

class RuvoQtzDataMoverBase {
 public:
  // `q_param` must hold exactly one pair: std::invalid_argument "Only per
  // tensor quant/dequant allowed" otherwise.
  RuvoQtzDataMoverBase(uint64_t size, const std::vector<ir::QuantizationParameter>& q_param);
  virtual ~RuvoQtzDataMoverBase() = default;

 protected:
  uint64_t size_;
  float scale_;
  int32_t zero_point_;
};

// Quantises the caller's floats: roundf(x * (1 / scale) + zero point), halves
// away from zero, saturated to the range of T (NaN stores the zero point).
template <typename T>
class RuvoInputDataMoverQtz : public RuvoInputDataMover, public RuvoQtzDataMoverBase {
 public:
  RuvoInputDataMoverQtz(uint64_t size, const std::vector<ir::QuantizationParameter>& q_param);
  void* MoveInputData(void* data, uint64_t offset) override;

 private:
  float inv_scale_;
  std::vector<T> staging_;
};

// Dequantises staged bytes of type T into the caller's floats:
// (q - zero point) * scale, the inverse of the input mover of the same T.
template <typename T = uint8_t>
class RuvoOutputDataMoverQtz : public RuvoOutputDataMover, public RuvoQtzDataMoverBase {
 public:
  RuvoOutputDataMoverQtz(uint64_t size, const std::vector<ir::QuantizationParameter>& q_param);
  std::optional<void*> GetDataMoverPtr() override;
  void MoveOutputData(void* data, uint64_t offset) override;

 private:
  std::vector<T> staging_;
};

}  // namespace ruvo
