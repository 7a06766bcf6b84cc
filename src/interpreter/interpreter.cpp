/*
 * Runs a checked graph node by node over one array per tensor. Construction validates the graph,
 * allocates the arrays and makes the movers; binding then supplies the operators that Run() steps
 * through in graph order. Arrays hold NCHW data while callers exchange NHWC, so inputs are
 * reordered on import and outputs on export, unless an operator can use the caller's buffer
 * directly. An input whose array no operator needs is kept as an NHWC copy, and Expose() fills the
 * array when someone asks for it. Binding must come before Run(), since the run order and the
 * hand-offs depend on the bound operators.
 */
#include "interpreter/interpreter.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>

#include "config/flags.h"
#include "interpreter/execute_util.h"
#include "interpreter/interpreter_utils.h"
#include "interpreter/op_binders.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"
#include "ir/operator_names.h"
#include "ir/printers.h"

namespace ruvo::execute::interpreter {
namespace {

// Refuses a type outside the four and a shape whose size is not the product
// of its dims (arrays are sized by `size` while kernels index by the dims).
// A zero dim is refused too: its array would have no storage to point at.
void CheckTensor(const ir::Tensor& t) {
  RUVO_CHECK_INPUT(ir::IsKnownType(t.type), "Tensor " << t.id << " has the unknown data type "
                                                << static_cast<int32_t>(t.type));
  // Kernels test the rank and index by the dims: the two must agree.
  if (t.shape.rank < 0 || static_cast<size_t>(t.shape.rank) != t.shape.shape.size()) {
    throw std::invalid_argument("Tensor " + t.id + " has rank " + std::to_string(t.shape.rank) + " but " +
                                std::to_string(t.shape.shape.size()) + " dimensions");
  }
  // A rank of 0 leaves the product at 1, so a tensor without dims has to state size 1.
  int64_t product = 1;
  for (const int32_t d : t.shape.shape) {
    if (d < 0) throw std::invalid_argument("Tensor " + t.id + " has a negative dimension");
    if (d == 0) throw std::invalid_argument("Tensor " + t.id + " has a zero dimension");
    // Both factors are below 2^31 here, so the 64-bit product cannot overflow before the next line
    // tests it. Dims 65536 x 65536 give 2^32 and are refused, where 32-bit arithmetic would have
    // wrapped to 0.
    product *= d;
    if (product > INT32_MAX) throw std::invalid_argument("Tensor " + t.id + " is too large");
  }
  if (product != t.shape.size) {
    throw std::invalid_argument("Tensor " + t.id + " has a size that is not the product of its dimensions");
  }
}

// Ids are left out on purpose: callers have already matched those and ask whether two descriptions
// fit one array.
bool SameTensor(const ir::Tensor& a, const ir::Tensor& b) {
  return a.type == b.type && a.shape == b.shape;
}

// Inputs are reordered through their first four dims, which must then span
// the whole tensor.
void CheckInputReorderable(const ir::Tensor& t) {
  const auto& d = t.shape.shape;
  // More than four dims pass if the extra ones are 1: {1, 3, 8, 8, 1} has 192 elements either way,
  // while {1, 3, 8, 8, 2} has size 384 against a product of 192 and is refused.
  if (d.size() < 4 || static_cast<int64_t>(d[0]) * d[1] * d[2] * d[3] != t.shape.size) {
    throw std::invalid_argument("Model input " + t.id + " is not a four-dimensional NHWC tensor");
  }
}

// Outputs are reordered through exactly four dims.
void CheckOutputReorderable(const ir::Tensor& t) {
  if (t.shape.shape.size() != 4) {
    throw std::invalid_argument("Graph output " + t.id + " is not a four-dimensional tensor");
  }
}

// An empty parameter list counts as no quantization, the same as a missing one. The pointer refers
// into the graph, so it is valid only as long as the graph's entry is.
const std::vector<ir::QuantizationParameter>* QuantizationOf(const ir::InternalGraph& graph,
                                                             const std::string& id) {
  const auto it = graph.qparams.find(id);
  return it == graph.qparams.end() || it->second.empty() ? nullptr : &it->second;
}

// Quantised model inputs and outputs are exchanged as float in one byte per
// element: only the 8-bit types have a quantising mover.
void CheckQuantisedEnd(const ir::Tensor& t, const char* what) {
  RUVO_CHECK_INPUT(t.type == ir::DataType::UInt8 || t.type == ir::DataType::Int8,
                   what << " " << t.id << " has quantisation parameters but is not 8-bit");
}

// Picks the mover by whether the input has quantization parameters. Everything that is not Int8
// falls to the uint8_t mover, which is correct only because CheckGraph() has refused quantized
// inputs of other types.
std::unique_ptr<RuvoInputDataMover> MakeInputMover(const ir::InternalGraph& graph,
                                                   const ir::Tensor& t) {
  const auto* q = QuantizationOf(graph, t.id);
  if (q == nullptr) return std::make_unique<RuvoInputDataMover>();
  const auto size = static_cast<uint64_t>(t.shape.size);
  if (t.type == ir::DataType::Int8) return std::make_unique<RuvoInputDataMoverQtz<int8_t>>(size, *q);
  return std::make_unique<RuvoInputDataMoverQtz<uint8_t>>(size, *q);
}

// The output counterpart of MakeInputMover(), with the same reliance on CheckGraph() for the 8-bit
// types.
std::unique_ptr<RuvoOutputDataMover> MakeOutputMover(const ir::InternalGraph& graph,
                                                     const ir::Tensor& out) {
  const auto* q = QuantizationOf(graph, out.id);
  if (q == nullptr) return std::make_unique<RuvoOutputDataMover>();
  const auto size = static_cast<uint64_t>(out.shape.size);
  if (out.type == ir::DataType::Int8) return std::make_unique<RuvoOutputDataMoverQtz<int8_t>>(size, *q);
  return std::make_unique<RuvoOutputDataMoverQtz<uint8_t>>(size, *q);
}

// The bytes the arrays and the movers' staging buffers of a checked graph
// take, summed in 64 bits: each tensor's size fits 31 bits.
uint64_t DeclaredBytes(const ir::InternalGraph& graph, const std::map<std::string, ir::Tensor>& produced) {
  uint64_t bytes = 0;
  // One entry per id, so two nodes that produce the same tensor count once, as they share one
  // array.
  for (const auto& [id, t] : produced) bytes += static_cast<uint64_t>(t.shape.size) * GetNumBytes(t.type);
  for (const auto& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>(); var && QuantizationOf(graph, var->output.id)) {
      // A staging buffer holds one byte per element. A quantized UInt8 input of 1x3x224x224
      // therefore counts 150528 bytes for its array and as many again for its mover.
      bytes += static_cast<uint64_t>(var->output.shape.size);
    } else if (const auto* out = node.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) {
        if (QuantizationOf(graph, t.id)) bytes += static_cast<uint64_t>(t.shape.size);
      }
    }
  }
  return bytes;
}

