#pragma once
// Writes an internal module as one Graphviz file for people to look at: a
// cluster per function, a table per node with its inputs, name, parameters
// and output, and one edge per producer and consumer annotated with the
// quantisation of the tensor on it. Names are escaped by DOT's and HTML's
// rules; plain names come out byte for byte.

#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/relations.h"

namespace ruvo::compile {

// Writes dir + "/" + name + ".dot" and returns a copy of the module. A file
// that cannot be written is reported on standard output ("Error opening file:
// cannot save dot files") and skipped. Throws std::out_of_range or
// std::runtime_error on a graph the labels cannot be built for (an unknown
// data type, a quantisation constant of the wrong kind or without values);
// nothing is written then.
ir::InternalModule passExportToDot(const ir::InternalModule& mod, std::string name,
                                   const std::string& dir);

// Which function feeds which: (producer, consumer or "graph_output") for
// every output of every function. Throws std::runtime_error when a function
// does not end in its OutputNode.
std::vector<std::pair<std::string, std::string>> ComputeSubgraphEdges(
    const ir::InternalModule& mod);

// One edge statement from producer to consumer of function `function`.
std::string FormatEdge(const std::string& function, const Relations& relations,
                       const std::string& producer, const std::string& consumer);

// "(scale, zero point)", and for several channels also the last pair after
// separator + "..." + separator. The index form reads the two constants;
// it throws std::runtime_error when they are of the wrong kind or empty.
std::string RenderQuantizationInfo(const Relations& relations, const std::string& scale_id,
                                   const std::string& zero_point_id, const std::string& separator);
std::string RenderQuantizationInfo(const std::vector<ir::QuantizationParameter>& params,
                                   const std::string& separator);

// "[1,2,3]"
template <typename T>
std::string PrintVec(const std::vector<T>& values, char separator) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += separator;
    text += std::to_string(values[i]);
  }
  return text + "]";
}

}  // namespace ruvo::compile
