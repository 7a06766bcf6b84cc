#pragma once
// The parameter records of one function by layer id (the layer's output
// tensor id), and the buffer that holds their bytes back to back in node
// order, each at its record's offset.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "virtual/params/act_params.h"
#include "virtual/params/conv_params.h"
#include "virtual/params/upsampling_params.h"

namespace ruvo::compile {

struct SubGraphParameters {
  std::map<std::string, ActRegParameters> act_reg_params;
  std::map<std::string, ActResParameters> act_res_params;
  // QuantizedConv2d and QuantizedTransConv2d layers alike.
  std::map<std::string, ConvParameters> conv_params;
  std::map<std::string, UpsamplingParameters> upsampling_params;
  std::vector<uint8_t> packed_params;
};

}  // namespace ruvo::compile