// Reaching the limit exactly is allowed; one byte more throws. Called for the whole graph before
// anything is allocated, and again for each single array.
void CheckArrayBudget(uint64_t bytes, const std::string& what) {
  if (bytes > kMaxArrayBytes) {
    throw std::invalid_argument(what + " declares " + std::to_string(bytes) +
                                " bytes of tensors, more than the interpreter's limit of " +
                                std::to_string(kMaxArrayBytes));
  }
}

// What construction refuses: an empty graph, an output node that is not the
// last node alone, a graph output no node produces, a tensor of unknown type
// or inconsistent shape, two producers of one id that disagree, model ends
// the movers cannot read, and more bytes than the limit. Returns the node
// outputs by id.
std::map<std::string, ir::Tensor> CheckGraph(const ir::InternalGraph& graph) {
  // The emptiness test has to come first, because back() on an empty vector is undefined.
  compile::CheckIr(!graph.operators.empty(), "graph.operators.size() > 0", "");
  compile::CheckIr(graph.operators.back().is<ir::OutputNode>(),
                   "graph_.operators.back().is<ir::OutputNode>()", "");
  std::map<std::string, ir::Tensor> produced;
  for (size_t i = 0; i + 1 < graph.operators.size(); ++i) {
    const auto& node = graph.operators[i];
    RUVO_CHECK_INPUT(!node.is<ir::OutputNode>(), "Only the last node may be the OutputNode");
    const ir::Tensor& t = node.Visit(compile::GetTensor{});
    CheckTensor(t);
    // emplace() keeps the first description of an id. A second producer with the same type and
    // shape is accepted and will write to the same array.
    const auto [it, fresh] = produced.emplace(t.id, t);
    if (!fresh && !SameTensor(it->second, t)) {
      throw std::invalid_argument("Two nodes produce tensor " + t.id + " with different types or shapes");
    }
    if (const auto* var = node.get<ir::Var>()) {
      CheckInputReorderable(var->output);
      if (QuantizationOf(graph, t.id)) CheckQuantisedEnd(t, "Model input");
    }
  }
  const auto& output_tensors = graph.operators.back().get<ir::OutputNode>()->outputs;
  compile::CheckIr(!output_tensors.empty(), "output_tensors.size() > 0", "");
  for (const auto& t : output_tensors) {
    const auto it = produced.find(t.id);
    RUVO_CHECK_INPUT(it != produced.end(), "Output id " << t.id << " not found");
    // The output node carries its own copy of the tensor, and the export takes type and dims from
    // that copy. A difference would make it read the array with the wrong element width or extent.
    if (!SameTensor(it->second, t)) {
      throw std::invalid_argument("Graph output " + t.id + " differs from the tensor its node produces");
    }
    if (QuantizationOf(graph, t.id)) CheckQuantisedEnd(t, "Graph output");
    CheckOutputReorderable(t);
  }
  // Left to the end because the sum casts sizes to unsigned, which needs the non-negative sizes
  // that CheckTensor() has established.
  CheckArrayBudget(DeclaredBytes(graph, produced), "The graph");
  return produced;
}

