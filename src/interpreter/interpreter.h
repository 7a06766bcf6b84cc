#pragma once
// The reference interpreter: runs one internal graph on the host, node by
// node in graph order, in float (F32Interpreter) or in the accelerator's
// integer arithmetic (QtzInterpreter). It owns one zero-filled array per
// node output (NCHW for 4-D tensors), one bound operator per computing node
// and one data mover per model input and output.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/ccfg_enums.h"
#include "interpreter/interpreter_buffer.h"
#include "interpreter/interpreter_op.h"
#include "io/ruvo_data_mover.h"
#include "ir/internal_check.h"
#include "ir/ir.h"
#include "ir/relations.h"

namespace ruvo::execute::interpreter {

// Stored in interpreter artefacts after the target; only selects the
// quantized binder at creation.
enum class CompatibilityMode : uint32_t {
  NONE = 0,    // plain integer arithmetic
  OLVET1 = 1,  // the act-layer operators computed as on the olvet1 chip
};

// The most bytes one interpreter's arrays and staging buffers may take
// together (2 GiB). Sizes come from the graph, so a few bytes of artefact can
// declare any amount: construction refuses a graph beyond this before it
// allocates. Element counts are signed 32-bit values, and the accelerator
// addresses its external data memory with signed 32-bit offsets, so no model
// the toolchain deploys comes near it, while several interpreters (an
// executor, a quantizer with its observer copies) still fit the hosts.
inline constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 31;

// The bound operators of a graph by output tensor id.
using BoundOperators = std::map<std::string, std::unique_ptr<InterpreterOpImpl>>;

// An owned array in its element type.
using TypedBuffer = std::variant<std::vector<int8_t>, std::vector<uint8_t>,
                                 std::vector<int32_t>, std::vector<float>>;

class Interpreter {
 public:
  // Copies the graph and builds the arrays and movers; binds nothing. Throws
  // std::invalid_argument, before anything is allocated, on an empty graph,
  // a graph whose last node (and only that) is not the OutputNode, an empty
  // output list or one naming a tensor no node produces, a tensor of unknown
  // type, with a zero or negative dim or a size that is not the product of
  // its dims, two nodes that produce one id with different tensors, a model
  // input or output that its movers cannot read (rank below 4, quantised
  // but not 8-bit, more than one quantisation pair) and more than
  // kMaxArrayBytes in all; std::runtime_error naming the tensor and its
  // bytes when an allocation fails.
  Interpreter(const ir::InternalGraph& graph, const std::string& name);
  virtual ~Interpreter() = default;
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // One execution. `user_buffers` holds one NHWC buffer per Var node in graph
  // order, then one per graph output in output order; quantised tensors are
  // exchanged as float. Throws std::invalid_argument when the count is not
  // that or a pointer is null, before any buffer is touched.
  void Run(const std::vector<void*>& user_buffers);

  void ImportInputData(const ir::Tensor& var_tensor, void* data);
  void ExportOutputData(const std::vector<ir::Tensor>& output_tensors,
                        const std::vector<void*>& user_buffers);
  // The zero-filled array of one tensor, replacing any earlier one; refused
  // like construction when all arrays would exceed kMaxArrayBytes or the
  // allocation fails.
  void AllocateOutput(const std::string& id, uint64_t size, ir::DataType dtype);

  // Binds every node but Var and OutputNode with a new Binder; the first
  // node of an id keeps its binding.
  template <typename Binder>
  void BindOperators();

  // The array of a bound operator's output; empty for model inputs, the
  // output node and unknown ids.
  std::optional<ruvo::interpreter::InterpreterBuffer> GetInterpreterBuffer(
      const std::string& id) const;

  // (id, kind name) of every computing node but the observers, in ascending
  // id order.
  std::vector<ruvo::interpreter::InterpreterNodeInfo> GetInterpreterNodeList() const;

