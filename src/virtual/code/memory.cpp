/*
 * Maps a memory kind to its fixed name, with values outside the enumeration falling through to the
 * final return.
 */
#include "virtual/code/memory.h"

namespace ruvo::compile {

std::string_view MemoryName(Memory memory) {
  switch (memory) {
    case Memory::DATA_M:
      return "DATA_M";
    case Memory::WEIGHT_M:
      return "WEIGHT_M";
    case Memory::ACC_M:
      return "ACC_M";
    case Memory::DDR_DATA_M:
      return "DDR_DATA_M";
  }
  return "???";
}

}  // namespace ruvo::compile