// The NHWC order of a tensor's first four (NCHW) dims.
std::vector<int32_t> NhwcShape(const ir::Shape& shape) {
  // Dims {1, 3, 224, 200} become {1, 224, 200, 3}. at() throws on fewer than four dims instead of
  // reading past the end.
  const auto& d = shape.shape;
  return {d.at(0), d.at(2), d.at(3), d.at(1)};
}

// Calls `f` with a zero value of the matching C++ type. The value is a mere tag: the callers
// recover the type with decltype and ignore the 0.
template <typename F>
void DispatchType(ir::DataType type, F&& f) {
  switch (type) {
    case ir::DataType::UInt8: return f(uint8_t{});
    case ir::DataType::Int8: return f(int8_t{});
    case ir::DataType::Int32: return f(int32_t{});
    case ir::DataType::Float32: return f(float{});
  }
  RUVO_INTERNAL() << "Unknown data type for reordering: " << type;
}

uint64_t ElapsedMicroseconds(std::chrono::steady_clock::time_point start) {
  // steady_clock is used because a change of the system time must not give a negative span. The
  // result is cut to whole microseconds, so a node that takes 0.9 us is recorded as 0.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// One line of the timing table.
std::string ProfileRow(const std::string& name, uint64_t count, uint64_t total, float percent) {
  std::ostringstream row;
  // The average is an integer division, so 10 us over 4 nodes prints as 2. A count of 0 prints 0
  // instead of dividing by it.
  row << "| " << std::setw(17) << name << " | " << std::setw(10) << count << " | " << std::setw(15)
      << total << " | " << std::setw(22) << (count == 0 ? 0 : total / count) << " | " << std::fixed
      << std::setprecision(2) << std::setw(8) << percent << " % |";
  return row.str();
}

// The timing table per node kind, one log line each; sums in 64 bits.
void DisplayProfilingResults(const std::map<int32_t, std::vector<uint64_t>>& durations) {
  constexpr const char* kBorder =
      "+-------------------+------------+-----------------+------------------------+------------+";
  uint64_t grand_total = 0, grand_count = 0;
  std::map<int32_t, uint64_t> totals;
  for (const auto& [kind, list] : durations) {
    // totals[kind] starts at 0 on first use, so a kind needs no separate initialisation.
    for (const uint64_t d : list) totals[kind] += d;
    grand_total += totals[kind];
    grand_count += list.size();
  }
  LOG(INFO) << "";
  LOG(INFO) << kBorder;
  LOG(INFO) << "| Node Type         | Node Count | Total time (us) | Avg time per node (us) | % of total |";
  LOG(INFO) << kBorder;
  for (const auto& [kind, list] : durations) {
    const float percent = static_cast<float>(totals[kind] * 100) / static_cast<float>(grand_total);
    LOG(INFO) << ProfileRow(ir::OperatorIdToStr(kind), list.size(), totals[kind], percent);
  }
  LOG(INFO) << ProfileRow("TOTAL", grand_count, grand_total, 100.0f);
  LOG(INFO) << kBorder;
}

// The model input `t` from the caller's NHWC order into its array.
void WriteNchwArray(const ir::Tensor& t, const void* nhwc, void* array) {
  // ConvertToNCHW() is given the dims in the order of its source, hence NhwcShape() and not the
  // tensor's own dims. Shared by the import on each run and by Expose() for a deferred input.
  DispatchType(t.type, [&](auto element) {
    using T = decltype(element);
    ConvertToNCHW<T>(array, static_cast<const T*>(nhwc), NhwcShape(t.shape));
  });
}

}  // namespace

// The order matters: CheckGraph() finishes before the first allocation, so a refused graph costs
// no array memory, and observers are given their input's array before any operator can be bound to
// an address that is about to be released.
Interpreter::Interpreter(const ir::InternalGraph& graph, const std::string& name)
    : graph_(graph), name_(name) {
  for (const auto& [id, t] : CheckGraph(graph_)) {
    AllocateOutput(id, static_cast<uint64_t>(t.shape.size), t.type);
  }
  ShareObserverArrays();
  for (const auto& node : graph_.operators) {
    try {
      if (const auto* var = node.get<ir::Var>()) {
        // try_emplace() keeps the mover already made for an id, so a tensor that appears twice has
        // one mover.
        input_data_mover_.try_emplace(var->output.id, MakeInputMover(graph_, var->output));
      } else if (const auto* out = node.get<ir::OutputNode>()) {
        for (const auto& t : out->outputs) output_data_mover_.try_emplace(t.id, MakeOutputMover(graph_, t));
      }
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("Cannot allocate the staging buffers of node " +
                               node.Visit(compile::GetTensor{}).id);
    }
  }
}