  // Microseconds spent in the last Run, each node's time truncated on its own.
  uint64_t GetProfilingRuntime() const { return profiling_runtime_; }

  // Tensor id to its array, for callers outside the bound operators. An
  // address handed out here may be read or written at any time, so a lookup
  // first brings a deferred array up to date (see Expose).
  class Arrays {
   public:
    explicit Arrays(const Interpreter& owner) : owner_(owner) {}
    // std::out_of_range for an id without an array.
    void* at(const std::string& id) const;
    BufferMap::const_iterator find(const std::string& id) const;
    BufferMap::const_iterator end() const { return owner_.arrays_.end(); }
    size_t count(const std::string& id) const { return owner_.arrays_.count(id); }

   private:
    const Interpreter& owner_;
  };
  const Arrays outputs{*this};

 protected:
  Interpreter() = default;

  // Tensor id to its array: how bound operators find their operands.
  BufferMap arrays_;
  std::map<std::string, TypedBuffer> typed_buffers_;
  BoundOperators ops_;
  std::map<std::string, std::unique_ptr<RuvoInputDataMover>> input_data_mover_;
  std::map<std::string, std::unique_ptr<RuvoOutputDataMover>> output_data_mover_;
  uint64_t profiling_runtime_ = 0;
  uint64_t array_bytes_ = 0;  // held by typed_buffers_
  ir::InternalGraph graph_;
  std::string name_;
  // Operators bound to records inside graph_, which must then not grow.
  bool graph_bound_ = false;
  // The bound operator Run evaluates for each node of graph_ before the
  // output node; null for a model input.
  std::vector<InterpreterOpImpl*> run_order_;

  // An operator handed a caller's buffer in NHWC order on each run: the
  // buffer's position in Run's list, and whether the operator writes it.
  struct NhwcHandOff {
    size_t buffer;
    InterpreterOpImpl* op;
    bool output;
  };
  std::vector<NhwcHandOff> nhwc_hand_offs_;
  // The bytes of each caller's buffer, in Run's order.
  std::vector<uint64_t> user_buffer_bytes_;
  // The graph outputs an operator wrote into the caller's buffer in this run.
  std::vector<bool> delivered_;
  // A model input that every operator reading it takes from the caller's
  // NHWC buffer, and that is no graph output: a run copies the buffer as it
  // is, and the array is filled from that copy when handed out.
  struct DeferredInput {
    ir::Tensor tensor;
    std::vector<uint8_t> nhwc;
    bool stale = false;  // the array does not yet hold the last run's input
    // The operators told that `nhwc` keeps this input (SetKeptNhwcInput).
    std::vector<InterpreterOpImpl*> readers;
    // The caller's buffer of the running run, copied into `nhwc` once the
    // nodes have read it (see KeepDeferredInputs).
    const void* pending = nullptr;
  };
  mutable std::map<std::string, DeferredInput> deferred_inputs_;
  // Lookups are const but may fill deferred arrays: one at a time.
  mutable std::mutex expose_mutex_;
  // Finds the operators that read a model input or write a graph output in
  // the caller's order, where no other node produces that tensor, and the
  // arrays that only a caller outside the bound operators can read.
  void FindNhwcHandOffs();
  void FindDeferredArrays(const std::map<std::string, int32_t>& producers);
  // Brings the array of `id` up to date and keeps it so after every later
  // run: its address is handed out.
  void Expose(const std::string& id) const;
  // Copies the caller's buffers of this run's deferred inputs. Done after
  // the nodes, whose reads then find the caches free of the copy, and
  // before the export, whose outputs may overwrite those buffers.
  void KeepDeferredInputs();
  // Hands the caller's buffers of one run to those operators, and takes
  // them back on leaving the run, however it ends.
  class HandNhwcBuffers;

 protected:
  // Frees the array of one tensor and forgets its entry.
  void ReleaseOutput(const std::string& id);
  // An observer passes its input through unchanged, so its output shares
  // the input's array instead of copying it on every run.
  void ShareObserverArrays();

