#pragma once
// The largest output tile size per subgraph output for which every
// dependency tile stays within the accelerator's tile limits, and whether a
// candidate subgraph can be tiled at all.

#include <cstdint>
#include <optional>
#include <string>

#include "config/ccfg.h"
#include "ir/relations.h"
#include "virtual/tiling/tile_dependencies.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

struct TileLimits {
  int32_t height = 0;
  int32_t width = 0;
  int64_t area = 0;

  bool ViolatedBy(const Tile& t) const;
};

// The smaller of the accelerator's and the options' height and width; one
// data bank in area, lowered to one accumulator bank unless the small
// accumulator memory is on with accumulator tile limits of their own.
// Throws std::bad_optional_access for an option without a value and
// std::invalid_argument for a height or width limit below 1.
TileLimits GetTileLimits(const vyn::Arch& arch, const CCfg& cfg);

// Shrinks the first violating output and every output after it one side per
// iteration, the longer side first and alternating on a tie; empty when an
// output still violates at (1, 1). Outputs below rank 4 keep the limits. An internal error when
// the last node is not the output node; throws as GetDependencies.
std::optional<TileSizes> GetTileSize(const Relations& rel, const vyn::Arch& arch, const CCfg& cfg);

// Why no tile size fits: for one output pixel of every output, the first
// record whose input tile breaks a limit, named with its tile and the limit
// (rows or columns of a tile, pixels of a data memory or accumulator bank);
// tensors under the host's names (UserName).
// Empty when every record fits. Throws as GetDependencies.
std::string TileLimitBreach(const Relations& rel, const vyn::Arch& arch, const CCfg& cfg);

// Whether the subgraph's input tiles fit the limits for some tile size,
// halving both sides from the limits. An internal error when the last node is not the
// output node; throws as CalculateTileDependency.
bool IsValidRelations(const Relations& rel, const vyn::Arch& arch, const CCfg& cfg);

}  // namespace ruvo::compile
