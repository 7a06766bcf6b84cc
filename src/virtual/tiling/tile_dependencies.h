#pragma once
// Traces one output tile of a subgraph back through its nodes: for every node
// the output part its consumers need, the input part that reads, and the
// padding the instruction supplies where that part leaves the input. The
// residual alignment then puts fan-out branches on the tile actually produced.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir/data_deps.h"
#include "ir/relations.h"

namespace ruvo::compile {

// Per output tensor id: (tile height, tile width).
using TileSizes = std::map<std::string, std::pair<int32_t, int32_t>>;
using TileRecords = std::map<Tile, std::vector<Dependencies>>;

// Adds to `path`, in post-order, every node the named output depends on, Var
// nodes included and constants left out. Throws std::out_of_range "map::at"
// for a name the relations do not know.
void GetPathNodes(const std::string& name, const Relations& rel, std::set<std::string>& path,
                  std::set<std::string>& visited);

// The backward walk of one output tile: visiting a node (consumers first)
// replaces its record in `deps` by one sized for all its consumers on the path.
struct DepVisitor {
  std::map<std::string, Dependencies> deps;
  const Relations& rel;

  // The last consumer of `tensor` that has a record, or `tensor` itself.
  std::string GetFirstConsumer(const std::string& tensor) const;

  void operator()(const nop::EmptyVariant&);
  void operator()(const ir::QuantizedConv2d& op);
  void operator()(const ir::QuantizedTransConv2d& op);
  void operator()(const ir::MaxPool2d& op);
  void operator()(const ir::Upsampling& op);
  // The output node is where the walk starts; it gets no record.
  void operator()(const ir::OutputNode&) {}
  // Every other kind reads the part it produces.
  template <typename Op>
  void operator()(const Op& op) {
    ProcessIdentity(op.output.id);
  }

  void ProcessIdentity(const std::string& name);
  // The window kinds: convolutions and max pooling.
  template <typename Window>
  void ProcessConv(const Window& op);
};

// The records of one output tile, in node order, the output node left out;
// with `inputs_only` the Var records alone. Throws std::out_of_range
// "map::at" for a name missing from the relations, std::logic_error naming
// node and tile when a node would read an empty input part (a transposed
// convolution's part that no tap reaches reads the nearest input pixel), and
// std::invalid_argument for a transposed convolution with a stride below 1.
std::vector<Dependencies> CalculateTileDependency(const Relations& rel, const std::string& output,
                                                  const std::set<std::string>& path, const Tile& tile,
                                                  bool inputs_only);

// The records of every tile of every output of rank 4 or more, outputs in id
// order, tiles rows first with shorter edge tiles. Outputs of lower rank get
// no entry. An internal error when the last node is not the output node or a tile side is
// below 1; throws as CalculateTileDependency, and std::out_of_range "map::at"
// for an output without a size.
std::map<std::string, TileRecords> GetDependencies(const Relations& rel, const TileSizes& tile_sizes,
                                                   bool inputs_only);

// The output node, the last of the relations' node order; an internal error otherwise.
const ir::OutputNode& GetOutputNode(const Relations& rel);

// The tiles of an output plane of height x width cut into tiles of th rows by
// tw columns, rows first; an internal error when a side is below 1.
std::vector<Tile> CutIntoTiles(int32_t height, int32_t width, int32_t th, int32_t tw);

}  // namespace ruvo::compile
