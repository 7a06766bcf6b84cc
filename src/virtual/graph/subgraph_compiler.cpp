/*
 * Turns a chosen subgraph into tile instructions and rates candidate subgraphs by how many input
 * pixels their tiles load. For code, the subgraph is located in the full list, the external memory
 * areas of the whole list are assigned, and the area record at its running number supplies offsets
 * and shapes to Compile. For rating, tile sizes and tile dependencies give the overlap factor,
 * which ValidateSubgraph limits after the structural rules have passed. The class holds the
 * settings of one function, and its methods are const, so calls do not depend on each other.
 */
#include "virtual/graph/subgraph_compiler.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <variant>

#include "ir/internal_check.h"
#include "ir/relations.h"
#include "virtual/compile/compile.h"
#include "virtual/graph/subgraph_io_areas.h"
#include "virtual/graph/subgraph_validity.h"
#include "virtual/tiling/tile_dependencies.h"
#include "virtual/tiling/tile_size.h"
#include "vyn/ip-api/math_helpers.h"

namespace ruvo::compile {

instructions::CodeEmitter<instructions::VirtualInstruction> SubgraphCompiler::CompileSubgraph(
    const std::vector<ir::InternalGraph>& subgraphs, const ir::InternalGraph& subgraph) const {
  return ruvo::compile::CompileSubgraph(arch_, options_, function_, subgraphs, subgraph, parameters_,
                                        small_channel_nodes_);
}

// Sums the loaded tile areas per output and keeps the largest sum. A pixel that two tiles load
// counts twice, which is what makes the factor measure overlap: 120 loaded pixels over an input of
// 100 give 1.2.
std::optional<double> SubgraphCompiler::CalculateOverlapFactor(const ir::InternalGraph& subgraph) const {
  const Relations rel(subgraph);
  const auto tile_sizes = GetTileSize(rel, arch_, options_);
  if (!tile_sizes) return std::nullopt;
  uint64_t worst = 0;
  for (const auto& [output, tiles] : GetDependencies(rel, *tile_sizes, true)) {
    uint64_t loaded = 0;
    for (const auto& [tile, deps] : tiles) {
      for (const auto& dep : deps) {
        RUVO_CHECK(dep.op.is<ir::Var>()) << "Dependency is not of Var type";
        // Tile bounds are inclusive, hence the + 1: 0 to 15 in both directions is 16 * 16 = 256
        // pixels. Widening to 64 bits comes before the subtraction.
        loaded += static_cast<uint64_t>(int64_t{dep.itile.end_x} - dep.itile.start_x + 1) *
                  static_cast<uint64_t>(int64_t{dep.itile.end_y} - dep.itile.start_y + 1);
      }
    }
    worst = std::max(worst, loaded);
  }
  // Inputs without pixels have no factor; the quotient would be NaN or infinite.
  const uint64_t input_size = GetInputSize(subgraph);
  if (input_size == 0) return std::nullopt;
  return static_cast<double>(worst) / static_cast<double>(input_size);
}

std::optional<uint64_t> SubgraphCompiler::CalculateAbsoluteOverlap(const ir::InternalGraph& subgraph) const {
  const auto factor = CalculateOverlapFactor(subgraph);
  if (!factor) return std::nullopt;
  return static_cast<uint64_t>(static_cast<double>(GetInputSize(subgraph)) * *factor);
}

// The chain stops at the first rule that fails. The overlap limit stands last because it builds
// the relations again and works out tile sizes and dependencies.
bool SubgraphCompiler::ValidateSubgraph(const ir::InternalGraph& subgraph) const {
  const Relations rel(subgraph);
  return ValidateConcatWithCommonVar(rel) && ValidateSubgraphMultipleCatOutputs(rel) &&
         ValidateSubgraphActResIntoConcat(rel) && IsValidRelations(rel, arch_, options_) &&
         ValidateSubgraphOverlapLimit(*this, subgraph);
}

// The count covers instructions of every kind, the bytes only weight loads, tile loads and tile
// stores. A tile load uses its own depth, while a store is charged the full lane count.
std::pair<int64_t, int64_t> SubgraphCompiler::CalculateMemoryTransferSize(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) const {
  int64_t count = 0;
  int64_t bytes = 0;
  for (auto it = code.begin(); it != code.end(); ++it) {
    const auto& instruction = code(*it);
    ++count;
    if (const auto* load = std::get_if<instructions::LoadWeight>(&instruction)) {
      bytes += load->count;
    } else if (const auto* tile = std::get_if<instructions::LoadTile>(&instruction)) {
      bytes += int64_t{tile->h} * tile->w * tile->d;
    } else if (const auto* store = std::get_if<instructions::StoreTile>(&instruction)) {
      bytes += int64_t{store->h} * store->w * arch_.channels;
    }
  }
  return {count, bytes};
}

namespace {

// The input shapes as external memory holds each batch element: a tensor a
// subgraph stored, a model output read again among them, takes whole lane
// slices even when it has fewer channels; only a caller's input keeps its
// own width.
std::map<std::string, ir::Shape> HeldInputShapes(const ir::InternalGraph& subgraph, const SubGraphIoArea& area,
                                                 int32_t lanes) {
  std::map<std::string, ir::Shape> shapes = area.input_shapes;
  size_t position = 0;
  for (const auto& node : subgraph.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    // Relies on AddSubgraph having pushed one input per Var in the same node order, so position
    // must advance for every Var, also for those left unchanged below.
    const IoArea& input = area.inputs.at(position++);
    ir::Shape& shape = shapes.at(var->output.id);
    if (!input.channel_padded || shape.shape.size() < 4) continue;
    // With 16 lanes, 20 channels become 32.
    shape.shape[1] = static_cast<int32_t>(vyn::RoundUpTo(shape.shape[1], lanes));
  }
  return shapes;
}

}  // namespace

instructions::CodeEmitter<instructions::VirtualInstruction> CompileSubgraph(
    const vyn::Arch& arch, const CCfg& options, const ir::Graph& function,
    const std::vector<ir::InternalGraph>& subgraphs, const ir::InternalGraph& subgraph,
    const SubGraphParameters& parameters, const SmallChannelSet& small_channel_nodes) {
  if (IsEmptySubgraph(subgraph)) throw std::runtime_error("Cannot emit code for empty subgraph");
  // The first match in the list wins, and its position decides which area record is used.
  const auto it = std::find_if(subgraphs.begin(), subgraphs.end(),
                               [&](const ir::InternalGraph& g) { return CompareSubgraphs(g, subgraph); });
  RUVO_CHECK(it != subgraphs.end()) << "Could not find subgraph in list";
  // The running number counts the subgraphs that get code.
  const auto number =
      std::count_if(subgraphs.begin(), it, [](const ir::InternalGraph& g) { return !IsEmptySubgraph(g); });
  std::vector<Identity> identities;
  // The areas of the whole list are assigned again on each call, since an offset depends on
  // everything placed before it. Only offsets and shapes are used here, so the quantization map
  // stays empty and the identities are dropped.
  const IoAreaAllocation allocation = AssignIoAreas(function, subgraphs, arch, identities, {});
  // Empty subgraphs have no record, so in a list of A, an empty one and B, the number of B is 1,
  // not 2.
  const SubGraphIoArea& area = allocation.areas.at(static_cast<size_t>(number));
  // The shift leaves the low 32 bits zero, so the starting values of neighbouring subgraphs lie
  // 2^32 apart.
  return Compile(arch, options, Relations(subgraph), parameters, area.offset, area.output_offset,
                 HeldInputShapes(subgraph, area, arch.channels), area.output_shapes, static_cast<int64_t>(number) << 32, small_channel_nodes);
}

// A missing factor is a failure, and so is a factor of exactly 3.
bool ValidateSubgraphOverlapLimit(const SubgraphCompiler& compiler, const ir::InternalGraph& subgraph) {
  const auto factor = compiler.CalculateOverlapFactor(subgraph);
  return factor.has_value() && *factor < 3.0;
}

// Two subgraphs without operators compare as different. The last node is left out of the loop
// because it must be an output node, whose whole list of tensors is compared instead.
bool CompareSubgraphs(const ir::InternalGraph& a, const ir::InternalGraph& b) {
  if (a.operators.size() != b.operators.size() || a.operators.empty()) return false;
  for (size_t i = 0; i + 1 < a.operators.size(); ++i) {
    if (a.operators[i].Visit(GetTensor{}).id != b.operators[i].Visit(GetTensor{}).id) return false;
  }
  const auto* out_a = a.operators.back().get<ir::OutputNode>();
  const auto* out_b = b.operators.back().get<ir::OutputNode>();
  if (out_a == nullptr || out_b == nullptr || out_a->outputs.size() != out_b->outputs.size()) return false;
  return std::equal(out_a->outputs.begin(), out_a->outputs.end(), out_b->outputs.begin(),
                    [](const ir::Tensor& x, const ir::Tensor& y) { return x.id == y.id; });
}

// Batch and channels do not enter the sum: two inputs of 64 by 64 give 8192 whatever their depth.
uint64_t GetInputSize(const ir::InternalGraph& subgraph) {
  uint64_t size = 0;
  for (const auto& node : subgraph.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      const auto& dims = var->output.shape.shape;
      size += static_cast<uint64_t>(int64_t{dims.at(2)} * dims.at(3));
    }
  }
  return size;
}

}  // namespace ruvo::compile
