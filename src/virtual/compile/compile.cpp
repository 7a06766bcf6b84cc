#include "virtual/compile/compile.h"

#include <memory>
#include <stdexcept>
#include <variant>

#include "virtual/code/cached_code_emitter.h"
#include "virtual/compile/address_arithmetic.h"
#include "virtual/compile/batch_link.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/tiling/tile_dependencies.h"
#include "virtual/tiling/tile_size.h"
#include "vyn/ip-api/math_helpers.h"

namespace ruvo::compile {
namespace {

using instructions::CodeEmitter;
using instructions::VirtualInstruction;

// The sub-tile cutting steps by the accumulator limits and the slice cutting
// divides by the lane count.
void RequireCuttableLimits(const vyn::Arch& arch, const CCfg& ccfg) {
  if (arch.channels < 1) {
    throw std::invalid_argument("Arch channels must be at least 1, got " +
                                std::to_string(arch.channels));
  }
  const int acc_h = ccfg.max_acc_tile_height, acc_w = ccfg.max_acc_tile_width;
  if (acc_h < 1 || acc_w < 1) {
    throw std::invalid_argument("Accumulator tile limits must be at least 1, got max_acc_tile_height " +
                                std::to_string(acc_h) + " and max_acc_tile_width " +
                                std::to_string(acc_w));
  }
}

// Elements of one batch element as external memory holds it: loads read an
// input narrower than the lanes as one slice of its own width; every other
// tensor, and every stored one, takes whole lane slices. The caller's shapes
// of model tensors count the model's own channels.
int64_t ElementsPerBatch(const ir::Shape& shape, int64_t batches, int32_t lanes, bool stored) {
  if (shape.rank != 4) return shape.size / batches;
  const int64_t c = shape.shape[1], pixels = int64_t{shape.shape[2]} * shape.shape[3];
  return (!stored && c < lanes ? c : vyn::RoundUpTo(c, lanes)) * pixels;
}

// Moves every offset on by one batch element of its tensor. After the last
// batch only the look-up remains: the advanced values are never read.
void Advance(std::map<std::string, int32_t>& offsets, const std::map<std::string, ir::Shape>& shapes,
             int64_t batches, int32_t lanes, bool stored, bool another_follows) {
  for (auto& [id, offset] : offsets) {
    const int64_t next = offset + ElementsPerBatch(shapes.at(id), batches, lanes, stored);
    if (another_follows) offset = ToInt32(next, "External offset of " + id + " in the next batch");
  }
}

template <typename Visitor>
void CompileTiles(const std::map<std::string, TileRecords>& deps, const vyn::Arch& arch,
                  const CCfg& ccfg, const Relations& relations, const SubGraphParameters& params,
                  instructions::CachedCodeEmitter& emitter,
                  const std::map<std::string, int32_t>& input_offsets,
                  const std::map<std::string, int32_t>& output_offsets,
                  const SmallChannelSet& small_channel_nodes, int32_t batch) {
  for (const auto& [output, tiles] : deps) {
    std::map<int32_t, int32_t> weight_copy_index;
    for (const auto& [tile, records] : tiles) {
      Visitor visitor(arch, ccfg, relations, params, emitter, input_offsets, output_offsets, 1,
                      &weight_copy_index, small_channel_nodes, batch);
      for (const Dependencies& d : records) visitor.Compile(d);
      // Only the output's own tile list stores it: a chain of another output
      // may compute it too, on other tiles, and a second store of the same
      // bytes from another store unit would race with the first.
      for (const Dependencies& d : records) {
        if (d.op.Visit(GetTensor{}).id == output) visitor.StoreOutputs(d);
      }
    }
  }
}

}  // namespace

CodeEmitter<VirtualInstruction> Compile(const vyn::Arch& arch, const CCfg& ccfg,
                                        const Relations& relations, const SubGraphParameters& params,
                                        std::map<std::string, int32_t> input_offsets,
                                        std::map<std::string, int32_t> output_offsets,
                                        const std::map<std::string, ir::Shape>& input_shapes,
                                        const std::map<std::string, ir::Shape>& output_shapes,
                                        int64_t id_base, const SmallChannelSet& small_channel_nodes) {
  RequireCuttableLimits(arch, ccfg);
  CodeEmitter<VirtualInstruction> code(std::make_shared<instructions::IdGen>(id_base));
  const bool olvet1 = IsOlvet1(arch);
  if (input_shapes.empty()) throw std::invalid_argument("The subgraph has no input shapes");
  const int32_t batches = input_shapes.begin()->second.shape.at(0);

  const auto sizes = GetTileSize(relations, arch, ccfg);
  if (!sizes) {
    const std::string breach = TileLimitBreach(relations, arch, ccfg);
    throw std::invalid_argument("Cannot satisfy tile constraints" + (breach.empty() ? "" : ": " + breach));
  }
  const auto deps = GetDependencies(relations, *sizes, false);
  if (deps.empty()) throw std::logic_error("No data dependencies were found");

  instructions::CachedCodeEmitter emitter(code);
  for (int32_t b = 0; b < batches; ++b) {
    const size_t first_of_batch = code.size();
    if (olvet1) {
      CompileTiles<CompileVisitorOlvet1>(deps, arch, ccfg, relations, params, emitter, input_offsets,
                                         output_offsets, small_channel_nodes, b);
    } else {
      CompileTiles<CompileVisitor>(deps, arch, ccfg, relations, params, emitter, input_offsets,
                                   output_offsets, small_channel_nodes, b);
    }
    Advance(input_offsets, input_shapes, batches, arch.channels, false, b + 1 < batches);
    Advance(output_offsets, output_shapes, batches, arch.channels, true, b + 1 < batches);
    if (b == 0) {
      for (auto it = code.begin(); it != code.end(); ++it) {
        std::visit([id = *it](auto& r) { r.b0 = id; }, code(*it));
      }
    } else {
      LinkToBatch0(code, first_of_batch, b);
    }
  }
  return code;
}

}  // namespace ruvo::compile
