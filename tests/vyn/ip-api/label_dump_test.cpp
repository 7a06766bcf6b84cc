/*
 * Checks the label dump that turns a whole program into one text table per record kind, for both
 * instruction sets. A test fills a program keyed by unit, dumps it under a temporary base
 * directory and compares the files in instruction_label with literal text. Rows follow the
 * program's map order and then the order within each unit's list, and kinds without records leave
 * empty files. Failure cases cover bad input as well as blocked paths, and the hex formatter used
 * for label text is tested separately.
 */
#include "vyn/ip-api/label_dump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vyn/vyn_olvet1/ip-api/label_dump.h"

namespace ruvo::vyn {
namespace {

namespace fs = std::filesystem;

// File name stems of the twelve tables; Read adds the folder and the extension.
const char* const kFiles[] = {"conv",           "dwconv",           "load_tile",
                              "store_tile",     "load_weight",      "bias_add_setup",
                              "activation_setup", "requantize_setup", "scale_setup",
                              "run_pipeline",   "run_scale",        "run_maxpool"};

// Each test works in its own temporary directory, removed afterwards with whatever the dump left
// in it.
class LabelDump : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "label_dump_XXXXXX").string();
    // mkdtemp fills in the X characters inside the string, so base_ is assigned only after it
    // succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string Read(const char* kind) const {
    std::ifstream in(base_ / "instruction_label" / (std::string(kind) + ".txt"));
    // The failed expectation does not end the test, and the empty string returned for a missing
    // file is accompanied by a recorded failure.
    EXPECT_TRUE(in.is_open()) << kind;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path base_;
};

TEST_F(LabelDump, EmptyProgramWritesTwelveEmptyFiles) {
  DumpInstructionLabel(base_, Program{});
  size_t count = 0;
  // Counting directory entries also catches temporary files left behind. Twelve entries, together
  // with twelve readable names below, mean that nothing else is in the folder.
  for (const auto& entry : fs::directory_iterator(base_ / "instruction_label")) {
    ++count;
    EXPECT_EQ(entry.file_size(), 0u) << entry.path();
  }
  EXPECT_EQ(count, 12u);
  for (const char* kind : kFiles) EXPECT_EQ(Read(kind), "") << kind;
}

TEST_F(LabelDump, RowsPerKindInUnitOrder) {
  Convolution first;
  // 48879 is BEEF in hex, so the address column must read 0000BEEF.
  first.output_addr = 48879;
  first.kernel_height = 3;
  first.accumulate = true;
  // A Convolution zero point is written in decimal, as 128, unlike the hex zero points of
  // RequantizeSetup.
  first.zero_point = 128;
  Convolution second;
  second.weight_addr = 0xFFFFFFFF;
  LoadTile load;
  // Only 48879 is written, being the first address; 16 does not appear in the row.
  load.local_addr = {48879, 16};
  load.ddr_offset = 7;
  load.tile_depth = 32;
  RequantizeSetup requantize;
  requantize.slot_selector = 1;
  requantize.weight_addr = 2;
  requantize.input_zero_point = -128;
  requantize.output_zero_point = 5;
  ScaleSetup scale;
  scale.weight_addr = 16;
  scale.dimension_selector = 1;
  // Stays a signed decimal -1 in the table, while the weight address 16 next to it becomes
  // 00000010.
  scale.dimension_offset = -1;

  Program program;
  // Inserted out of order: the map order (unit 0 first) decides the rows.
  program[{Mod::Convolution, 1}] = {second};
  // Gives unit 0 two rows in list order. The file therefore holds first, second, and then the row
  // of unit 1, which was inserted earlier.
  program[{Mod::Convolution, 0}] = {first, second};
  program[{Mod::LoadTile, 0}] = {load};
  // One unit feeds two tables, and both rows carry id 3.
  program[{Mod::Act, 3}] = {requantize, scale};

  // A dump replaces the tables of an earlier one.
  DumpInstructionLabel(base_, Program{{{Mod::LoadTile, 0}, {load, load}}});
  // The dump before this one left two LoadTile rows, so finding a single row below proves the file
  // was replaced and not appended to.
  DumpInstructionLabel(base_, program);

  const std::string conv_header =
      "Instruction id output_addr output_height output_width input_addr input_height "
      "input_width input_stride top_pad left_pad weight_addr kernel_height kernel_width "
      "x_stride y_stride accumulate zero_point signed_input\n";
  EXPECT_EQ(Read("conv"),
            conv_header +
                "Convolution 0 0000BEEF 0 0 00000000 0 0 0 0 0 00000000 3 0 0 0 1 128 0\n"
                "Convolution 0 00000000 0 0 00000000 0 0 0 0 0 FFFFFFFF 0 0 0 0 0 0 0\n"
                "Convolution 1 00000000 0 0 00000000 0 0 0 0 0 FFFFFFFF 0 0 0 0 0 0 0\n");
  EXPECT_EQ(Read("load_tile"),
            "Instruction id local_addr ddr_offset tile_height tile_width tile_depth stride\n"
            "LoadTile 0 0000BEEF 7 0 0 32 0\n");
  EXPECT_EQ(Read("requantize_setup"),
            "Instruction id slot_selector weight_addr input_zero_point output_zero_point\n"
            "RequantizeSetup 3 1 00000002 FFFFFF80 00000005\n");
  EXPECT_EQ(Read("scale_setup"),
            "Instruction id weight_addr dimension_selector dimension_start dimension_size "
            "dimension_offset\n"
            "ScaleSetup 3 00000010 1 0 0 -1\n");
  // The eight kinds absent from this program must be empty.
  for (const char* kind : {"dwconv", "store_tile", "load_weight", "bias_add_setup",
                           "activation_setup", "run_pipeline", "run_scale", "run_maxpool"}) {
    EXPECT_EQ(Read(kind), "") << kind;
  }
}

