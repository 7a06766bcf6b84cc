/*
 * Runs artefacts as a host would and decides which exceptions count as a finding. The library
 * opens an artefact first; it is then read again here for its target and tensor sizes, from which
 * RunBuffers makes the memory handed to the run. Size limits are tested before that memory is
 * taken, so an oversized model skips its run or calibration. Exceptions travel up to the caller's
 * UseOrRefuse, with the simulator's range errors reworded on the way.
 */
#include "fuzz_support.h"

#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "artefact/artefact_stream.h"
#include "config/ccfg_enums.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "hv_pass_to_ip.h"
#include "ir/stored_graph.h"
#include "quantizer/rvyn_quantize.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::fuzz {
namespace {

constexpr uint64_t kMaxRunBytes = uint64_t{64} << 20;

// Texts of the standard library's own throws: they say where the library
// tripped, not which input was wrong.
bool NamesNoInput(const std::exception& e) {
  const std::string_view type = typeid(e).name();
  if (type.find("dnnl") != std::string_view::npos) return true;
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
  constexpr std::string_view kBareTexts[] = {
      "map::at", "vector::", "basic_string", "stoi", "stol", "stoul", "stof", "stod",
      "bad optional access", "bad_optional_access", "std::bad_variant_access", "bad variant access",
      "cannot create std::vector larger than max_size()", "std::bad_cast", "std::bad_array_new_length",
      "std::exception"};
  const std::string_view what = e.what();
  for (const std::string_view bare : kBareTexts) {
    // A prefix match: "vector::_M_range_check: ..." is caught by "vector::", while a message that
    // only quotes such a text further on is not.
    if (what.rfind(bare, 0) == 0) return true;
  }
  return false;
}

// The host's view of an interpreter or quantizer artefact: target, mode and
// the module's single graph.
std::optional<ir::InternalGraph> ModelGraph(const std::vector<uint8_t>& artefact) {
  compile::ArtefactReader reader(artefact);
  reader.Read<int32_t>();
  reader.Read<uint32_t>();
  const auto module = reader.Read<ir::InternalModule>();
  if (module.functions.size() != 1) return std::nullopt;
  return module.functions.begin()->second;
}

void CalibrateOnce(quantizer::Quantizer& q, const ir::InternalGraph& graph) {
  // The buffers are built afresh on each call. When they would be too large the calibration is
  // skipped, and Quantize still goes on to the transform.
  auto buffers = RunBuffers::For(graph, RunBuffers::Inputs::kCalibration);
  if (buffers) q.RunCalibrationImage(buffers->pointers());
}

}  // namespace

void QuietLogging() {
  InitLoggingConfig();
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
}

std::filesystem::path ProcessScratchPath(const std::string& stem) {
  // Never destroyed, so that it outlives the exit handler that reads it.
  static auto* const paths = new std::vector<std::filesystem::path>;
  // An empty list means that no exit handler is registered yet. Entries are never taken out, so
  // this happens once; each call appends one, so callers keep the result.
  if (paths->empty()) {
    std::atexit([] {
      // The error_code overload keeps a failed removal from throwing inside an exit handler, which
      // would end in std::terminate.
      std::error_code ignored;
      for (const auto& path : *paths) std::filesystem::remove_all(path, ignored);
    });
  }
  paths->push_back(std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid())));
  return paths->back();
}

void UseOrRefuse(const std::function<void()>& use) {
  try {
    use();
  } catch (const std::exception& e) {
    if (!NamesNoInput(e)) return;
    std::fprintf(stderr, "Unclear exception %s: %s\n", typeid(e).name(), e.what());
    std::abort();
  }
}

std::optional<RunBuffers> RunBuffers::For(const ir::InternalGraph& graph, Inputs inputs) {
  std::vector<std::pair<uint64_t, bool>> sizes;
  for (const auto& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) sizes.emplace_back(var->output.shape.size, true);
  }
  if (!graph.operators.empty()) {
    if (const auto* out = graph.operators.back().get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) sizes.emplace_back(t.shape.size, false);
    }
  }
  uint64_t total = 0;
  for (const auto& [elements, input] : sizes) {
    // Tested before the multiplication, so that elements * 4 cannot wrap. A negative size has
    // become a huge unsigned number by now and is refused here too. A 1x2x4x4 tensor gives 32
    // elements, 128 bytes.
    if (elements > kMaxRunBytes / 4) return std::nullopt;
    total += elements * 4;
  }
  if (total > kMaxRunBytes) return std::nullopt;
  RunBuffers buffers;
  for (const auto& [elements, input] : sizes) buffers.Add(elements, input, inputs);
  return buffers;
}

