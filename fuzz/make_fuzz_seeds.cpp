// Writes the fuzz targets' initial corpora, one folder per target under the
// directory given, every input made through the library's public API from
// the models in seed_models.h. A model the library refuses on its valid road
// fails the program: that is a fault to fix, not a seed to drop.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint_model.h"
#include "dump_restore.h"
#include "fuzz_support.h"
#include "hv_compile.h"
#include "ir/byte_buffer_io.h"
#include "ir/stored_graph.h"
#include "quantizer/rvyn_quantize.h"
#include "rvyn_arch.h"
#include "seed_models.h"
#include "seed_virtual_code.h"
#include "virtual/code/virtual_code_file.h"
#include "virtual/scheduling/checkpoint_name.h"

namespace ruvo::fuzz {
namespace {

namespace fs = std::filesystem;

// One target's seed folder. Seeds of the same name are overwritten, but files left by an earlier
// run under other names stay in the corpus.
class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : dir_(root / target) { fs::create_directories(dir_); }

  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream file(dir_ / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open stays failed through the write, so one test afterwards notices
    // that as well.
    if (!file) throw std::runtime_error("cannot write seed " + (dir_ / name).string());
  }
  // Copies by length, not up to a terminator, so the zero bytes that separate the fields of a
  // py_entry seed are kept.
  void Write(const std::string& name, const std::string& text) const {
    Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// The 31 keys of an architecture, the integer ones as the library reports
// them for the preset.
std::string ExplicitArch(const std::string& preset, const std::string& porting, const std::string& direction) {
  static const char* kKeys[] = {
      "channels", "a_width", "acc_width", "w_width", "data_mem_banks", "data_mem_bank_size",
      "weight_mem_banks", "weight_mem_bank_size", "acc_mem_bank_size", "max_tile_height", "max_tile_width",
      "max_kernel_side", "max_pad", "max_stride", "max_pool_window_side", "max_image_width",
      "max_data_buffer_size", "max_weight_buffer_size", "max_weight_count", "axi_data_width",
      "data_row_merge", "num_data_targets", "reduction_chain_length", "convolution_unit_count",
      "depthwise_conv_unit_count", "act_unit_count", "tile_load_unit_count", "tile_store_unit_count",
      "weight_load_unit_count"};
  std::string text;
  for (const char* key : kKeys) {
    // Asks for 29 keys one at a time, each answer becoming a "key: value" line. The two keys that
    // are not integers are appended at the end from the caller's arguments.
    const auto value = QueryArchParameter("arch: " + preset, key);
    if (!value) throw std::runtime_error("preset " + preset + " has no " + key);
    text += std::string(key) + ": " + *value + "\n";
  }
  return text + "memory_porting: " + porting + "\nweight_loading_direction: " + direction + "\n";
}

// An artefact seed must run: the execute target starts from accepted inputs.
std::vector<uint8_t> Checked(std::vector<uint8_t> artefact) {
  // Called without UseOrRefuse, so a refusal is not swallowed: the exception reaches main and ends
  // the program with status 1.
  CreateAndExecute(artefact);
  return artefact;
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Stream buffer iterators leave the stream's own flags alone, so this catches a file that did
  // not open. An empty file passes and gives an empty vector, which WriteCheckpoints tests for
  // itself.
  if (!file.good() && !file.eof()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// The checkpoints a compile of the checkpoint model writes, each behind the
// byte that makes the target load it.
void WriteCheckpoints(const Corpus& checkpoint) {
  const fs::path dir = fs::temp_directory_path() / ("ruvo_fuzz_seeds_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path before = fs::current_path();
  // The compile writes its checkpoints relative to the working directory, so it runs inside a
  // scratch folder named after the process id. The old directory is restored before any seed is
  // written.
  fs::current_path(dir);
  compile::Compile(CheckpointModel(), kVynArch, CheckpointConfig("save_solution: flattened"));
  fs::current_path(before);
  const std::pair<const char*, uint8_t> points[] = {{"initial", 0}, {"flattened", 1}};
  for (const auto& point : points) {
    const fs::path file = dir / compile::schedule::CheckpointPath(kCheckpointSubgraph, point.first);
    std::vector<uint8_t> bytes = FileBytes(file);
    if (bytes.empty()) throw std::runtime_error("no checkpoint " + file.string());
    bytes.insert(bytes.begin(), point.second);
    checkpoint.Write(point.first, bytes);
  }
  fs::remove_all(dir);
}

void WriteAll(const fs::path& relative_root) {
  // Made absolute so that the corpus paths do not depend on the working directory, which
  // WriteCheckpoints changes for a while.
  const fs::path root = fs::absolute(relative_root);
  const Corpus execute(root, "execute"), quantizer(root, "quantizer"), quantized(root, "quantized_module"),
      graph_file(root, "graph_file"), arch_yaml(root, "arch_yaml"), config_yaml(root, "config_yaml"),
      py_entry(root, "py_entry"), virtual_code(root, "virtual_code"), checkpoint(root, "checkpoint");

  for (const auto& [name, model] : FloatModels()) {
    const ir::Graph& graph = model.functions.at("f");
    execute.Write(name + "_interpreter", Checked(compile::Compile(model, "", ConfigFor("Interpreter"))));
    const auto quantizer_artefact = compile::Compile(model, "", ConfigFor("Quantizer"));
    quantizer.Write(name, quantizer_artefact);
    // The link between the float and the quantized seeds: these bytes are a seed for two targets
    // as they stand, and loaded back they become the model for the "InterpreterHw", "Simulator"
    // and "Simulator:K040" artefacts below.
    const auto quantized_graph = Quantize(quantizer_artefact);
    // The olvet1 arithmetic has no transposed convolution, and the quantized
    // module target compiles for both.
    if (name != "transposed_pool") quantized.Write(name, quantized_graph);
    graph_file.Write(name + "_float", ir::EncodeToBytes(graph));
    // The same operators in the other graph type, without the rest of the graph, so that the graph
    // file target starts from both encodings.
    ir::backwards_comp::_GraphV0 nodes_only;
    nodes_only.operators = graph.operators;
    graph_file.Write(name + "_float_nodes_only", ir::EncodeToBytes(nodes_only));
    graph_file.Write(name + "_quantized", quantized_graph);

    const ir::Module quantized_model = quantizer::LoadRuvoQuantizedModule(quantized_graph, "f");
    execute.Write(name + "_hw", Checked(compile::Compile(quantized_model, kVynArch, ConfigFor("InterpreterHw"))));
    if (name != "transposed_pool") {
      execute.Write(name + "_hw_olvet1",
                    Checked(compile::Compile(quantized_model, kOlvet1Arch, ConfigFor("InterpreterHw"))));
    }
    execute.Write(name + "_simulator", Checked(compile::Compile(quantized_model, kVynArch, ConfigFor("Simulator"))));
    // No simulation library is installed here: its executor reads the
    // program images and then refuses to load one.
    execute.Write(name + "_verilator", compile::Compile(quantized_model, kVynArch, ConfigFor("Simulator:K040")));
  }

  struct Preset {
    const char* name;
    const char* porting;
    const char* direction;
  };
  for (const Preset& p : {Preset{"VYNK101S0001", "TrueDual", "Horizontal"},
                          Preset{"VYNK106L0001", "TrueDual", "Vertical"},
                          Preset{"VYNT202L0002", "OnePort", "Horizontal"}}) {
    arch_yaml.Write(std::string(p.name), std::string("arch: ") + p.name + "\n");
    arch_yaml.Write(std::string(p.name) + "_keys", ExplicitArch(p.name, p.porting, p.direction));
    // The zeros are added as single characters because a literal with a zero inside would be cut
    // there. In fuzz_py_entry this reads as the architecture text, the key, an output length of 21
    // and a flag byte of 0, which passes no null.
    py_entry.Write(p.name, std::string("arch: ") + p.name + '\0' + "max_weight_count" + '\0' + '\x15' + '\0');
  }
  // The same layout with an operator as the second field, and an output length of only 4 bytes.
  py_entry.Write("transposed", std::string(kOlvet1Arch) + '\0' + "TransposedConv2d" + '\0' + '\x04' + '\0');

  for (const char* target : {"Interpreter", "InterpreterHw", "Quantizer"}) {
    config_yaml.Write(target, ConfigFor(target));
  }
  // Ten plus ten rounds stay under the 1000 that fuzz_config_yaml allows a "Slow" search, so this
  // seed gets past the reader and into Compile. The indented lines belong to scheduler_config.
  config_yaml.Write("every_option",
                    ConfigFor("InterpreterHw") +
                        "max_acc_tile_height: 8\nmax_acc_tile_width: 8\nsim_freq_mhz: 800\ndump_ir: false\n"
                        "dump_instr_label: false\nuse_small_acc_mem: true\ncompiler_workers: 2\n"
                        "use_legacy_sg_cutting: false\nbatch_cutting_factor: 1\n"
                        "scheduler_config:\n  mode: Slow\n  pre_scheduling_iterations: 10\n"
                        "  main_scheduling_iterations: 10\n  partitions: 2\n  shared_data_mode: true\n");

  WriteCheckpoints(checkpoint);
  // Dump writes the file itself, so it is given a path instead of going through Write.
  compile::instructions::Dump(SampleVirtualCode(false), virtual_code.Path("vyn"));
  compile::instructions::Dump(SampleVirtualCode(true), virtual_code.Path("olvet1"));
}

}  // namespace
}  // namespace ruvo::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 2;
  }
  ruvo::fuzz::QuietLogging();
  try {
    // Seeds are written as they are made, so a failure part way leaves the earlier ones on disk.
    // Status 1 means such a failure, 2 a wrong argument count.
    ruvo::fuzz::WriteAll(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
