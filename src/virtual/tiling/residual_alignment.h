#pragma once
// A tensor that fans out is produced once, for the union of its consumers'
// needs, while each branch below it was sized for its own need. Walks every
// branch forward from such a tensor, puts the branch's nodes on the tile
// actually produced, and finds where each ActResidual's data starts inside
// each produced input tile.

#include <cstdint>
#include <map>
#include <string>

#include "ir/data_deps.h"
#include "ir/relations.h"

namespace ruvo::compile {

// Per ActResidual node: per input node, the row-major element offset of the
// data it reads inside that input's produced tile.
using ResidualOffsets = std::map<std::string, std::map<std::string, int32_t>>;

// One step of a branch walk: `producer`'s output tile is final, `node` is
// moved onto it.
struct UpdateDependenciesVisitor {
  const Relations& rel;
  std::map<std::string, Dependencies>& deps;
  int32_t* out_offset;
  std::string producer;
  std::string node;

  void operator()(const nop::EmptyVariant&);
  // Re-aligned onto the whole produced input, unless a residual reads its
  // accumulators; ruvo::InternalError when the new output part leaves the output.
  void operator()(const ir::QuantizedConv2d& op);
  // Only the offset of its data inside the producer's tile.
  void operator()(const ir::ActResidual& op);
  // These keep their records: their tiles do not follow the producer's. A
  // transposed convolution's output is larger than its input; it reads its
  // part out of the produced tile, and its output is its own part again.
  void operator()(const ir::QuantizedTransConv2d&) { *out_offset = 0; }
  void operator()(const ir::Upsampling&) {}
  void operator()(const ir::MaxPool2d&) {}
  void operator()(const ir::Concatenate&) {}
  template <typename Op>
  void operator()(const Op&) {
    TakeProducedTile();
  }

  void TakeProducedTile();
};

// Updates `deps` in place. Every join reached from a fan-out gets the offsets
// of the branches that end at it and, without overwriting, of those that end
// at no join. Throws std::out_of_range "map::at" for a name missing from the
// relations or the records, std::invalid_argument for a stride below 1.
ResidualOffsets DependencyForwardPass(const Relations& rel, std::map<std::string, Dependencies>& deps);

}  // namespace ruvo::compile
