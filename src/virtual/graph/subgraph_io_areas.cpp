/*
 * Lays out the external memory through which subgraphs exchange tensors. AssignIoAreas first
 * numbers the caller's buffers, inputs before outputs, and rejects pass-throughs that could not be
 * dequantised. An Assigner then places the model inputs and walks the subgraphs in list order,
 * with a running offset and a table of the tensors available so far as its state. Each computing
 * subgraph looks up its inputs in that table and adds its outputs to it, so producers must come
 * before their readers in the list. Empty subgraphs leave the layout alone and yield an Identity.
 */
#include "virtual/graph/subgraph_io_areas.h"

#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "ir/internal_check.h"
#include "virtual/graph/output_node.h"
#include "vyn/ip-api/math_helpers.h"

namespace ruvo::compile {
namespace {

using BufferTensor = std::pair<int32_t, ir::Tensor>;

// Holds 64-bit values so that products of dimensions are formed in 64 bits and can be
// range-checked afterwards by ToInt32.
struct Dims {
  int64_t w, h, c, n;
};

// Shapes are ordered batch, channels, height, width; the fields are filled from the last dimension
// to the first.
Dims GetDims(const ir::Shape& shape) {
  return {shape.shape.at(3), shape.shape.at(2), shape.shape.at(1), shape.shape.at(0)};
}

int32_t ToInt32(int64_t value, const std::string& tensor) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("External memory area of tensor " + tensor + " does not fit in 32 bits");
  }
  return static_cast<int32_t>(value);
}

// Buffer numbers follow the order of the operators, but the map is walked by id when areas are
// placed. With Var b before Var a, b gets number 0 although the area of a comes first.
std::map<std::string, BufferTensor> InputTensors(const ir::Graph& function) {
  std::map<std::string, BufferTensor> inputs;
  int32_t number = 0;
  for (const auto& node : function.operators) {
    if (const auto* var = node.get<ir::Var>()) inputs[var->output.id] = {number++, var->output};
  }
  return inputs;
}

// A tensor listed twice would keep one buffer number and leave the other
// caller buffer unwritten.
std::map<std::string, BufferTensor> OutputTensors(const ir::Graph& function, int32_t first) {
  std::map<std::string, BufferTensor> outputs;
  const auto& listed = RequireOutputNode(function.operators).outputs;
  for (size_t i = 0; i < listed.size(); ++i) {
    // Output numbers continue after the inputs: with two model inputs, the first output is buffer
    // 2.
    const BufferTensor entry{first + static_cast<int32_t>(i), listed[i]};
    if (!outputs.emplace(listed[i].id, entry).second) {
      throw std::invalid_argument("Tensor " + listed[i].id + " is listed twice as a model output");
    }
  }
  return outputs;
}

// Model inputs that need no room: those only empty subgraphs read. An input
// a non-empty subgraph reads as well keeps its room.
std::set<std::string> EmptySubgraphInputs(const ir::Graph& function,
                                          const std::vector<ir::InternalGraph>& subgraphs) {
  std::set<std::string> empty_only;
  // When the whole function is a single pass-through, nothing is excluded and its input keeps its
  // room.
  if (function.operators.size() == 2 && function.operators[0].is<ir::Var>() &&
      function.operators[1].is<ir::OutputNode>()) {
    return empty_only;
  }
  std::set<std::string> read_by_code;
  for (const auto& subgraph : subgraphs) {
    const bool empty = IsEmptySubgraph(subgraph);
    for (const auto& node : subgraph.operators) {
      if (const auto* var = node.get<ir::Var>()) (empty ? empty_only : read_by_code).insert(var->output.id);
    }
  }
  // Subtracting after the loop makes the result independent of the order of the subgraphs.
  for (const auto& id : read_by_code) empty_only.erase(id);
  return empty_only;
}

