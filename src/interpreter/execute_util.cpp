/*
 * Maps an element type to its byte width through a switch without a default, so an unlisted value
 * reaches the internal error.
 */
#include "interpreter/execute_util.h"

#include "ir/internal_check.h"

namespace ruvo::execute {

size_t GetNumBytes(ir::DataType dtype) {
  switch (dtype) {
    case ir::DataType::UInt8:
    case ir::DataType::Int8:
      return 1;
    case ir::DataType::Int32:
    case ir::DataType::Float32:
      return 4;
  }
  RUVO_INTERNAL() << "Unsupproted dtype: " << static_cast<int32_t>(dtype);
}

}  // namespace ruvo::execute