// Lets a min-max or histogram observer write to the array it reads, and frees its own. This needs
// the same element type and size, an output that no other node produces, and an input that comes
// earlier in the graph. Other observers keep an array of their own.
void Interpreter::ShareObserverArrays() {
  std::map<std::string, int32_t> producers;
  for (const auto& node : graph_.operators) {
    if (!node.is<ir::OutputNode>()) ++producers[node.Visit(compile::GetTensor{}).id];
  }
  std::set<std::string> produced;
  for (const auto& node : graph_.operators) {
    if (node.is<ir::OutputNode>()) continue;
    const ir::Tensor& out = node.Visit(compile::GetTensor{});
    const ir::QuantizerObserver* observer = node.get<ir::MinMaxObserver>();
    if (observer == nullptr) observer = node.get<ir::HistogramObserver>();
    // Only an input produced ahead, whose array is then final.
    if (observer != nullptr && producers.at(out.id) == 1 && produced.count(observer->input.id) != 0 &&
        observer->input.type == out.type && observer->input.shape.size == out.shape.size) {
      // Looked up through arrays_, so chains collapse: if B observes A and C observes B, B already
      // points to A's array and C gets that same address. The memory stays owned by A's entry in
      // typed_buffers_.
      void* input_array = arrays_.at(observer->input.id);
      ReleaseOutput(out.id);
      arrays_[out.id] = input_array;
    }
    produced.insert(out.id);
  }
}

// Creates the zero-filled array of a tensor, or replaces the one it has. The limit is checked and
// the new storage built before any member changes, so a refusal or a failed allocation leaves the
// old array and the byte count as they were.
void Interpreter::AllocateOutput(const std::string& id, uint64_t size, ir::DataType dtype) {
  RUVO_CHECK(ir::IsKnownType(dtype)) << "Unsupproted dtype: " << static_cast<int32_t>(dtype);
  const uint64_t bytes = size * GetNumBytes(dtype);
  const auto old = typed_buffers_.find(id);
  // Bytes the id holds already, which the new array replaces. Going from 100 floats to 100 bytes
  // lowers the total by 300, and the limit must be tested against that result and not against the
  // sum of both.
  const uint64_t freed =
      old == typed_buffers_.end()
          ? 0
          : std::visit([](const auto& v) -> uint64_t { return v.size() * sizeof(v[0]); }, old->second);
  CheckArrayBudget(array_bytes_ - freed + bytes, "Tensor " + id);
  TypedBuffer buffer;
  try {
    switch (dtype) {
      case ir::DataType::UInt8: buffer = std::vector<uint8_t>(size); break;
      case ir::DataType::Int8: buffer = std::vector<int8_t>(size); break;
      case ir::DataType::Int32: buffer = std::vector<int32_t>(size); break;
      case ir::DataType::Float32: buffer = std::vector<float>(size); break;
    }
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Cannot allocate " + std::to_string(bytes) + " bytes for tensor " + id);
  }
  auto& stored = typed_buffers_[id];
  stored = std::move(buffer);
  array_bytes_ = array_bytes_ - freed + bytes;
  // The address is taken from the stored vector, after the move. It stays valid until the id is
  // allocated again or released, and bound operators rely on that.
  arrays_[id] = std::visit([](auto& v) -> void* { return v.data(); }, stored);
}

// An observer that shares its input's array has no entry in typed_buffers_, so just its address is
// dropped and the byte count stays. An unknown id is ignored.
void Interpreter::ReleaseOutput(const std::string& id) {
  if (const auto it = typed_buffers_.find(id); it != typed_buffers_.end()) {
    array_bytes_ -= std::visit([](const auto& v) -> uint64_t { return v.size() * sizeof(v[0]); },
                               it->second);
    typed_buffers_.erase(it);
  }
  arrays_.erase(id);
}

// One buffer per Var plus one per output position: a tensor listed twice as an output needs two
// buffers.
size_t Interpreter::ExpectedBufferCount() const {
  size_t count = 0;
  for (const auto& node : graph_.operators) count += node.is<ir::Var>() ? 1 : 0;
  if (const auto* out = graph_.operators.back().get<ir::OutputNode>()) count += out->outputs.size();
  return count;
}