// The executors dequantise a pass-through with the parameters of an area
// that a computing subgraph reads it from; without one the caller's floats
// would come back as they were given, not as the model computes them.
void CheckForwardable(const std::vector<ir::InternalGraph>& subgraphs, const ir::QuantizationMap& qparams) {
  // Collected over the whole list before the check, so a reader may stand after the empty subgraph
  // that forwards the same input.
  std::set<std::string> read_by_code;
  for (const auto& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) continue;
    for (const auto& node : subgraph.operators) {
      if (const auto* var = node.get<ir::Var>()) read_by_code.insert(var->output.id);
    }
  }
  for (const auto& subgraph : subgraphs) {
    if (!IsEmptySubgraph(subgraph)) continue;
    const std::string& input = subgraph.operators[0].get<ir::Var>()->output.id;
    const auto q = qparams.find(input);
    if (q == qparams.end() || q->second.empty() || read_by_code.count(input) != 0) continue;
    throw std::invalid_argument("Quantized model input " + input +
                                " is returned as a model output but no layer reads it: the accelerator targets "
                                "return a quantized input only beside a layer that reads it");
  }
}

// Hands out areas in call order. Model inputs must be added before the subgraphs that read them,
// and Finish ends its use. It keeps references to the arch and the quantization map, which must
// outlive it.
class Assigner {
 public:
  Assigner(const vyn::Arch& arch, const ir::QuantizationMap& qparams) : arch_(arch), qparams_(qparams) {}

  // Only an input with more channels than lanes is padded. With 16 lanes, a 1x3x5x5 input has size
  // 75 and the offset moves by 80, so that the next area starts on a multiple of 16; a 1x20x5x5
  // input is padded to 32 channels and has size 800.
  void AddModelInput(const std::string& id, const BufferTensor& input, bool takes_room) {
    const Dims d = GetDims(input.second.shape);
    const bool padded = d.c > arch_.channels;
    const int64_t size =
        padded ? d.n * d.h * d.w * vyn::RoundUpTo(d.c, arch_.channels) : d.n * d.c * d.h * d.w;
    // An input that takes no room is still entered, because Forward looks up its buffer number and
    // shape. The next area then starts at the same offset.
    Enter(id, IoArea{false, padded, input.first, ToInt32(offset_, id), ToInt32(size, id), input.second.shape, {}});
    if (takes_room) Advance(vyn::RoundUpTo(size, arch_.channels), id);
  }