 private:
  size_t ExpectedBufferCount() const;
};

class F32Interpreter : public Interpreter {
 public:
  using Interpreter::Interpreter;
  class F32InterpreterOpBinder;

  // The bound operators that are also an Op, in ascending id order, owned by
  // the interpreter: how a layer that added bindings (AddF32Binding) finds
  // its operators.
  template <typename Op>
  std::vector<Op*> BoundOperatorsOf() const {
    std::vector<Op*> found;
    for (const auto& [id, op] : ops_) {
      if (auto* bound = dynamic_cast<Op*>(op.get())) found.push_back(bound);
    }
    return found;
  }
};

class QtzInterpreter : public Interpreter {
 public:
  using Interpreter::Interpreter;
  // An empty interpreter for single-node runs.
  QtzInterpreter() = default;

  class QtzInterpreterOpBinder;
  class QtzInterpreterOlvet1OpBinder;

  // Evaluates one node (not Var or OutputNode) on its own with the plain
  // quantized binder and returns its array. The node is bound to `node`
  // itself, which the caller keeps alive while it uses the interpreter; its
  // inputs must already have arrays.
  void* RunOnOperator(const ir::InternalOperator& node);

 private:
  // The nodes RunOnOperator has run, in order, and their index, grown by one
  // node per run so that a run over many nodes never re-indexes the nodes it
  // has seen.
  std::vector<const ir::InternalOperator*> run_nodes_;
  compile::Relations rel_;
};

// The float interpreter for the Interpreter target, else the quantized one
// bound as `mode` says (std::invalid_argument "Unhandled interpreter
// compatibility mode " for any other mode, before anything is built). Throws
// what construction and binding throw.
std::unique_ptr<Interpreter> CreateInterpreter(const ir::InternalGraph& graph,
                                               const std::string& name,
                                               compile::ExecutionTarget target,
                                               CompatibilityMode mode);

// Refuses what CreateInterpreter with these arguments would refuse, without
// allocating the arrays: the graph checks of construction, then every node
// bound over placeholder buffers that must never be read. The operators it
// returns refer to `graph` and serve only to be inspected (the quantizer's
// observers) or dropped.
BoundOperators BindWithoutArrays(const ir::InternalGraph& graph, compile::ExecutionTarget target,
                                 CompatibilityMode mode);

// Refuses a node that reads a tensor a later node produces: nodes run in
// graph order, so it would read an array not yet written in this run (zeros,
// or the previous run's values).
void CheckProducedBeforeRead(const ir::InternalGraph& graph, const compile::Relations& rel);

// Binds every node but Var and OutputNode of `graph` over `buffers` into
// `ops`; the first node of an id keeps its binding.
template <typename Binder>
void BindNodes(const ir::InternalGraph& graph, BufferMap& buffers, BoundOperators& ops) {
  const compile::Relations rel(graph);
  const Binder binder(rel, buffers);
  for (const auto& node : graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
    const std::string id = node.Visit(compile::GetTensor{}).id;
    ops.emplace(id, binder.Bind(node));
  }
  CheckProducedBeforeRead(graph, rel);
}

template <typename Binder>
void Interpreter::BindOperators() {
  RUVO_CHECK(graph_.operators.size() > 0);
  BindNodes<Binder>(graph_, arrays_, ops_);
  graph_bound_ = true;
  run_order_.clear();
  for (size_t i = 0; i + 1 < graph_.operators.size(); ++i) {
    const auto& node = graph_.operators[i];
    if (node.is<ir::Var>()) {
      run_order_.push_back(nullptr);
    } else {
      run_order_.push_back(ops_.at(node.Visit(compile::GetTensor{}).id).get());
    }
  }
  FindNhwcHandOffs();
}

}  // namespace ruvo::execute::interpreter