// Lends the caller's buffers to the operators for the length of one run. The constructor hands
// them out and marks the outputs that will be written in place; the destructor takes them back on
// every exit, also by exception, so that no operator keeps a pointer to memory the caller may
// free.
class Interpreter::HandNhwcBuffers {
 public:
  HandNhwcBuffers(Interpreter& interpreter, const std::vector<void*>& buffers) : in_(interpreter) {
    // Without buffer sizes for this graph nothing is handed out and delivered_ stays empty, so the
    // export writes all outputs.
    if (buffers.size() != in_.user_buffer_bytes_.size()) return;
    const size_t outputs = in_.graph_.operators.back().get<ir::OutputNode>()->outputs.size();
    in_.delivered_.assign(outputs, false);
    // Compared as integers, since ordering pointers into unrelated buffers with < is unspecified.
    const auto begin = [&](size_t b) { return reinterpret_cast<uintptr_t>(buffers[b]); };
    const auto overlaps = [&](size_t a, size_t b) {
      // Ranges are half-open: 100 bytes at address 100 and a buffer at 200 touch but do not
      // overlap.
      return begin(a) < begin(b) + in_.user_buffer_bytes_[b] && begin(b) < begin(a) + in_.user_buffer_bytes_[a];
    };
    for (const NhwcHandOff& h : in_.nhwc_hand_offs_) {
      if (!h.output) {
        h.op->SetNhwcInput(buffers[h.buffer]);
        continue;
      }
      // A result written before the run ends must not land where an input
      // is still read or another output is written.
      bool alone = true;
      for (size_t b = 0; b < buffers.size(); ++b) alone = alone && (b == h.buffer || !overlaps(b, h.buffer));
      if (!alone) continue;
      h.op->SetNhwcOutput(buffers[h.buffer]);
      // Turns a position among all buffers into one among the outputs, which come last. With two
      // inputs and one output, buffer 2 becomes 2 - (3 - 1) = 0.
      in_.delivered_[h.buffer - (buffers.size() - outputs)] = true;
    }
  }
  ~HandNhwcBuffers() {
    // A run left early still keeps the inputs its nodes may have read.
    in_.KeepDeferredInputs();
    for (const NhwcHandOff& h : in_.nhwc_hand_offs_) {
      h.op->SetNhwcInput(nullptr);
      h.op->SetNhwcOutput(nullptr);
    }
    in_.delivered_.clear();
  }
  HandNhwcBuffers(const HandNhwcBuffers&) = delete;
  HandNhwcBuffers& operator=(const HandNhwcBuffers&) = delete;

 private:
  Interpreter& in_;
};

// Records which operators can read a model input or write a graph output directly in the caller's
// NHWC buffer, along with the byte size of each user buffer for the overlap test. Buffers are
// numbered as Run() receives them: the Vars in graph order, then the outputs. It reads ops_, so
// the operators must be bound by then.
void Interpreter::FindNhwcHandOffs() {
  nhwc_hand_offs_.clear();
  user_buffer_bytes_.clear();
  std::map<std::string, int32_t> producers;
  for (const auto& node : graph_.operators) {
    if (!node.is<ir::OutputNode>()) ++producers[node.Visit(compile::GetTensor{}).id];
  }
  // Quantised ends are exchanged as float.
  const auto bytes = [&](const ir::Tensor& t) {
    // A quantized UInt8 tensor of 192 elements takes 768 bytes on the caller's side, though its
    // array has 192.
    const uint64_t width = QuantizationOf(graph_, t.id) ? sizeof(float) : GetNumBytes(t.type);
    return static_cast<uint64_t>(t.shape.size) * width;
  };
  // Plain movers only: the caller's buffer then is the tensor in NHWC order.
  const auto handed = [&](const std::string& id) {
    // With a second producer the caller's buffer would hold just one of the values the tensor
    // takes during a run.
    return producers[id] == 1 && QuantizationOf(graph_, id) == nullptr;
  };
  for (const auto& node : graph_.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    const std::string& id = var->output.id;
    if (handed(id)) {
      for (const auto& [op_id, op] : ops_) {
        // The size before the push_back below is the position of this input's buffer.
        if (op->ReadsNhwc(id)) nhwc_hand_offs_.push_back({user_buffer_bytes_.size(), op.get(), false});
      }
    }
    user_buffer_bytes_.push_back(bytes(var->output));
  }
  std::set<std::string> written;
  for (const auto& t : graph_.operators.back().get<ir::OutputNode>()->outputs) {
    const auto op = ops_.find(t.id);
    // One position per tensor: the export writes the others.
    if (handed(t.id) && op != ops_.end() && op->second->WritesNhwc() && written.insert(t.id).second) {
      nhwc_hand_offs_.push_back({user_buffer_bytes_.size(), op->second.get(), true});
    }
    user_buffer_bytes_.push_back(bytes(t));
  }
  FindDeferredArrays(producers);
}

