#pragma once
// The setup-and-run records that only lowered code holds, and the lowered
// union. The act unit is programmed by setups, each loading one section of a
// parameter block into a stage, and then one run; the loads, stores and
// convolutions are the virtual records themselves.

#include <cstdint>
#include <variant>
#include <vector>

#include "ir/location.h"
#include "virtual/code/code.h"

namespace ruvo::compile::instructions {

struct BiasAddSetup {
  int32_t enable = 0;
  Buffer<WEIGHT> buf{};
  int32_t off = 0;  // rows into the parameter block
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
};

struct ActivationSetupImpl {
  int32_t type = 0;
  int32_t off = 0;
};
struct ActivationSetupOlvet1Impl {
  int32_t enable = 0;
  int32_t type = 0;
  int32_t off = 0;
};

struct ActivationSetup {
  Buffer<WEIGHT> buf{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  std::variant<ActivationSetupImpl, ActivationSetupOlvet1Impl> impl{};
};

struct RequantizeSetupImpl {
  int32_t branch = 0;
  int32_t inZp = 0;
  int32_t outZp = 0;
  int32_t off = 0;
};
struct RequantizeSetupOlvet1Impl {
  int32_t branch = 0;
  int32_t enable = 0;
  int32_t inZp = 0;
  int32_t outZp = 0;
  int32_t off = 0;
};

struct RequantizeSetup {
  Buffer<WEIGHT> buf{};  // the null weight buffer for a branch left unused
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  std::variant<RequantizeSetupImpl, RequantizeSetupOlvet1Impl> impl{};
};

struct ScaleSetup {
  Buffer<WEIGHT> buf{};
  int32_t dim_sel = 0;  // 0 width, 1 height
  int32_t dim_start = 0;
  int32_t dim_size = 0;
  int32_t dim_off = 0;
  int32_t offset = 0;
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
};

struct RunPipeline {
  Buffer<DATA> dest{};
  Buffer<ACC> input0{};
  Buffer<DATA> input1{};  // the residual input; D_ZERO_BUFFER without one
  int32_t pattern = 0;
  int32_t i0H = 0;
  int32_t i0W = 0;
  int32_t i1H = 0;
  int32_t i1W = 0;
  int32_t input1_offset = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  bool signed_output = false;
  int32_t out_stride = 0;
  int32_t osub_off = 0;
  int32_t res_in_sub_off = 0;
  std::vector<Buffer<DATA>> dup{};
};

struct RunScale {
  Buffer<DATA> dest{};
  Buffer<DATA> input{};
  int32_t oH = 0;
  int32_t oW = 0;
  int32_t in_stride = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  bool signed_input = false;
  std::vector<Buffer<DATA>> duplicates{};
};

// The alternative index is the lowered kind.
using LoweredInstruction =
    std::variant<LoadWeight, LoadTile, StoreTile, Convolution, BiasAddSetup, ActivationSetup,
                 RequantizeSetup, ScaleSetup, RunPipeline, RunScale, DWConvolution, RunMaxPool,
                 MergeSubTiles>;

// Lowered code that still holds act and upsampling records; only printed.
using PartlyLoweredInstruction =
    std::variant<LoadWeight, LoadTile, StoreTile, Convolution, ActRegular, ActResidual,
                 BiasAddSetup, ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline,
                 RunScale, DWConvolution, Upsampling, RunMaxPool, MergeSubTiles>;

}  // namespace ruvo::compile::instructions
