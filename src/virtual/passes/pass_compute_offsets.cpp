/*
 * Computes layer parameters in two walks over each function's nodes. OffsetVisitor builds the
 * records and gives each the running byte offset; ParametersPackVisitor then copies their bytes
 * into one buffer. Both walks must follow the same node order, since the second checks that each
 * record lands at the offset the first one assigned. The finished set replaces the function's
 * entry in result only at the end.
 */
#include "virtual/passes/pass_compute_offsets.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "ir/internal_check.h"
#include "ir/relations.h"
#include "virtual/params/layer_param_checks.h"

namespace ruvo::compile {
namespace {

// Builds each layer's record and gives it the running offset.
class OffsetVisitor {
 public:
  OffsetVisitor(const Relations& rel, const vyn::Arch& arch, bool olvet1, const CCfg& ccfg,
                const SmallChannelSet& small_channel_nodes, std::string function)
      : rel_(rel),
        arch_(arch),
        olvet1_(olvet1),
        ccfg_(ccfg),
        small_channel_nodes_(small_channel_nodes),
        function_(std::move(function)) {}

  // Moves the records out and so can only be called on an expiring visitor, once all nodes have
  // been visited.
  SubGraphParameters Take() && { return std::move(params_); }

  int64_t operator()(const ir::QuantizedConv2d& n) {
    return Place(params_.conv_params, n.output.id,
                 ComputeConvParameters(n, rel_, arch_, ccfg_, small_channel_nodes_));
  }
  // Shares conv_params with the plain convolution, so the two kinds are kept apart by id alone.
  int64_t operator()(const ir::QuantizedTransConv2d& n) {
    return Place(params_.conv_params, n.output.id,
                 ComputeConvParameters(n, rel_, arch_, ccfg_, small_channel_nodes_));
  }
  int64_t operator()(const ir::ActRegular& n) {
    return Place(params_.act_reg_params, n.output.id,
                 olvet1_ ? ComputeActRegularOlvet1Parameters(n, rel_, arch_)
                         : ComputeActRegularParameters(n, rel_, arch_));
  }
  int64_t operator()(const ir::ActResidual& n) {
    return Place(params_.act_res_params, n.output.id,
                 olvet1_ ? ComputeActResidualOlvet1Parameters(n, rel_, arch_)
                         : ComputeActResidualParameters(n, rel_, arch_));
  }
  int64_t operator()(const ir::Upsampling& n) {
    return Place(params_.upsampling_params, n.output.id, ComputeUpsamplingParameters(n, rel_, arch_));
  }
  // No other node carries parameters; the empty node never gets here, the
  // relations refused it.
  template <typename Op>
  int64_t operator()(const Op&) {
    return 0;
  }

 private:
  // Files a record at the current end of the buffer and moves that end by the record's size.
  // Records of 64 and then 32 bytes get offsets 0 and 64, and the next one starts at 96.
  template <typename Record>
  int64_t Place(std::map<std::string, Record>& records, const std::string& id, Record record) {
    // A second record under one id would be packed twice into room for one.
    if (!placed_.insert(id).second) {
      throw std::invalid_argument("Layer id '" + id + "' names two layers with parameters in function '" +
                                  function_ + "'");
    }
    // Taken before the record is moved into the map below.
    const auto size = static_cast<int64_t>(record.data.size());
    record.offset = RecordBytes(offset_, function_);
    // Called for its check alone: the end of the record must fit the limit as well as its start,
    // or the last record could run past it.
    RecordBytes(offset_ + size, function_);
    offset_ += size;
    records[id] = std::move(record);
    return size;
  }

  const Relations& rel_;
  SubGraphParameters params_;
  const vyn::Arch& arch_;
  bool olvet1_;
  const CCfg& ccfg_;
  const SmallChannelSet& small_channel_nodes_;
  int64_t offset_ = 0;
  std::string function_;
  // Ids of all record kinds together. The four maps would not notice a convolution and an act
  // layer that share an id.
  std::set<std::string> placed_;
};

// Copies every record's bytes into the packed buffer, in node order.
class ParametersPackVisitor {
 public:
  ParametersPackVisitor(const ir::InternalGraph& graph, SubGraphParameters& params)
      : graph_(graph), params_(params) {}

  // Sizes the buffer first, then fills it. Summing map by map is fine for the total, but copying
  // has to go through the graph's nodes, because the maps are sorted by id and the offsets follow
  // node order.
  void Pack() {
    size_t total = 0;
    const auto add = [&total](const auto& records) {
      for (const auto& [id, record] : records) total += record.data.size();
    };
    add(params_.act_reg_params);
    add(params_.act_res_params);
    add(params_.conv_params);
    add(params_.upsampling_params);
    packed_.assign(total, 0);
    // Passes the visitor itself, so position_ carries on from node to node.
    for (const auto& node : graph_.operators) node.Visit(*this);
    params_.packed_params = std::move(packed_);
  }

  void operator()(const ir::QuantizedConv2d& n) { Copy(params_.conv_params.at(n.output.id)); }
  void operator()(const ir::QuantizedTransConv2d& n) { Copy(params_.conv_params.at(n.output.id)); }
  void operator()(const ir::ActRegular& n) { Copy(params_.act_reg_params.at(n.output.id)); }
  void operator()(const ir::ActResidual& n) { Copy(params_.act_res_params.at(n.output.id)); }
  void operator()(const ir::Upsampling& n) { Copy(params_.upsampling_params.at(n.output.id)); }
  // The nodes without records.
  template <typename Op>
  void operator()(const Op&) {}

 private:
  template <typename Record>
  void Copy(const Record& record) {
    // Compares the running position with the stored offset, so a walk that differs from
    // OffsetVisitor's is caught before any byte of the record is copied.
    RUVO_CHECK_EQ(record.offset, position_) << "record placed away from its packed position";
    RUVO_CHECK_LE(position_ + record.data.size(), packed_.size())
        << "record packed past the buffer";
    std::copy(record.data.begin(), record.data.end(), packed_.begin() + position_);
    position_ += static_cast<int64_t>(record.data.size());
  }

  const ir::InternalGraph& graph_;
  SubGraphParameters& params_;
  std::vector<uint8_t> packed_;
  int64_t position_ = 0;
};

}  // namespace

ir::InternalModule passComputeParametersOffsets(const ir::InternalModule& mod,
                                                const vyn::Arch& arch, const CCfg& ccfg,
                                                const SmallChannelSet& small_channel_nodes,
                                                std::map<std::string, SubGraphParameters>& result) {
  // Checked once before the loop, so a refused architecture leaves result untouched.
  RequireParameterArch(arch);
  for (const auto& [name, graph] : mod.functions) {
    // The entry is created before the work but assigned last, so an exception in between cannot
    // leave it half filled.
    SubGraphParameters& entry = result[name];
    const Relations rel(graph);
    // Holds references to rel and the other arguments, so it must not outlive this round of the
    // loop.
    OffsetVisitor offsets(rel, arch, IsOlvet1(arch), ccfg, small_channel_nodes, name);
    for (const auto& node : graph.operators) node.Visit(offsets);
    SubGraphParameters params = std::move(offsets).Take();
    ParametersPackVisitor(graph, params).Pack();
    entry = std::move(params);
  }
  return mod;
}

}  // namespace ruvo::compile
