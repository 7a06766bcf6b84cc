#include "io/pass_through_copy.h"

#include <cstring>

#include "io/ruvo_data_mover.h"

namespace ruvo::io {

void CopyPassThrough(const void* source, void* destination, uint64_t elements,
                     const std::vector<ir::QuantizationParameter>& q_param) {
  if (q_param.empty()) {
    std::memmove(destination, source, elements);
    return;
  }
  RuvoInputDataMoverQtz<uint8_t> quantise(elements, q_param);
  RuvoOutputDataMoverQtz<uint8_t> dequantise(elements, q_param);
  // The input mover reads only the caller's floats: it takes a mutable
  // pointer for its interface's sake.
  const void* staged = quantise.MoveInputData(const_cast<void*>(source), 0);
  std::memcpy(*dequantise.GetDataMoverPtr(), staged, elements);
  dequantise.MoveOutputData(destination, 0);
}

}  // namespace ruvo::io
