/*
 * Writes units and memories as text such as Convolution<3> or Mem::AccMem<1>, for the stream
 * operators of both instruction sets. The prefix helpers supply the name with its opening bracket;
 * the printers add the index and the closing bracket.
 */
#include "vyn/ip-api/units.h"

#include <string>

namespace ruvo::vyn {
namespace {

const char* UnitPrefix(Mod type) {
  // Without a default label, compilers that check enum switches can warn when a new kind has no
  // name here.
  switch (type) {
    case Mod::Convolution: return "Convolution<";
    case Mod::DepthwiseConv: return "DepthwiseConv<";
    case Mod::Act: return "Act<";
    case Mod::StoreTile: return "StoreTile<";
    case Mod::LoadTile: return "LoadTile<";
    case Mod::LoadWeight: return "LoadWeight<";
  }
  return "Unknown<";  // a kind value outside the enum
}

const char* MemPrefix(MemType type) {
  switch (type) {
    case MemType::DataMem: return "Mem::DataMem<";
    case MemType::AccMem: return "Mem::AccMem<";
    case MemType::WeightMem: return "Mem::WeightMem<";
    case MemType::ExternalDataBuf: return "Mem::ExternalDataBuf<";
    case MemType::ExternalWeightBuf: return "Mem::ExternalWeightBuf<";
  }
  return "Mem::Unknown<";
}

}  // namespace

// std::to_string keeps the index decimal whatever flags the caller's stream has.
void PrintUnit(std::ostream& os, Mod type, uint32_t index) {
  os << UnitPrefix(type) << std::to_string(index) << '>';
}

void PrintMem(std::ostream& os, MemType type, uint32_t index) {
  os << MemPrefix(type) << std::to_string(index) << '>';
}

}  // namespace ruvo::vyn
