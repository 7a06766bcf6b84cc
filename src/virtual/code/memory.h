#pragma once
// The memory kind of a bank; a bank is (memory kind, index).

#include <cstdint>
#include <string_view>

namespace ruvo::compile {

enum class Memory : int32_t {
  DATA_M = 0,
  WEIGHT_M = 1,
  ACC_M = 2,
  DDR_DATA_M = 3,
};

// "DATA_M", "WEIGHT_M", "ACC_M", "DDR_DATA_M", as messages, traces and
// listings print the kinds; "???" for any other value.
std::string_view MemoryName(Memory memory);

}  // namespace ruvo::compile