  // Inputs are resolved before outputs are entered, so a subgraph cannot be fed by its own
  // results.
  void AddSubgraph(const ir::InternalGraph& subgraph, const std::map<std::string, BufferTensor>& model_outputs) {
    SubGraphIoArea record;
    for (const auto& node : subgraph.operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr) continue;
      const ir::Tensor& tensor = var->output;
      const auto& available = available_;
      RUVO_CHECK(available.find(tensor.id) != available.end())
          << "Input to subgraph not available: " << tensor.id;
      const auto entry = available.find(tensor.id);
      record.offset[tensor.id] = entry->second.offset;
      record.input_shapes[tensor.id] = entry->second.shape;
      record.inputs.push_back(WithQuantization(entry->second, tensor.id));
    }
    for (const auto& tensor : RequireOutputNode(subgraph.operators).outputs) {
      const auto model_output = model_outputs.find(tensor.id);
      const bool intermediate = model_output == model_outputs.end();
      // For a model output the shape listed by the function takes precedence over the one in the
      // subgraph.
      const ir::Shape& shape = intermediate ? tensor.shape : model_output->second.second.shape;
      const Dims d = GetDims(shape);
      // Outputs are padded to whole lanes even with few channels, so the size is already a
      // multiple of the lane count and the offset needs no further rounding.
      const int64_t size = d.n * d.h * d.w * vyn::RoundUpTo(d.c, arch_.channels);
      // An intermediate tensor has no caller buffer; its index is a plain 0 and the first field
      // tells it apart.
      const IoArea area{intermediate, true, intermediate ? 0 : model_output->second.first,
                        ToInt32(offset_, tensor.id), ToInt32(size, tensor.id), shape, {}};
      record.output_offset[tensor.id] = area.offset;
      record.output_shapes[tensor.id] = shape;
      // From here on later subgraphs can read the tensor, model outputs included.
      Enter(tensor.id, area);
      record.outputs.push_back(WithQuantization(area, tensor.id));
      Advance(size, tensor.id);
    }
    areas_.push_back(std::move(record));
  }

  // Describes a copy from one caller buffer to another, so the offset does not move. The length is
  // the element count times the bytes per element: 48 elements at an a_width of 16 give 96.
  Identity Forward(const ir::InternalGraph& subgraph, const std::map<std::string, BufferTensor>& model_outputs) const {
    const std::string& input = subgraph.operators[0].get<ir::Var>()->output.id;
    const std::string& output = RequireOutputNode(subgraph.operators).outputs.at(0).id;
    const IoArea& source = available_.at(input);
    int64_t elements = 1;
    for (const int32_t dim : source.shape.shape) elements *= dim;
    return Identity{source.idx, model_outputs.at(output).first, ToInt32(elements * (arch_.a_width / 8), input)};
  }

  // Moves the records out, hence the call on an rvalue only. The cast cannot truncate, as Advance
  // has checked the offset after every step.
  IoAreaAllocation Finish() && { return {std::move(areas_), static_cast<int32_t>(offset_)}; }

 private:
  void Enter(const std::string& id, const IoArea& area) { available_[id] = area; }

  void Advance(int64_t size, const std::string& id) {
    offset_ += size;
    // Called for its exception only; the result is not needed.
    ToInt32(offset_, id);
  }

  // Works on a copy, so the entry in available_ stays without quantization parameters and they are
  // looked up for each record.
  IoArea WithQuantization(IoArea area, const std::string& id) const {
    const auto q = qparams_.find(id);
    area.qtz_info = q == qparams_.end() ? std::vector<ir::QuantizationParameter>{} : q->second;
    return area;
  }

  const vyn::Arch& arch_;
  const ir::QuantizationMap& qparams_;
  int64_t offset_ = 0;
  std::map<std::string, IoArea> available_;
  std::vector<SubGraphIoArea> areas_;
};

}  // namespace

// The layout and the running number in CompileSubgraph both depend on this test. They must agree
// on it, or a subgraph would be compiled with the area record of another.
bool IsEmptySubgraph(const ir::InternalGraph& subgraph) {
  return subgraph.operators.size() == 2 && subgraph.operators[0].is<ir::Var>() &&
         subgraph.operators[1].is<ir::OutputNode>();
}

IoAreaAllocation AssignIoAreas(const ir::Graph& function, const std::vector<ir::InternalGraph>& subgraphs,
                               const vyn::Arch& arch, std::vector<Identity>& identities,
                               const ir::QuantizationMap& qparams) {
  const auto inputs = InputTensors(function);
  const auto outputs = OutputTensors(function, static_cast<int32_t>(inputs.size()));
  const auto no_room = EmptySubgraphInputs(function, subgraphs);
  CheckForwardable(subgraphs, qparams);
  Assigner assigner(arch, qparams);
  for (const auto& [id, input] : inputs) assigner.AddModelInput(id, input, no_room.count(id) == 0);
  for (const auto& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) {
      identities.push_back(assigner.Forward(subgraph, outputs));
    } else {
      assigner.AddSubgraph(subgraph, outputs);
    }
  }
  return std::move(assigner).Finish();
}

std::map<std::string, ir::Tensor> InputTensorShape(const std::vector<ir::InternalGraph>& subgraphs) {
  std::map<std::string, ir::Tensor> tensors;
  for (const auto& subgraph : subgraphs) {
    for (const auto& node : subgraph.operators) {
      if (const auto* var = node.get<ir::Var>()) tensors[var->output.id] = var->output;
    }
  }
  return tensors;
}

}  // namespace ruvo::compile
