#pragma once
// The leaf values of the IR: tensors, shapes, data types, quantisation
// parameters, convolution geometry and the observer settings.

#include <cstdint>
#include <string>
#include <vector>

namespace ruvo::ir {

enum class DataType : int32_t {
  UInt8 = 0,
  Int8 = 1,
  Int32 = 2,
  Float32 = 3,
};

// Whether the value is one of the four types (stored types are read as raw
// integers, so any other value can arrive).
inline bool IsKnownType(DataType type) {
  switch (type) {
    case DataType::UInt8:
    case DataType::Int8:
    case DataType::Int32:
    case DataType::Float32:
      return true;
  }
  return false;
}

// rank and size are set by whoever builds the shape; nothing recomputes them.
struct Shape {
  std::vector<int32_t> shape;
  int32_t rank = 0;
  int32_t size = 0;

  bool operator==(const Shape&) const = default;
};

struct Tensor {
  DataType type = DataType::UInt8;
  Shape shape;
  std::string id;

  bool operator==(const Tensor&) const = default;
};

struct QuantizationParameter {
  float scale = 1.0f;
  int32_t zero_point = 0;

  bool operator==(const QuantizationParameter&) const = default;
};

struct Padding {
  int32_t top = 0;
  int32_t bottom = 0;
  int32_t left = 0;
  int32_t right = 0;

  bool operator==(const Padding&) const = default;
};

struct Strides {
  int32_t h = 0;
  int32_t w = 0;

  bool operator==(const Strides&) const = default;
};

struct Dilations {
  int32_t h = 0;
  int32_t w = 0;

  bool operator==(const Dilations&) const = default;
};

enum class QuantizerObserverTarget : int32_t {
  WEIGHTS = 0,
  ACTIVATIONS = 1,
};

enum class QuantizationMode : int32_t {
  PER_TENSOR = 0,
  PER_CHANNEL = 1,
};

enum class QuantizationScheme : int32_t {
  SYMMETRIC = 0,
  AFFINE = 1,
};

// Settings shared by the three observer records.
struct QuantizerObserver {
  Tensor input;
  QuantizerObserverTarget target = QuantizerObserverTarget::WEIGHTS;
  QuantizationMode mode = QuantizationMode::PER_TENSOR;
  QuantizationScheme scheme = QuantizationScheme::SYMMETRIC;
  DataType dtype = DataType::UInt8;
  Tensor output;

  bool operator==(const QuantizerObserver&) const = default;
};

}  // namespace ruvo::ir
