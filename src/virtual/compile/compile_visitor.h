#pragma once
// The per-tile compiler of tile dependency records. One visitor lives for
// the record list of one output tile of one batch: Compile on every record
// emits its instructions and files the channel slices of its output tensor
// in `outputs`, where later records of the list find their inputs;
// StoreOutputs then writes the subgraph outputs back to external memory.
// CompileVisitorOlvet1 differs only in the act layers.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ccfg.h"
#include "ir/data_deps.h"
#include "ir/operator_names.h"
#include "ir/operators.h"
#include "ir/relations.h"
#include "ir/types.h"
#include "virtual/code/cached_code_emitter.h"
#include "virtual/compile/structured_output.h"
#include "virtual/params/small_channel_selection.h"
#include "virtual/params/subgraph_parameters.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

class CompileVisitor {
 public:
  CompileVisitor(const vyn::Arch& arch, const CCfg& ccfg, const Relations& relations,
                 const SubGraphParameters& params, instructions::CachedCodeEmitter& emitter,
                 const std::map<std::string, int32_t>& input_offsets,
                 const std::map<std::string, int32_t>& output_offsets, int32_t weight_copies,
                 std::map<int32_t, int32_t>* weight_copy_index,
                 const SmallChannelSet& small_channel_nodes, int32_t batch);

  // Emits the record's instructions and registers its output slices; then
  // remembers its output shape. Every refusal is an exception, the
  // instructions emitted before it stay: std::logic_error "Unsupported node
  // compilation for IR type " and the operator name for a kind without a rule,
  // and the refusals of the rules below.
  virtual void Compile(const Dependencies& d);

  // Stores every slice of the record's output when the graph's output node
  // reads it. Throws std::logic_error "Expected previous outputs to be in
  // data mem" for a slice held in accumulators, std::out_of_range for an
  // output without height and width, an empty slice or a tensor the
  // relations lack, and std::logic_error for an address outside int32.
  void StoreOutputs(const Dependencies& d);

  // Subgraph input: one LoadTile per channel slice. Throws std::out_of_range
  // for a tensor below rank 4 or without an offset, std::logic_error
  // "Expected input channels to be a multiple of Arch.channels".
  void operator()(const ir::Var& n);
  // Padding is folded into the consumers: nothing to emit.
  void operator()(const ir::Pad&) {}
  // The slices of the inputs in input order; no instruction.
  void operator()(const ir::Concatenate& n);
  void operator()(const ir::QuantizedConv2d& n);
  void operator()(const ir::QuantizedTransConv2d& n);
  void operator()(const ir::ActRegular& n);
  void operator()(const ir::ActResidual& n);
  void operator()(const ir::Upsampling& n);
  void operator()(const ir::MaxPool2d& n);
  // Every other kind, the empty node included, has no accelerator rule.
  template <typename Op>
  void operator()(const Op&) {
    throw std::logic_error("Unsupported node compilation for IR type " + ir::OperatorName<Op>());
  }

  // The slices of every tensor compiled so far, in channel order.
  std::map<std::string, std::vector<StructuredOutput>> outputs;

 protected:
  // Visits d with `self`, whose act handlers decide the form.
  template <typename Self>
  static void Dispatch(Self& self, const Dependencies& d);

  // One output tile of a quantized convolution: per output slice, a weight
  // load and a sub-tile decomposition per contributing input piece, the
  // accumulators chained over the input slices.
  template <typename Conv>
  void CompileConv(const Conv& n);

  // The act rule of one form (plain or olvet1, regular or residual).
  template <typename Form, typename Act>
  void CompileAct(const Act& n);

  Dependencies deps_;
  const vyn::Arch& arch_;
  const CCfg& ccfg_;
  const Relations& relations_;
  const SubGraphParameters& params_;
  instructions::CachedCodeEmitter& emitter_;
  const std::map<std::string, int32_t>& input_offsets_;
  const std::map<std::string, int32_t>& output_offsets_;
  int32_t weight_copies_;
  std::map<int32_t, int32_t>* weight_copy_index_;
  std::map<std::string, ir::Shape> shapes_;
  const SmallChannelSet& small_channel_nodes_;
  int32_t batch_;
};

// The visitor of the olvet1 preset: its act unit takes the olvet1 records.
class CompileVisitorOlvet1 : public CompileVisitor {
 public:
  using CompileVisitor::CompileVisitor;
  using CompileVisitor::operator();

  void Compile(const Dependencies& d) override;

  void operator()(const ir::ActRegular& n);
  void operator()(const ir::ActResidual& n);
};

}  // namespace ruvo::compile
