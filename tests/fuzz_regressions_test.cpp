// Inputs the fuzz targets found faults with, each once a fatal check or a
// crash, saved under tests/data/fuzz/ by the reader they went into. Each is
// refused at its entry with the check's own text and leaves the process
// running.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_restore.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "hv_pass_to_ip.h"
#include "ir/byte_buffer_io.h"
#include "quantizer/rvyn_quantize.h"
#include "support/beside_executable.h"
#include "support/quantized_zoo.h"
#include "support/refusal.h"

namespace ruvo {
namespace {

using ruvo::testing::RefusalOf;

// The entry each input is refused at, reached as the fuzz target reaches it.
enum class Entry {
  // Construction alone has to refuse these inputs, since Use drops the executor without running
  // it.
  kCreateExecutor,       // artefact bytes
  // A run is needed because the saved input is refused by a check on a semaphore that is made
  // after the simulation, which creating the executor does not reach.
  kExecuteSimulator,     // "Simulator" artefact bytes, run once on zeroed buffers
  kCreateQuantizer,      // "Quantizer" artefact bytes
  // The rows with this entry fail while the bytes are being decoded, so they expect kRuntimeError.
  kLoadQuantizedGraph,   // quantized graph bytes
  // Serves two directories: ModuleOf reads graph_file/ inputs as graph files and quantized_graph/
  // inputs as bytes, and both then go into the same Compile call.
  kCompileHwVyn,         // quantized graph bytes or graph file, "InterpreterHw" on the vyn preset
  // Separate from the vyn entry because a refusal can depend on the preset: the row that uses it
  // expects a text naming this preset.
  kCompileHwOlvet1,      // quantized graph bytes, "InterpreterHw" on the olvet1 preset
  kCompileInterpreter,   // float graph file, "Interpreter"
  kCompileQuantizer,     // float graph file, "Quantizer"
  // The saved bytes become the third argument of Compile here, while the model is built in code.
  kCompileConfig,        // configuration text, a quantized convolution on the vyn preset
};

// kAccepted: an input that once ended the process and is now a valid model
// (a dead branch the quantizer prunes away).
enum class Refused { kInvalidArgument, kRuntimeError, kAccepted };

// One row for each saved input. A new input needs its file and a row here, and a new Entry with
// its case in Use only when it has to be read or run in a way not yet covered.
struct Case {
  // The directory does more than locate the file: the prefix graph_file/ makes ModuleOf choose the
  // graph file reader.
  const char* input;  // under tests/data/fuzz/
  Entry entry;
  // kRuntimeError is expected for bytes that cannot be decoded and for the simulator's check after
  // a run; the other refused rows expect kInvalidArgument.
  Refused refused;
  // The whole text, compared for equality, so rewording a check or changing its condition means
  // updating the rows that quote it. For kAccepted it is empty and not looked at.
  const char* message;
};

// The file names are labels and need not match the text: artefact/14_out_shape_rank_4_only_4_dim
// is refused for a tensor of rank 1 with 4 dimensions. Two values in brackets are the two sides of
// the failed comparison: in config/02 a batch of 1 against a factor of 2 leaves 1 % 2 = 1, hence 1
// vs. 0.
const Case kCases[] = {
    {"sim_artefact/01_state_0_sema_convolution_1_l", Entry::kExecuteSimulator, Refused::kRuntimeError,
     "Check failed: state == 0 Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<0>,RAW) is left in inconsistent state after simulation"},
    {"config/01_batch_factor_0", Entry::kCompileConfig, Refused::kInvalidArgument,
     "Check failed: batch_factor > 0 (0 vs. 0) Invalid value for batch_factor. Expected >0."},
    {"config/02_batch_not_a_multiple", Entry::kCompileConfig, Refused::kInvalidArgument,
     "Check failed: batch % batch_factor == 0 (1 vs. 0) Number of batches 1 is not a multiple of batch_factor 2"},
    {"artefact/01_windowcount_to_h_windowcount", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: WindowCount(from_h, int64_t{n.padding.top} + n.padding.bottom, w[2], n.dilations.h, n.strides.h) == to_h && WindowCount(from_w, int64_t{n.padding.left} + n.padding.right, w[3], n.dilations.w, n.strides.w) == to_w convolution c: output height and width do not follow from the input, kernel, strides, dilations and padding"},
    {"artefact/02_coord_trans_mode_map_find_co", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: coord_trans_mode_map.find(n.coordinate_transformation_mode) != coord_trans_mode_map.end() Unsupported coordinate transformation mode: asymuptric"},
    {"artefact/03_exponent_std_numeric_limits", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: exponent >= std::numeric_limits<int8_t>::min() fixed point ratio 5.49759e-315 is too small"},
    {"artefact/04_graph_operators_size_0", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: graph.operators.size() > 0"},
    {"artefact/05_in_buffers_end_could_not_fin", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: in != buffers.end() Could not find input c in buffers"},
    {"artefact/06_in_dtype_bias_dtype_in_dtype", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: in_dtype == bias_dtype && in_dtype == out_dtype input, bias and output dtype should be the same"},
    {"artefact/07_input_zero_point_0_3328", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: input_zero_point == 0 -3328"},
    {"artefact/08_ir_isknowntype_tensor_c_has", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: ir::IsKnownType(t.type) Tensor c has the unknown data type 35"},
    {"artefact/09_it_produced_end_output_id_r", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: it != produced.end() Output id r not found"},
    {"artefact/10_n_groups_1_convolution_t_nee", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: n.groups >= 1 (-6 vs. 1) convolution t needs at least one group"},
    {"artefact/11_n_outputchannels_out_1_convo", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: n.outputChannels == out[1] (-4 vs. 2) convolution c: output channel count differs from its output"},
    {"artefact/12_n_strides_h_1_n_strides_w_1", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: n.strides.h >= 1 && n.strides.w >= 1 && n.dilations.h >= 1 && n.dilations.w >= 1 convolution c needs positive strides and dilations"},
    {"artefact/13_out_1_n_groups_0_in_1_n_grou", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: out[1] % n.groups == 0 && in[1] % n.groups == 0 convolution conv_replaced_s_34_req_out: groups must divide the input and output channels"},
    {"artefact/14_out_shape_rank_4_only_4_dim", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Tensor c has rank 1 but 4 dimensions"},
    {"artefact/15_output_zero_point_n_clip_min", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: output_zero_point == n.clip_min -285212672, 45"},
    {"artefact/16_p_top_0_p_bottom_0_p_left_0", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: p.top >= 0 && p.bottom >= 0 && p.left >= 0 && p.right >= 0 node c: padding amounts must not be negative"},
    {"artefact/17_std_isfinite_scale_0_0_actre", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: std::isfinite(scale) && scale > 0.0 ActResidual input0 scale must be finite and positive, got -0.24272"},
    {"artefact/18_upsampling_method_map_find_u", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: upsampling_method_map.find(n.method) != upsampling_method_map.end() Unsupported upsampling method: nearest_neighbOr"},
    {"artefact/19_written_count_0_node_s_reads", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: written.count(in) != 0 || rel.ops.count(in) == 0 Node c1 reads Int32VecConstant6 before the node that produces it"},
    {"artefact/20_zp_0_quantized_transposed_co", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Check failed: zp == 0 (-134217730 vs. 0) Quantized Transposed Convolution input_zero_point must be 0"},
    {"artefact/21_could_not_find_binding_for_i", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Could not find binding for IR operation QConv on float32 interpreter (node c)"},
    {"artefact/22_unhandled_interpreter_compat", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Unhandled interpreter compatibility mode 35"},
    {"artefact/23_tensor_rank_disagrees_with_dims", Entry::kCreateExecutor, Refused::kInvalidArgument,
     "Tensor up has rank 5 but 4 dimensions"},
    {"graph_file/01_windowcount_to_h_windowcount", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: WindowCount(from_h, int64_t{n.padding.top} + n.padding.bottom, w[2], n.dilations.h, n.strides.h) == to_h && WindowCount(from_w, int64_t{n.padding.left} + n.padding.right, w[3], n.dilations.w, n.strides.w) == to_w convolution c1: output height and width do not follow from the input, kernel, strides, dilations and padding"},
    {"graph_file/02_windowcount_out_2_windowcoun", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: WindowCount(in[2], int64_t{p.top} + p.bottom, n.kernel_height, 1, n.strides.h) == out[2] && WindowCount(in[3], int64_t{p.left} + p.right, n.kernel_width, 1, n.strides.w) == out[3] pooling p: output height and width do not follow from the input, kernel, strides and padding"},
    {"graph_file/03_coord_trans_mode_map_find_co", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: coord_trans_mode_map.find(n.coordinate_transformation_mode) != coord_trans_mode_map.end() Unsupported coordinate transformation mode: asy\rmetric"},
    {"graph_file/04_graph_operators_size_0", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: graph.operators.size() > 0"},
    {"graph_file/05_out_shape_rank_4_only_4_dim", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Tensor c1 has rank 35 but 4 dimensions"},
    {"graph_file/06_output_tensors_size_0", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: output_tensors.size() > 0"},
    {"graph_file/07_p_top_n_kernel_height_p_bott", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: p.top < n.kernel_height && p.bottom < n.kernel_height && p.left < n.kernel_width && p.right < n.kernel_width pooling p: padding must be smaller than the kernel"},
    {"graph_file/08_p_top_0_p_bottom_0_p_left_0", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: p.top >= 0 && p.bottom >= 0 && p.left >= 0 && p.right >= 0 node c: padding amounts must not be negative"},
    {"graph_file/09_upsampling_method_map_find_u", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Check failed: upsampling_method_map.find(n.method) != upsampling_method_map.end() Unsupported upsampling method: nearesj_neighbor"},
    {"graph_file/10_tensor_w2_is_read_with_anoth", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Tensor w2 is read with another type or shape than it is produced with"},
    {"graph_file/11_onednn_cannot_compute_node_y", Entry::kCompileInterpreter, Refused::kInvalidArgument,
     "Tensor b is read with another type or shape than it is produced with"},
    {"graph_file/12_windowcount_to_h_windowcount", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Tensor Int32VecConstant6 has rank 6 but 1 dimensions"},
    {"graph_file/13_input_zero_point_0_8585216", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Check failed: input_zero_point == 0 8585216"},
    {"graph_file/14_p_top_0_p_bottom_0_p_left_0", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Check failed: p.top >= 0 && p.bottom >= 0 && p.left >= 0 && p.right >= 0 node c: padding amounts must not be negative"},
    {"graph_file/15_rel_ops_count_input_tensor_p", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Check failed: rel.ops.count(in_tensor.id) Input tensor producer of FlcatVecConstant5 does not exist in the graph"},
    {"graph_file/16_std_isfinite_scale_0_0_actre", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Check failed: std::isfinite(scale) && scale > 0.0 ActResidual input0 scale must be finite and positive, got -4.7868e-32"},
    {"graph_file/17_tensor_type_is_one_of_the_fo", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Check failed: tensor type is one of the four Tensor FloatVecConstant7 has the unknown data type 11"},
    {"graph_file/18_false_unsupported_combinatio", Entry::kCompileQuantizer, Refused::kInvalidArgument,
     "Tensor b has rank 17 but 1 dimensions"},
    {"graph_file/19_rel_consumers_at_size_1_unex", Entry::kCompileQuantizer, Refused::kAccepted, ""},
    {"graph_file/20_values_size_elementcount_con", Entry::kCompileQuantizer, Refused::kInvalidArgument,
     "Check failed: values.size() == ElementCount(shape) (18 vs. 4) Constant values do not match their shape"},
    {"quantized_graph/01_quantizedtransconv2d_t_canno", Entry::kCompileHwOlvet1, Refused::kInvalidArgument,
     "QuantizedTransConv2d t cannot run on the olvet1 preset VYNT202L0002"},
    {"quantized_graph/02_rel_ops_count_input_tensor_p", Entry::kCompileHwVyn, Refused::kInvalidArgument,
     "Check failed: rel.ops.count(in_tensor.id) Input tensor producer of Int32VecConstant3 does not exist in the graph"},
    {"quantized_graph/03_error_deserialization_invali", Entry::kLoadQuantizedGraph, Refused::kRuntimeError,
     "Error: Deserialization: Invalid Container Length"},
    {"quantized_graph/04_error_deserialization_invali", Entry::kLoadQuantizedGraph, Refused::kRuntimeError,
     "Error: Deserialization: Invalid Member Count"},
    {"quantized_graph/05_error_deserialization_stream", Entry::kLoadQuantizedGraph, Refused::kRuntimeError,
     "Error: Deserialization: Stream Error"},
    {"quantized_graph/06_error_deserialization_unexpe", Entry::kLoadQuantizedGraph, Refused::kRuntimeError,
     "Error: Deserialization: Unexpected Encoding Type"},
    {"quantizer/01_windowcount_to_h_windowcount", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: WindowCount(from_h, int64_t{n.padding.top} + n.padding.bottom, w[2], n.dilations.h, n.strides.h) == to_h && WindowCount(from_w, int64_t{n.padding.left} + n.padding.right, w[3], n.dilations.w, n.strides.w) == to_w convolution c: output height and width do not follow from the input, kernel, strides, dilations and padding"},
    {"quantizer/02_windowcount_out_2_windowcoun", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: WindowCount(in[2], int64_t{p.top} + p.bottom, n.kernel_height, 1, n.strides.h) == out[2] && WindowCount(in[3], int64_t{p.left} + p.right, n.kernel_width, 1, n.strides.w) == out[3] pooling p: output height and width do not follow from the input, kernel, strides and padding"},
    {"quantizer/03_compat_mode_execute_interpre", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: compat_mode == execute::interpreter::CompatibilityMode::NONE Compatibility mode is not supported for fp32 graphs"},
    {"quantizer/04_false_unsupported_combinatio", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Tensor x has rank 0 but 4 dimensions"},
    {"quantizer/05_graph_operators_size_0", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: graph.operators.size() > 0"},
    {"quantizer/06_in_buffers_end_could_not_fin", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: in != buffers.end() Could not find input "},
    {"quantizer/07_in_dtype_bias_dtype_in_dtype", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: in_dtype == bias_dtype && in_dtype == out_dtype input, bias and output dtype should be the same"},
    {"quantizer/08_ir_isknowntype_tensor_x_has", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: ir::IsKnownType(t.type) Tensor x has the unknown data type -10"},
    {"quantizer/09_it_produced_end_output_id_h", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: it != produced.end() Output id h_observed not found"},
    {"quantizer/10_n_output_type_ir_datatype_fl", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: n.output.type == ir::DataType::Float32 node h"},
    {"quantizer/11_node_dtype_ir_datatype_uint8", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: node.dtype == ir::DataType::UInt8 || node.dtype == ir::DataType::Int8 Unsupported target type for quantization of observer a_observed"},
    {"quantizer/12_node_input_type_ir_datatype", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: node.input.type == ir::DataType::Float32 Only float32 observers are allowed"},
    {"quantizer/13_node_mode_ir_quantizationmod", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: node.mode == ir::QuantizationMode::PER_TENSOR Histogram observer can only be PER_TENSOR mode"},
    {"quantizer/14_node_output_type_ir_datatype", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: node.output.type == ir::DataType::Float32 Only float32 observers are allowed"},
    {"quantizer/15_node_scheme_ir_quantizations", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: node.scheme == ir::QuantizationScheme::SYMMETRIC || node.scheme == ir::QuantizationScheme::AFFINE Unknown Quantization scheme 15 of observer x_observed"},
    {"quantizer/16_node_target_ir_quantizerobse", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: node.target == ir::QuantizerObserverTarget::WEIGHTS || node.target == ir::QuantizerObserverTarget::ACTIVATIONS Unknown QuantizerObserverTarget 3 of observer w_observed"},
    {"quantizer/17_out_shape_rank_4_only_4_dim", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Tensor x_observed is read with another type or shape than it is produced with"},
    {"quantizer/18_p_top_n_kernel_height_p_bott", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: p.top < n.kernel_height && p.bottom < n.kernel_height && p.left < n.kernel_width && p.right < n.kernel_width pooling p: padding must be smaller than the kernel"},
    {"quantizer/19_p_top_0_p_bottom_0_p_left_0", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Check failed: p.top >= 0 && p.bottom >= 0 && p.left >= 0 && p.right >= 0 node c: padding amounts must not be negative"},
    {"quantizer/20_could_not_find_binding_for_i", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Could not find binding for IR operation MovingAvgObserver on float32 interpreter (node w_observed)"},
    {"quantizer/21_error_deserialization_invali", Entry::kCreateQuantizer, Refused::kRuntimeError,
     "Error: Deserialization: Invalid Container Length"},
    {"quantizer/22_error_deserialization_invali", Entry::kCreateQuantizer, Refused::kRuntimeError,
     "Error: Deserialization: Invalid Member Count"},
    {"quantizer/23_error_deserialization_stream", Entry::kCreateQuantizer, Refused::kRuntimeError,
     "Error: Deserialization: Stream Error"},
    {"quantizer/24_error_deserialization_unexpe", Entry::kCreateQuantizer, Refused::kRuntimeError,
     "Error: Deserialization: Unexpected Encoding Type"},
    {"quantizer/25_tensor_w5_has_a_zero_dimensi", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Tensor w5 has rank 0 but 4 dimensions"},
    {"quantizer/26_onednn_cannot_compute_node_y", Entry::kCreateQuantizer, Refused::kInvalidArgument,
     "Tensor b is read with another type or shape than it is produced with"},
};

// The table's names bring their own subdirectory, such as artefact/, so they only need the fuzz
// directory in front of them.
std::string InputPath(const std::string& name) {
  return (testing::BesideExecutable(RUVO_TEST_DATA_DIR) / "fuzz" / name).string();
}

// Turns a saved graph into the form Compile takes, with one function named f on either path. It is
// called from inside Use, so an exception from a reader counts as the refusal just as one from
// Compile does.
ir::Module ModuleOf(const Case& c) {
  const std::string path = InputPath(c.input);
  // rfind with position 0 can match only at the very start, which makes this a prefix test:
  // graph_file/04_graph_operators_size_0 passes it and the quantized_graph/ inputs do not.
  if (std::string(c.input).rfind("graph_file/", 0) == 0) {
    ir::Module module;
    // RestoreFunc yields a single function, so the module around it is made here.
    module.functions["f"] = ir::RestoreFunc(path);
    return module;
  }
  // The dereference relies on the test having checked that the file can be read. The name f is the
  // same as for graph files.
  return quantizer::LoadRuvoQuantizedModule(*ir::ReadFileBytes(path), "f");
}

// A model meant to have no fault of its own, so that a refusal under kCompileConfig comes from the
// configuration text. The input's first dimension, 1, is the batch count quoted in the text
// expected for config/02_batch_not_a_multiple.
ir::Module QuantizedConvolution() {
  testing::FloatModel m;
  const ir::Tensor x = m.Input({1, 2, 4, 4});
  return testing::Quantize(m.Finish({m.Conv(x, 2, 3)}));
}

// Gives the configuration for every compile entry except kCompileConfig, where the saved input is
// the configuration. The tile limits are fixed, so the target is all that varies.
std::string Config(const char* target) {
  return std::string("target: ") + target + "\nmax_tile_height: 16\nmax_tile_width: 16\n";
}

// Zeroed float buffers of every size the artefact's first function runs on.
void RunSimulatorArtefact(const std::vector<uint8_t>& artefact) {
  // Made before anything else is read from the artefact, so bytes that the executor refuses never
  // reach the size calculation below.
  const auto executor = execute::CreateExecutor(artefact);
  // The artefact is decoded again because the buffer sizes are taken from its module and not from
  // the executor.
  const execute::SimModule module = compile::ForSim(artefact);
  // Needs at least one function. name and function refer into module, so module has to stay alive
  // until Execute has returned.
  const auto& [name, function] = *module.functions.begin();
  // floats[i] is the number of floats that host buffer i gets.
  std::vector<size_t> floats;
  // Grows the list until index fits, with 0 for positions not seen yet, then adds. Counts for one
  // index are summed over areas and subfunctions, so the total is never below the largest of them:
  // two areas of 1 * 2 * 4 * 4 = 32 elements on index 1 with a cutting factor of 2 give 128
  // floats.
  const auto need = [&](int32_t index, size_t count) {
    if (floats.size() <= static_cast<size_t>(index)) floats.resize(index + 1, 0);
    floats[index] += count * module.batch_cutting_factor;
  };
  for (const auto& sub : function.subfunctions) {
    // Inputs and outputs are numbered in one common range, so a single list covers both.
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const auto& area : *areas) {
        // Internal areas get no host buffer; counting them would enlarge or lengthen the list that
        // Execute is given.
        if (area.internal) continue;
        // Starts at 1 because it is a product; an area without dimensions counts as one element.
        size_t elements = 1;
        for (const int32_t d : area.dims) elements *= d;
        need(area.idx, elements);
      }
    }
  }
  // Owns the memory that buffers merely points into, so it has to outlive the Execute call.
  std::vector<std::vector<float>> storage;
  std::vector<void*> buffers;
  // emplace_back(n) makes n zeroed floats and returns the new vector. When storage grows it moves
  // the inner vectors, and a move keeps their heap memory, so pointers taken earlier stay valid.
  // The order of floats is kept, so position i in buffers is index i of the areas.
  for (const size_t n : floats) buffers.push_back(storage.emplace_back(n).data());
  // The refusal expected for the simulator row comes out of this call, once the simulated run is
  // over.
  execute::Execute(executor.get(), name, buffers);
}

// Takes one saved input to its entry and lets an exception pass through to the caller. Results are
// dropped, so returning normally means that the input was accepted.
void Use(const Case& c) {
  // A lambda, so the file is read here only for the entries that take raw bytes; the graph entries
  // read it in ModuleOf. The dereference needs a readable file, which the test makes sure of
  // before calling Use.
  const auto bytes = [&] { return *ir::ReadFileBytes(InputPath(c.input)); };
  switch (c.entry) {
    case Entry::kCreateExecutor:
      execute::CreateExecutor(bytes());
      return;
    case Entry::kExecuteSimulator:
      RunSimulatorArtefact(bytes());
      return;
    case Entry::kCreateQuantizer:
      quantizer::CreateQuantizer(bytes());
      return;
    case Entry::kLoadQuantizedGraph:
      // Stops once the graph is decoded; no compile follows, so only the reader's refusals can
      // show.
      quantizer::LoadRuvoQuantizedModule(bytes(), "f");
      return;
    case Entry::kCompileHwVyn:
      compile::Compile(ModuleOf(c), "arch: VYNK101S0001", Config("InterpreterHw"));
      return;
    case Entry::kCompileHwOlvet1:
      // Differs from the case above in the preset alone, so the same graph can be tried on both by
      // adding a row.
      compile::Compile(ModuleOf(c), "arch: \"VYNT202L0002\"", Config("InterpreterHw"));
      return;
    case Entry::kCompileInterpreter:
      // The two float entries, this one and the quantizer below, pass an empty architecture text.
      compile::Compile(ModuleOf(c), "", Config("Interpreter"));
      return;
    case Entry::kCompileQuantizer:
      compile::Compile(ModuleOf(c), "", Config("Quantizer"));
      return;
    case Entry::kCompileConfig: {
      // Held in a variable because both iterators below must come from the same vector; calling
      // bytes() twice would give iterators into two different ones.
      const std::vector<uint8_t> text = bytes();
      // Built from a range and not from a char pointer, so a zero byte in the saved input does not
      // cut the text short.
      compile::Compile(QuantizedConvolution(), "arch: VYNK101S0001", std::string(text.begin(), text.end()));
      return;
    }
  }
}

// The inputs run one after another in the same process, so an input that ended the process would
// also keep the later ones from being tried. SCOPED_TRACE puts the input's name beside a failure.
TEST(FuzzRegressions, EachSavedInputIsRefusedAtItsEntry) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    // Ends the whole test at the first file that cannot be read, before Use dereferences its
    // contents. A wrong text further down is only recorded, and the loop goes on with the next
    // row.
    ASSERT_TRUE(ir::ReadFileBytes(InputPath(c.input))) << "missing input";
    if (c.refused == Refused::kAccepted) {
      // The input has to get through its entry without an exception; there is no text to compare.
      EXPECT_NO_THROW(Use(c));
      continue;
    }
    // The exception type is a template argument and so fixed at compile time, which is why the
    // value of refused picks between two calls. Use runs inside the lambda, so reading the input
    // is covered as well as the entry itself.
    const std::string message = c.refused == Refused::kInvalidArgument
                                    ? RefusalOf<std::invalid_argument>([&] { Use(c); })
                                    : RefusalOf<std::runtime_error>([&] { Use(c); });
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace ruvo
