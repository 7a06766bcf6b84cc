/*
 * Searches for output tile sizes whose traced input parts fit the hardware and configuration
 * limits. GetTileSize starts at the largest permitted size, retraces the records with
 * GetDependencies and shrinks the offending outputs until nothing breaks a limit or a single pixel
 * is still too much. TileLimitBreach traces one-pixel tiles to put such a failure into words.
 * IsValidRelations is a coarser test that looks at the Var records alone and halves the size
 * instead of stepping it down.
 */
#include "virtual/tiling/tile_size.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "ir/internal_check.h"
#include "virtual/names/user_names.h"

namespace ruvo::compile {
namespace {

struct Mark {
  bool breaks = false;   // one of the output's own records breaks a limit
  bool shrinks = false;  // the output or one before it breaks a limit
};

bool Breaks(const TileRecords& tiles, const TileLimits& limits) {
  for (const auto& [tile, records] : tiles) {
    for (const Dependencies& d : records) {
      if (limits.ViolatedBy(d.itile)) return true;
    }
  }
  return false;
}

// The first output that breaks a limit shrinks with every output after it.
std::map<std::string, Mark> MarkViolations(const std::map<std::string, TileRecords>& all,
                                           const TileLimits& limits) {
  // The map runs in id order, so if a fits, b breaks a limit and c fits, then b and c are marked
  // to shrink but b alone is marked as breaking.
  std::map<std::string, Mark> marks;
  bool bad = false;
  for (const auto& [id, tiles] : all) {
    const bool breaks = Breaks(tiles, limits);
    bad = bad || breaks;
    marks[id] = {breaks, bad};
  }
  return marks;
}

// Takes one row or column off the longer side, which keeps tiles close to square. On a tie the
// flags choose the side: starting from 4x4 with shrink_w set, successive calls give 4x3, 3x3 and
// 3x2. The flags swap on each call, even when the sides differ.
void Shrink(std::pair<int32_t, int32_t>& size, bool& shrink_h, bool& shrink_w) {
  auto& [h, w] = size;
  if (w > h) {
    if (w > 1) --w;
  } else if (h > w) {
    if (h > 1) --h;
  } else {
    if (shrink_h && h > 1) --h;
    if (shrink_w && w > 1) --w;
  }
  std::swap(shrink_h, shrink_w);
}

}  // namespace

bool TileLimits::ViolatedBy(const Tile& t) const {
  // Tile ends are inclusive, hence the + 1; 64 bits keep the product of the sides from
  // overflowing.
  const int64_t h = int64_t{t.end_y} - t.start_y + 1;
  const int64_t w = int64_t{t.end_x} - t.start_x + 1;
  return h > height || w > width || h * w > area;
}

TileLimits GetTileLimits(const vyn::Arch& arch, const CCfg& cfg) {
  const int tile_h = cfg.max_tile_height, tile_w = cfg.max_tile_width;
  TileLimits limits{std::min(arch.max_tile_height, tile_h), std::min(arch.max_tile_width, tile_w),
                    arch.data_mem_bank_size};
  // The accumulator bank stops capping the area only when small accumulator memory is on and the
  // accumulator tile differs from the data tile in at least one side. Otherwise the smaller of the
  // two banks sets the area.
  const bool own_acc_limits = static_cast<bool>(cfg.use_small_acc_mem) &&
                              (tile_h != static_cast<int>(cfg.max_acc_tile_height) ||
                               tile_w != static_cast<int>(cfg.max_acc_tile_width));
  if (!own_acc_limits) limits.area = std::min<int64_t>(limits.area, arch.acc_mem_bank_size);
  // A side below 1 leaves no tile to cut an output into.
  if (limits.height < 1 || limits.width < 1) {
    throw std::invalid_argument("Tile limits below 1: height " + std::to_string(limits.height) +
                                ", width " + std::to_string(limits.width));
  }
  return limits;
}

std::optional<TileSizes> GetTileSize(const Relations& rel, const vyn::Arch& arch, const CCfg& cfg) {
  const TileLimits limits = GetTileLimits(arch, cfg);
  TileSizes sizes;
  for (const auto& t : GetOutputNode(rel).outputs) sizes[t.id] = {limits.height, limits.width};

  // The flags live outside the loop and are shared by the outputs, so the alternation carries on
  // from one output and one round to the next.
  bool shrink_h = false, shrink_w = true;
  while (true) {
    const auto marks = MarkViolations(GetDependencies(rel, sizes, false), limits);
    const bool any_bad = std::any_of(marks.begin(), marks.end(), [](const auto& m) { return m.second.shrinks; });
    if (!any_bad) return sizes;
    // Only an output that breaks a limit at one pixel has no size left; one
    // shrunk to a pixel beside it may fit there.
    for (const auto& [id, mark] : marks) {
      if (mark.breaks && sizes.at(id) == std::pair<int32_t, int32_t>{1, 1}) return std::nullopt;
    }
    // The loop ends because an output that breaks a limit is larger than 1x1 here and loses a row
    // or column each round. Outputs already at one pixel are left unchanged by Shrink.
    for (const auto& [id, mark] : marks) {
      if (mark.shrinks) Shrink(sizes.at(id), shrink_h, shrink_w);
    }
  }
}

std::string TileLimitBreach(const Relations& rel, const vyn::Arch& arch, const CCfg& cfg) {
  const TileLimits limits = GetTileLimits(arch, cfg);
  TileSizes sizes;
  // If one pixel per tile still breaks a limit, cutting smaller cannot help, so the first such
  // record is reported.
  for (const auto& t : GetOutputNode(rel).outputs) sizes[t.id] = {1, 1};
  for (const auto& [output, tiles] : GetDependencies(rel, sizes, false)) {
    for (const auto& [tile, records] : tiles) {
      for (const Dependencies& d : records) {
        if (!limits.ViolatedBy(d.itile)) continue;
        const int64_t h = int64_t{d.itile.end_y} - d.itile.start_y + 1;
        const int64_t w = int64_t{d.itile.end_x} - d.itile.start_x + 1;
        // A Var's record is the part loaded of it; any other's the part it reads.
        const std::string of = (d.op.is<ir::Var>() ? "" : "the input of ") + UserName(d.op.Visit(GetTensor{}).id);
        const std::string read = "one pixel of " + UserName(output) + " needs " + std::to_string(h) + "x" +
                                 std::to_string(w) + " pixels of " + of + ", ";
        if (h > limits.height) return read + "a tile has at most " + std::to_string(limits.height) + " rows";
        if (w > limits.width) return read + "a tile has at most " + std::to_string(limits.width) + " columns";
        // The area is below the data bank's size only when GetTileLimits lowered it to the
        // accumulator bank's.
        const char* bank = limits.area < arch.data_mem_bank_size ? "an accumulator bank" : "a data memory bank";
        return read + std::to_string(h * w) + " pixels where " + bank + " holds " + std::to_string(limits.area);
      }
    }
  }
  return "";
}

bool IsValidRelations(const Relations& rel, const vyn::Arch& arch, const CCfg& cfg) {
  const TileLimits limits = GetTileLimits(arch, cfg);
  for (const auto& o : GetOutputNode(rel).outputs) {
    const auto& dims = o.shape.shape;
    if (dims.size() < 4) continue;
    std::set<std::string> path, visited;
    GetPathNodes(o.id, rel, path, visited);
    int32_t h = limits.height, w = limits.width;
    // Captures h and w by reference, so each call cuts the output with the sides as last halved.
    const auto violates = [&] {
      for (const Tile& tile : CutIntoTiles(dims[2], dims[3], h, w)) {
        const auto deps = CalculateTileDependency(rel, o.id, path, tile, true);
        for (auto dep = deps.begin(); dep != deps.end(); ++dep) {
          RUVO_CHECK(dep->op.is<ruvo::ir::Var>())
              << "Dependency tile does not belong to input tile";
          if (limits.ViolatedBy(dep->itile)) return true;
        }
      }
      return false;
    };
    while (violates()) {
      if (h == 1 && w == 1) return false;
      // Both sides halve together and stop at 1, because CutIntoTiles rejects a side of 0: limits
      // of 8x2 are tried as 8x2, 4x1, 2x1 and 1x1. The next output starts again from the full
      // limits.
      h = std::max(h / 2, 1);
      w = std::max(w / 2, 1);
    }
  }
  return true;
}

}  // namespace ruvo::compile