// Finds arrays that need not be filled on every run. An output written in the caller's buffer may
// skip its array if no other operator reads it and it has a single output position. A model input
// may skip its array if all its readers take NHWC; a copy of the data is kept so that Expose() can
// fill the array later.
void Interpreter::FindDeferredArrays(const std::map<std::string, int32_t>& producers) {
  for (const auto& [id, input] : deferred_inputs_) {
    // The readers must let go of the old copies before the clear() below frees them.
    for (InterpreterOpImpl* op : input.readers) op->SetKeptNhwcInput(id, nullptr);
  }
  deferred_inputs_.clear();
  const auto& graph_outputs = graph_.operators.back().get<ir::OutputNode>()->outputs;
  std::map<std::string, int32_t> output_positions;
  for (const auto& t : graph_outputs) ++output_positions[t.id];
  const auto read_by_array = [&](const std::string& id, bool model_input) {
    return std::any_of(ops_.begin(), ops_.end(), [&](const auto& entry) {
      const InterpreterOpImpl& op = *entry.second;
      // An operator's own output is not a read. For a model input, a reader counts only if it
      // cannot take NHWC or needs the array besides.
      if (op.output_id == id || op.bufs.count(id) == 0) return false;
      return !model_input || !op.ReadsNhwc(id) || op.ReadsArray(id);
    });
  };
  uint64_t copy_bytes = 0;
  for (const NhwcHandOff& h : nhwc_hand_offs_) {
    const std::string& id = h.op->output_id;
    if (h.output && output_positions[id] == 1 && !read_by_array(id, false)) h.op->AllowDeferredArray();
  }
  for (const auto& node : graph_.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    const std::string& id = var->output.id;
    // The export reads a graph output's array, and so do the quantising movers.
    if (producers.at(id) != 1 || QuantizationOf(graph_, id) || output_positions.count(id) ||
        read_by_array(id, true)) {
      continue;
    }
    // The copies stay within the arrays' limit; beyond it the array is written on every run.
    const uint64_t bytes = static_cast<uint64_t>(var->output.shape.size) * GetNumBytes(var->output.type);
    // Skipping one input does not end the search: a smaller one later in the graph may still fit.
    if (array_bytes_ + copy_bytes + bytes > kMaxArrayBytes) continue;
    // The copy only saves work: without room for it the array is written on
    // every run, as beyond the limit. Everything is allocated before the
    // input is recorded or any reader is told, so a failure changes nothing.
    DeferredInput* input = nullptr;
    try {
      DeferredInput made{var->output, std::vector<uint8_t>(bytes), false, {}};
      for (const auto& [op_id, op] : ops_) {
        if (op->ReadsNhwc(id)) made.readers.push_back(op.get());
      }
      input = &deferred_inputs_.emplace(id, std::move(made)).first->second;
    } catch (const std::bad_alloc&) {
      continue;
    }
    copy_bytes += bytes;
    for (InterpreterOpImpl* op : input->readers) op->SetKeptNhwcInput(id, input->nhwc.data());
  }
}

// Runs the graph once. The buffers hold the inputs in the order of the Var nodes, then the outputs
// in the order of the output node. Count and null pointers are checked before anything is written.
void Interpreter::Run(const std::vector<void*>& user_buffers) {
  if (const size_t expected = ExpectedBufferCount(); user_buffers.size() != expected) {
    throw std::invalid_argument("Interpreter run expects " + std::to_string(expected) +
                                " buffers, one per input and output, but got " +
                                std::to_string(user_buffers.size()));
  }
  for (size_t i = 0; i < user_buffers.size(); ++i) {
    if (user_buffers[i] == nullptr) {
      throw std::invalid_argument("Interpreter run got a null pointer as buffer " + std::to_string(i));
    }
  }
  profiling_runtime_ = 0;
  std::map<int32_t, std::vector<uint64_t>> durations;
  // The total run time is kept on every run, the list per node kind only in profile mode.
  const auto record = [&](int32_t kind, uint64_t us) {
    profiling_runtime_ += us;
    if (flags::kProfileMode) durations[kind].push_back(us);
  };
  // Declared ahead of the loop so that its destructor also runs when a node throws.
  HandNhwcBuffers hand_offs(*this, user_buffers);
  size_t k = 0;
  for (size_t i = 0; i + 1 < graph_.operators.size(); ++i) {
    const auto& node = graph_.operators[i];
    InterpreterOpImpl* op = run_order_.at(i);
    const auto start = std::chrono::steady_clock::now();
    // A null entry in the run order marks a Var. `k` advances on those alone, so it pairs the n-th
    // Var with the n-th buffer.
    if (op == nullptr) {
      ImportInputData(node.get<ir::Var>()->output, user_buffers.at(k++));
    } else {
      op->Evaluate();
    }
    record(node.index(), ElapsedMicroseconds(start));
  }
  RUVO_CHECK(graph_.operators.back().is<ir::OutputNode>());
  const auto& last = graph_.operators.back();
  const auto start = std::chrono::steady_clock::now();
  // Must precede the export: an output buffer may overlap an input buffer, and exporting first
  // would overwrite the data still to be copied.
  KeepDeferredInputs();
  ExportOutputData(last.get<ir::OutputNode>()->outputs, user_buffers);
  record(last.index(), ElapsedMicroseconds(start));
  if (flags::kProfileMode) DisplayProfilingResults(durations);
}

// Passes the caller's data through the mover and reorders the result into the tensor's array. For
// a deferred input it just notes the pointer, and KeepDeferredInputs() copies the data before the
// run returns.
void Interpreter::ImportInputData(const ir::Tensor& var_tensor, void* data) {
  RUVO_CHECK(arrays_.find(var_tensor.id) != arrays_.end());
  RUVO_CHECK(input_data_mover_.count(var_tensor.id));
  void* staged = input_data_mover_.at(var_tensor.id)->MoveInputData(data, 0);
  if (const auto deferred = deferred_inputs_.find(var_tensor.id); deferred != deferred_inputs_.end()) {
    deferred->second.pending = staged;
    return;
  }
  WriteNchwArray(var_tensor, staged, arrays_.at(var_tensor.id));
}

// Copies the inputs of this run while the caller's buffers are still valid. Clearing `pending`
// makes a second call do nothing, as when the destructor of HandNhwcBuffers follows a completed
// run. `stale` records that the array is now older than the copy.
void Interpreter::KeepDeferredInputs() {
  for (auto& [id, input] : deferred_inputs_) {
    if (input.pending == nullptr) continue;
    CopyBytes(input.nhwc.data(), input.pending, input.nhwc.size());
    input.pending = nullptr;
    input.stale = true;
  }
}