TEST_F(LabelDump, RunAndOlvet1Tables) {
  olvet1::ActivationSetup activation;
  activation.enable_flag = true;
  activation.weight_addr = 0xAB;
  activation.activation_type = 1;
  olvet1::RequantizeSetup requantize;
  requantize.enable_flag = true;
  // Unsigned in this set, yet the row shows the same FFFFFF80 that the other set writes for -128.
  requantize.input_zero_point = 0xFFFFFF80;
  olvet1::RunPipeline pipeline;
  pipeline.pattern_selector = 2;
  // The row takes 0x300 and ignores the second address.
  pipeline.output_addr = {0x300, 0x10};
  pipeline.input0_addr = 0xAB;
  pipeline.input1_addr = 0x50;
  pipeline.input1_width = 4;
  pipeline.output_stride = 8;
  olvet1::StoreTile store;
  store.local_addr = 1;
  store.stride = 9;

  olvet1::Program program;
  // Mixed kinds in one act list go to separate tables, and olvet1 adds an enable_flag column to
  // the activation and requantize ones.
  program[{Mod::Act, 0}] = {activation, requantize, pipeline};
  program[{Mod::StoreTile, 1}] = {store};
  DumpInstructionLabel(base_, program);

  EXPECT_EQ(Read("activation_setup"),
            "Instruction id enable_flag weight_addr activation_type\n"
            "ActivationSetup 0 1 000000AB 1\n");
  EXPECT_EQ(Read("requantize_setup"),
            "Instruction id slot_selector enable_flag weight_addr input_zero_point "
            "output_zero_point\n"
            "RequantizeSetup 0 0 1 00000000 FFFFFF80 00000000\n");
  EXPECT_EQ(Read("run_pipeline"),
            "Instruction id pattern_selector output_addr input0_addr input0_height input0_width "
            "input1_addr input1_height input1_width signed_output output_stride\n"
            "RunPipeline 0 2 00000300 000000AB 0 0 00000050 0 4 0 8\n");
  EXPECT_EQ(Read("store_tile"),
            "Instruction id local_addr ddr_offset tile_height tile_width stride\n"
            "StoreTile 1 00000001 0 0 0 9\n");
}

TEST_F(LabelDump, Failures) {
  // An empty address list has no first element: refused before any file.
  Program program{{{Mod::LoadWeight, 0}, {LoadWeight{}}}};
  EXPECT_THROW(DumpInstructionLabel(base_, program), std::out_of_range);
  // No directory may exist after the refusal, so address lists have to be checked before anything
  // is created on disk.
  EXPECT_FALSE(fs::exists(base_ / "instruction_label"));

  // A table that cannot be written is reported, not skipped.
  fs::create_directories(base_ / "instruction_label" / "conv.txt.tmp");
  EXPECT_THROW(DumpInstructionLabel(base_, Program{}), std::runtime_error);

  // A base that is a file: the directory cannot be made.
  std::ofstream(base_ / "plain").put('x');
  // filesystem_error derives from runtime_error, so this narrower check separates a failed
  // directory creation from the failed table write above.
  EXPECT_THROW(DumpInstructionLabel(base_ / "plain", Program{}), fs::filesystem_error);
}

TEST(Hex32Log, EightUpperCaseDigitsAndFlagsKept) {
  std::ostringstream os;
  // showbase would normally put 0x before hex output, but the formatter must print bare digits.
  // The trailing 26 shows that the stream is back in decimal afterwards.
  os << std::showbase << Hex32Log{1} << ' ' << Hex32Log{48879} << ' '
     << Hex32Log{static_cast<uint32_t>(-1)} << ' ' << 26;
  EXPECT_EQ(os.str(), "00000001 0000BEEF FFFFFFFF 26");
}

}  // namespace
}  // namespace ruvo::vyn