std::optional<RunBuffers> RunBuffers::For(const sim::Function& function, int64_t iterations) {
  constexpr int32_t kMaxSimBuffers = 64;
  // Per index: elements of one iteration, and whether the runner reads it.
  std::vector<std::pair<uint64_t, bool>> sizes;
  bool fits = true;
  const auto add = [&](int32_t index, uint64_t elements, bool input) {
    if (index < 0 || index >= kMaxSimBuffers || elements > kMaxRunBytes / 4) {
      fits = false;
      return;
    }
    // Indices may come in any order and with gaps; a skipped one keeps size 0 and still gets a
    // buffer, so positions match indices. Areas that share an index add up: two of 32 elements
    // make 64.
    if (sizes.size() <= static_cast<size_t>(index)) sizes.resize(index + 1, {0, false});
    sizes[index].first += elements;
    sizes[index].second = sizes[index].second || input;
  };
  for (const auto& sub : function.subfunctions) {
    for (const bool input : {true, false}) {
      for (const sim::SimIoArea& area : input ? sub.inputs : sub.outputs) {
        if (area.internal) continue;
        uint64_t elements = 1;
        for (const int32_t d : area.dims) {
          if (d < 0) return std::nullopt;
          // Capped at each step, so the product stays below 2^26 * 2^31 and cannot wrap. The cap
          // itself is above the limit in add, so a capped area is refused, unless a later
          // dimension of 0 brings it back to 0.
          elements = std::min<uint64_t>(elements * static_cast<uint64_t>(d), kMaxRunBytes);
        }
        add(area.idx, elements, input);
      }
    }
  }
  for (const auto& id : function.identities) {
    if (id.bytes < 0) return std::nullopt;
    // Bytes are rounded up to whole floats: 5 bytes take 2.
    add(id.source, (static_cast<uint64_t>(id.bytes) + 3) / 4, true);
    add(id.destination, (static_cast<uint64_t>(id.bytes) + 3) / 4, false);
  }
  if (!fits || iterations < 1) return std::nullopt;
  uint64_t total = 0;
  for (const auto& size : sizes) {
    // Dividing the limit instead of multiplying the size avoids overflow, and needs the check
    // above that iterations is at least 1. With 4 iterations an index may hold 4,194,304 elements
    // per iteration.
    if (size.first > kMaxRunBytes / 4 / static_cast<uint64_t>(iterations)) return std::nullopt;
    total += size.first * static_cast<uint64_t>(iterations) * 4;
  }
  if (total > kMaxRunBytes) return std::nullopt;
  RunBuffers buffers;
  for (const auto& size : sizes) buffers.Add(size.first * static_cast<uint64_t>(iterations), size.second, Inputs::kRun);
  return buffers;
}

std::optional<RunBuffers> RunBuffers::OfBytes(int64_t bytes) {
  if (bytes < 0 || static_cast<uint64_t>(bytes) > kMaxRunBytes / 2) return std::nullopt;
  RunBuffers buffers;
  for (int k = 0; k < 2; ++k) buffers.Add((static_cast<uint64_t>(bytes) + 3) / 4, k == 0, Inputs::kRun);
  return buffers;
}

void RunBuffers::Add(uint64_t elements, bool input, Inputs inputs) {
  // At least one float, so that data() is a real address even for an empty tensor. Growing
  // storage_ moves the inner vectors but not their heap blocks, so earlier pointers stay valid.
  // The same holds when a RunBuffers is moved; a copy would still point into the original's
  // storage.
  std::vector<float>& values = storage_.emplace_back(std::max<uint64_t>(elements, 1), 0.0f);
  if (!input) {
    pointers_.push_back(values.data());
    return;
  }
  // Seventeen different values from -2 to 2 before the pattern repeats, starting -2, -1.25, -0.5.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(int(i * 37 % 17) - 8) / 4.0f;
  if (inputs == Inputs::kRun) {
    if (values.size() > 3) values[3] = 1e30f;
    if (values.size() > 5) values[5] = -1e30f;
    if (values.size() > 6) values[6] = std::numeric_limits<float>::quiet_NaN();
  }
  pointers_.push_back(values.data());
}

bool IsFloatModel(const ir::Graph& graph) {
  for (const auto& node : graph.operators) {
    const auto* var = node.get<ir::Var>();
    if (var != nullptr && var->output.type != ir::DataType::Float32) return false;
  }
  return true;
}

void CreateAndExecute(const std::vector<uint8_t>& artefact) {
  const auto executor = execute::CreateExecutor(artefact);
  std::optional<RunBuffers> buffers;
  switch (compile::ArtefactReader(artefact).Read<compile::ExecutionTarget>()) {
    case compile::ExecutionTarget::Empty:
      buffers = RunBuffers::OfBytes(compile::ForEmpty(artefact).bytes);
      break;
    case compile::ExecutionTarget::IP:
      // An engaged value without pointers, so that Execute below is still called; nullopt would
      // skip it.
      buffers = RunBuffers{};
      break;
    case compile::ExecutionTarget::Simulator: {
      // A host runs a function the artefact has, on an architecture it
      // names; an unparsable text is refused at the run as documented.
      const execute::SimModule module = compile::ForSim(artefact);
      if (module.functions.empty() || !vyn::Arch::FromString(module.arch)) return;
      const auto& [name, function] = *module.functions.begin();
      auto sim_buffers = RunBuffers::For(function, module.batch_cutting_factor);
      if (!sim_buffers) return;
      // Only the run is covered. Its range texts would match the bare texts in NamesNoInput and
      // abort, so they get a prefix that does not match; the same error from ForSim above still
      // counts as a finding.
      try {
        execute::Execute(executor.get(), name, sim_buffers->pointers());
      } catch (const std::out_of_range& e) {
        // The simulated memories refuse an address beyond them with the
        // standard range texts: the run's documented refusal of a damaged
        // program, which names the index and the size.
        throw std::runtime_error(std::string("Simulator refused the program: ") + e.what());
      }
      return;
    }
    default:
      if (const auto graph = ModelGraph(artefact)) buffers = RunBuffers::For(*graph, RunBuffers::Inputs::kRun);
      break;
  }
  if (buffers) execute::Execute(executor.get(), "f", buffers->pointers());
}

std::vector<uint8_t> Quantize(const std::vector<uint8_t>& artefact) {
  const auto q = quantizer::CreateQuantizer(artefact);
  const auto graph = ModelGraph(artefact);
  if (!graph) return {};
  CalibrateOnce(*q, *graph);
  CalibrateOnce(*q, *graph);
  // An empty result comes only from the missing graph above or from the transform itself, never
  // from skipped calibration alone.
  auto bytes = q->QuantizeTransform();
  q->CalculateQParams();
  return bytes;
}

}  // namespace ruvo::fuzz
