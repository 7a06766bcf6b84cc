#pragma once
// The memory kind of a bank; a bank is (memory kind, index).

#include <cstdint>

namespace ruvo::compile {

enum class Memory : int32_t {
  DATA_M = 0,
  WEIGHT_M = 1,
  ACC_M = 2,
  DDR_DATA_M = 3,
};

}  // namespace ruvo::compile