void Interpreter::ExportOutputData(const std::vector<ir::Tensor>& output_tensors,
                                   const std::vector<void*>& user_buffers) {
  RUVO_CHECK(output_tensors.size() > 0);
  // Outputs take the last positions, so five buffers with two outputs put output j at 3 + j.
  const int64_t num_inputs =
      static_cast<int64_t>(user_buffers.size()) - static_cast<int64_t>(output_tensors.size());
  RUVO_CHECK(num_inputs > 0);
  for (size_t j = 0; j < output_tensors.size(); ++j) {
    const ir::Tensor& output_tensor = output_tensors[j];
    const auto it = arrays_.find(output_tensor.id);
    RUVO_CHECK(it != arrays_.end()) << "Output id " << output_tensor.id << " not found";
    RUVO_CHECK(output_data_mover_.count(output_tensor.id));
    // Already written in place by its operator. The array may not have been filled in that case,
    // so exporting it could replace the result with old data.
    if (j < delivered_.size() && delivered_[j]) continue;
    auto& mover = *output_data_mover_.at(output_tensor.id);
    void* user = user_buffers[static_cast<size_t>(num_inputs) + j];
    // A mover with a staging buffer receives the NHWC data there, and MoveOutputData() carries it
    // on to the user. Without one the reordering writes straight to the user's buffer.
    void* destination = mover.GetDataMoverPtr().value_or(user);
    DispatchType(output_tensor.type, [&](auto element) {
      using T = decltype(element);
      ConvertToNHWC<T>(it->second, static_cast<T*>(destination), output_tensor.shape.shape);
    });
    mover.MoveOutputData(user, 0);
  }
}

// Ids without a bound operator, model inputs among them, give nullopt.
std::optional<ruvo::interpreter::InterpreterBuffer> Interpreter::GetInterpreterBuffer(
    const std::string& id) const {
  const auto op = ops_.find(id);
  if (op == ops_.end()) return std::nullopt;
  const InterpreterOpImpl& impl = *op->second;
  return ruvo::interpreter::InterpreterBuffer{impl.output_shape.shape,
                                              static_cast<uint64_t>(impl.output_shape.size),
                                              outputs.at(id), impl.output_dtype};
}

// Makes a tensor's array current before someone outside the run looks at it. A deferred input
// stops being deferred for good: later runs fill its array on import. The mutex serialises
// callers, since this const method erases from deferred_inputs_.
void Interpreter::Expose(const std::string& id) const {
  const std::lock_guard<std::mutex> lock(expose_mutex_);
  if (const auto deferred = deferred_inputs_.find(id); deferred != deferred_inputs_.end()) {
    const DeferredInput& input = deferred->second;
    // Results computed from the copy are brought back before it goes.
    for (InterpreterOpImpl* op : input.readers) op->SetKeptNhwcInput(id, nullptr);
    // Needed only if a run has finished since the input was deferred; otherwise the array has
    // nothing to catch up with. The erase follows because it frees the copy read here.
    if (input.stale) WriteNchwArray(input.tensor, input.nhwc.data(), arrays_.at(id));
    deferred_inputs_.erase(deferred);
  }
  if (const auto op = ops_.find(id); op != ops_.end()) op->second->Expose();
}

void* Interpreter::Arrays::at(const std::string& id) const {
  // Looked up first, so an unknown id throws before Expose() changes anything. Expose() fills the
  // array in place and the address stays the same.
  void* array = owner_.arrays_.at(id);
  owner_.Expose(id);
  return array;
}

// Like at(), but an unknown id gives the end iterator of arrays_ and exposes nothing.
BufferMap::const_iterator Interpreter::Arrays::find(const std::string& id) const {
  const auto it = owner_.arrays_.find(id);
  if (it != owner_.arrays_.end()) owner_.Expose(id);
  return it;
}

// Lists the nodes that compute something, in the order of SortedOpIds(). Inputs, the output node
// and the three observer kinds are left out.
std::vector<ruvo::interpreter::InterpreterNodeInfo> Interpreter::GetInterpreterNodeList() const {
  const compile::Relations rel(graph_);
  std::vector<ruvo::interpreter::InterpreterNodeInfo> nodes;
  for (const auto& id : rel.SortedOpIds()) {
    const ir::InternalOperator& node = rel.ops.at(id);
    if (node.is<ir::Var>() || node.is<ir::OutputNode>() || node.is<ir::MinMaxObserver>() ||
        node.is<ir::MovingAvgObserver>() || node.is<ir::HistogramObserver>()) {
      continue;
    }
    nodes.push_back({id, ir::OperatorIdToStr(node.index())});
  }
  return nodes;
}

