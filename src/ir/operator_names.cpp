/*
 * Translates an operator's index into a short name through a table built once, on the first call.
 */
#include "ir/operator_names.h"

#include <map>

namespace ruvo::ir {

// Names are not unique, so one cannot be turned back into an index: 22 and 33 both give
// "LeakyReLU".
std::string OperatorIdToStr(int32_t index) {
  // The float activations share the names of their quantized forms.
  static const std::map<int32_t, std::string> kNames = {
      {0, "Var"},           {1, "f32Const"},
      {2, "i32Const"},      {3, "ReLU"},
      {4, "Add"},           {5, "Quant"},
      {6, "DeQuant"},       {7, "Conv2d"},
      {8, "Clip"},          {9, "QConv"},
      {10, "QAdd"},         {11, "QMul"},
      {12, "ReQuant"},      {13, "Bias"},
      {14, "Cast"},         {15, "Pad"},
      {16, "i8Const"},      {17, "ActReg"},
      {18, "ActRes"},       {19, "Upsample"},
      {20, "Output"},       {21, "MaxPool2d"},
      {22, "LeakyReLU"},    {23, "SiLU"},
      {24, "HSwish"},       {25, "Fc"},
      {26, "AvgPooling2d"}, {27, "Mean"},
      {28, "Concat"},       {29, "UpsamplingFp"},
      {30, "MinMaxObserver"}, {31, "MovingAvgObserver"},
      {32, "HistogramObserver"}, {33, "LeakyReLU"},
      {34, "SiLU"},         {35, "HSwish"},
      {36, "HardTanh"},     {37, "TransConv2d"},
      {38, "QuantizedTransConv2d"},
  };
  // The table covers 0 to 38 without gaps; at() throws std::out_of_range for any other index, so a
  // new operator needs an entry above.
  return kNames.at(index);
}

}  // namespace ruvo::ir
