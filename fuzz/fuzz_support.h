#pragma once
// What the fuzz targets share: quiet logging, the one rule for exceptions,
// their scratch files, and the host's side of a run (its buffers, the calls a host makes on an
// artefact the library accepted).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "artefact/sim_function.h"
#include "ir/ir.h"

namespace ruvo::fuzz {

// glog to standard error only, warnings and worse: a fatal check still
// prints its message, and no log file grows over millions of runs.
void QuietLogging();

// Runs one use of the library on fuzzed input. An exception is the library
// refusing the input and ends the use; one that names no input (a bare
// standard library or oneDNN error, a failed allocation) aborts with its
// type and text, so that libFuzzer keeps the input as a finding.
void UseOrRefuse(const std::function<void()>& use);

// A path in the temporary directory for this process alone, since fuzzing
// workers run side by side: `stem` and the process id. Whatever is there is
// removed when the process exits normally; a crash leaves it to be looked at.
std::filesystem::path ProcessScratchPath(const std::string& stem);

// One host buffer per model input (Var nodes in order), then one per output
// of the last node when that is the OutputNode, as the interpreter takes
// them. Four bytes per element, the most any element is exchanged in; the
// inputs hold a fixed pattern of small values, and for a run (not a
// calibration) also large values and a NaN, as a host's data may.
class RunBuffers {
 public:
  enum class Inputs { kCalibration, kRun };

  // No value when the buffers would pass 64 MiB: the library's own
  // allocations are what the fuzzer's memory limit is for.
  static std::optional<RunBuffers> For(const ir::InternalGraph& graph, Inputs inputs);
  // One buffer per index a "Simulator" function's areas and pass-through
  // outputs name (up to kMaxSimBuffers), each holding all `iterations`
  // batch chunks; no value when an index is out of that range or the
  // buffers would pass 64 MiB.
  static std::optional<RunBuffers> For(const sim::Function& function, int64_t iterations);
  // Two buffers of `bytes` each, for the empty target's copy.
  static std::optional<RunBuffers> OfBytes(int64_t bytes);

  std::vector<void*>& pointers() { return pointers_; }

 private:
  void Add(uint64_t elements, bool input, Inputs inputs);

  std::vector<std::vector<float>> storage_;
  std::vector<void*> pointers_;
};

// True when every model input is Float32: a host compiles such a model for
// "Interpreter" and "Quantizer", one with quantized inputs for "InterpreterHw".
bool IsFloatModel(const ir::Graph& graph);

// CreateExecutor, then one Execute with buffers for the model the artefact
// holds, read again as the host's own view of it.
void CreateAndExecute(const std::vector<uint8_t>& artefact);

// CreateQuantizer, two calibration runs, QuantizeTransform and
// CalculateQParams; returns the quantized graph's bytes.
std::vector<uint8_t> Quantize(const std::vector<uint8_t>& artefact);

}  // namespace ruvo::fuzz