namespace {

// An enum can hold a number outside its enumerators, for instance after a cast from an integer, so
// the value is tested and not assumed.
void CheckMode(CompatibilityMode mode) {
  if (mode != CompatibilityMode::NONE && mode != CompatibilityMode::OLVET1) {
    throw std::invalid_argument("Unhandled interpreter compatibility mode " +
                                std::to_string(static_cast<uint32_t>(mode)));
  }
}

}  // namespace

// The Interpreter target gives the float interpreter, for which `mode` is neither used nor
// checked. Any other target gives the quantized one, where `mode` selects the binder.
std::unique_ptr<Interpreter> CreateInterpreter(const ir::InternalGraph& graph,
                                               const std::string& name,
                                               compile::ExecutionTarget target,
                                               CompatibilityMode mode) {
  if (target == compile::ExecutionTarget::Interpreter) {
    auto interpreter = std::make_unique<F32Interpreter>(graph, name);
    interpreter->BindOperators<F32Interpreter::F32InterpreterOpBinder>();
    return interpreter;
  }
  CheckMode(mode);
  auto interpreter = std::make_unique<QtzInterpreter>(graph, name);
  if (mode == CompatibilityMode::OLVET1) {
    interpreter->BindOperators<QtzInterpreter::QtzInterpreterOlvet1OpBinder>();
  } else {
    interpreter->BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
  }
  return interpreter;
}

// Run() follows the order of the operator list and does not sort, so a node placed ahead of its
// input's producer would read an array that has not been written yet.
void CheckProducedBeforeRead(const ir::InternalGraph& graph, const compile::Relations& rel) {
  std::set<std::string> written;
  for (const auto& node : graph.operators) {
    if (node.is<ir::OutputNode>()) continue;
    const std::string id = node.Visit(compile::GetTensor{}).id;
    if (const auto* inputs = rel.inputs.find(id)) {
      for (const auto& in : *inputs) {
        // An id no node produces is the binders' refusal.
        RUVO_CHECK_INPUT(written.count(in) != 0 || rel.ops.count(in) == 0,
                         "Node " << id << " reads " << in << " before the node that produces it");
      }
    }
    // Inserted after the check, so a node that reads its own output is refused unless an earlier
    // node has produced that id.
    written.insert(id);
  }
}

// Checks and binds a graph as an interpreter would, but without the memory for its tensors. The
// returned operators must not be evaluated: all their addresses lead to the same single byte.
BoundOperators BindWithoutArrays(const ir::InternalGraph& graph, compile::ExecutionTarget target,
                                 CompatibilityMode mode) {
  const bool fp = target == compile::ExecutionTarget::Interpreter;
  if (!fp) CheckMode(mode);
  // Binding only takes the arrays' addresses; this byte stands for all of them.
  static char placeholder = 0;
  BufferMap buffers;
  for (const auto& [id, t] : CheckGraph(graph)) buffers.emplace(id, &placeholder);
  BoundOperators ops;
  if (fp) {
    BindNodes<F32Interpreter::F32InterpreterOpBinder>(graph, buffers, ops);
  } else if (mode == CompatibilityMode::OLVET1) {
    BindNodes<QtzInterpreter::QtzInterpreterOlvet1OpBinder>(graph, buffers, ops);
  } else {
    BindNodes<QtzInterpreter::QtzInterpreterOpBinder>(graph, buffers, ops);
  }
  return ops;
}

// Binds and evaluates a single node, building on the results of earlier calls, and returns the
// address of its output array. A repeated tensor id reuses the operator bound the first time and
// evaluates it again. The node's address is kept in run_nodes_, so the caller must keep the node
// alive for later calls.
void* QtzInterpreter::RunOnOperator(const ir::InternalOperator& node) {
  RUVO_CHECK(!node.is<ir::Var>() && !node.is<ir::OutputNode>())
      << "Individual operator run should not be called with Var or OutputNode nodes";
  // Single-node runs index their own nodes, not graph_.
  RUVO_CHECK(!graph_bound_) << "Individual operator run needs an interpreter without a bound graph";
  const ir::Tensor& t = node.Visit(compile::GetTensor{});
  const bool fresh = arrays_.find(t.id) == arrays_.end();
  try {
    // The binder looks up the node through rel_, so it has to be appended before Bind().
    rel_.Append(node);
    if (fresh) {
      CheckTensor(t);
      AllocateOutput(t.id, static_cast<uint64_t>(t.shape.size), t.type);
      // Last step that can fail: if binding throws, ops_ has no entry yet and only the array and
      // rel_ need undoing.
      ops_.emplace(t.id, QtzInterpreterOpBinder(rel_, arrays_).Bind(node));
    }
  } catch (...) {
    // A refused node leaves the interpreter as it was.
    rel_ = compile::Relations();
    for (const ir::InternalOperator* run : run_nodes_) rel_.Append(*run);
    if (fresh) ReleaseOutput(t.id);
    throw;
  }
  // Recorded once the node is bound and before it is evaluated, so a throw from Evaluate() leaves
  // the node in place.
  run_nodes_.push_back(&node);
  ops_.at(t.id)->Evaluate();
  return outputs.at(t.id);
}

}  // namespace ruvo::execute::interpreter
