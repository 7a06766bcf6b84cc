// The label dump as a host sees it: only the public headers and the built
// library, both instruction sets, and the per-record entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "vyn/ip-api/label_dump.h"
#include "vyn/vyn_olvet1/ip-api/label_dump.h"

namespace ruvo::vyn {
namespace {

namespace fs = std::filesystem;

// Gives each test a new directory under the system's temporary path, so dumps from different tests
// or parallel runs do not meet.
class LabelDumpEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // final path can be read from that buffer only after the call.
    std::string pattern = (fs::temp_directory_path() / "label_entry_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }

  // Returns the whole file as one string. A file that cannot be opened fails the test but still
  // yields an empty string, so comparing a missing file with "" does not pass unnoticed.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path base_;
};

// The nine records both sets share, with every written column set apart
// from its neighbours.
template <class Set>
struct SharedRecords {
  // The records are templates on the instruction set, so one list of assignments below serves both
  // sets and any difference in the output comes from the dump.
  BasicDepthwiseConv<Set> dwconv;
  BasicLoadWeight<Set> load_weight;
  BasicBiasAddSetup<Set> bias;
  BasicRunScale<Set> run_scale;
  BasicRunMaxPool<Set> run_maxpool;

  SharedRecords() {
    // Address columns appear in the tables as eight upper-case hex digits, so 0x20 becomes
    // 00000020. Sizes, strides, pads and flags appear in decimal.
    dwconv.output_addr = 0x20;
    dwconv.output_height = 4;
    dwconv.output_width = 5;
    dwconv.input_addr = 0x1000;
    dwconv.input_height = 6;
    dwconv.input_width = 7;
    dwconv.input_stride = 8;
    dwconv.top_pad = 1;
    dwconv.left_pad = 2;
    dwconv.weight_addr = 0xABCD;
    dwconv.kernel_height = 3;
    dwconv.kernel_width = 11;
    dwconv.x_stride = 1;
    dwconv.y_stride = 2;
    dwconv.accumulate = true;
    dwconv.zero_point = 9;
    dwconv.signed_input = true;
    dwconv.is_small = true;  // not a column
    // Only the first address of a list reaches the table: this row shows 00000040 and 0x80 is not
    // written.
    load_weight.dest_addr = {0x40, 0x80};
    load_weight.ddr_offset = 123;
    load_weight.count = 64;
    bias.enable_flag = true;
    bias.weight_addr = 0x10;
    run_scale.output_addr = {0x200, 0x210};
    run_scale.output_height = 2;
    run_scale.output_width = 3;
    run_scale.input_addr = 0x300;
    run_scale.input_stride = 4;
    run_maxpool.output_addr = {0x500};
    run_maxpool.output_height = 12;
    run_maxpool.output_width = 13;
    run_maxpool.input_addr = 0x600;
    run_maxpool.input_height = 24;
    run_maxpool.input_width = 26;
    run_maxpool.input_stride = 32;
    // top_pad stays at zero, so the row reads 0 1 for the two pads and would expose a swap.
    run_maxpool.left_pad = 1;
    run_maxpool.pool_height = 2;
    run_maxpool.pool_width = 3;
    run_maxpool.x_stride = 2;
    run_maxpool.y_stride = 5;
    // Not an address, so it is written in decimal: 0xFFFFFF80 appears as 4294967168.
    run_maxpool.pad_value = 0xFFFFFF80;
    run_maxpool.signed_input = true;
  }

  // The program type must belong to the same set as the records, since each set has its own
  // program and record types.
  template <class Program>
  void AddTo(Program& program) const {
    // The unit index becomes the id column, hence the 2 in the DepthwiseConv row.
    program[{Mod::DepthwiseConv, 2}] = {dwconv};
    program[{Mod::LoadWeight, 0}] = {load_weight};
    // Three kinds share one unit's list. The dump sorts them into three files, and each row
    // carries id 1.
    program[{Mod::Act, 1}] = {bias, run_scale, run_maxpool};
  }
};

// The kind is the file name without its extension; want is the complete file, header line
// included.
struct Table {
  const char* kind;
  const char* want;
};
const Table kSharedTables[] = {
    {"dwconv",
     "Instruction id output_addr output_height output_width input_addr input_height input_width "
     "input_stride top_pad left_pad weight_addr kernel_height kernel_width x_stride y_stride "
     "accumulate zero_point signed_input\n"
     "DepthwiseConv 2 00000020 4 5 00001000 6 7 8 1 2 0000ABCD 3 11 1 2 1 9 1\n"},
    {"load_weight",
     "Instruction id dest_addr ddr_offset count\n"
     "LoadWeight 0 00000040 123 64\n"},
    {"bias_add_setup",
     "Instruction id enable_flag weight_addr\n"
     "BiasAddSetup 1 1 00000010\n"},
    {"run_scale",
     "Instruction id output_addr output_height output_width input_addr input_stride "
     "signed_input\n"
     "RunScale 1 00000200 2 3 00000300 4 0\n"},
    {"run_maxpool",
     "Instruction id output_addr output_height output_width input_addr input_height input_width "
     "input_stride top_pad left_pad pool_height pool_width x_stride y_stride pad_value "
     "signed_input\n"
     "RunMaxPool 1 00000500 12 13 00000600 24 26 32 0 1 2 3 2 5 4294967168 1\n"},
};

// Runs the same shared records through both dump functions and holds them to one set of expected
// tables, then checks a few files where the programs differ.
TEST_F(LabelDumpEntry, BothSetsWriteTheSharedKindsAlike) {
  Program vyn_program;
  SharedRecords<VynSet>().AddTo(vyn_program);
  ActivationSetup activation;
  activation.weight_addr = 0x30;
  activation.activation_type = 2;
  // Uses act unit 0 because AddTo has filled unit 1; assigning to that key would replace its three
  // records.
  vyn_program[{Mod::Act, 0}] = {activation};

  olvet1::Program olvet1_program;
  SharedRecords<olvet1::Olvet1Set>().AddTo(olvet1_program);
  olvet1::Convolution conv;
  conv.output_addr = 0x700;
  conv.kernel_width = 3;
  conv.chain_position = 2;  // not a column
  olvet1_program[{Mod::Convolution, 0}] = {conv};

  // Neither target directory exists yet. The dump has to create the whole path down to
  // instruction_label.
  DumpInstructionLabel(base_ / "vyn", vyn_program);
  DumpInstructionLabel(base_ / "olvet1", olvet1_program);

  for (const Table& table : kSharedTables) {
    SCOPED_TRACE(table.kind);
    const std::string file = std::string(table.kind) + ".txt";
    EXPECT_EQ(Read(base_ / "vyn" / "instruction_label" / file), table.want);
    EXPECT_EQ(Read(base_ / "olvet1" / "instruction_label" / file), table.want);
  }
  EXPECT_EQ(Read(base_ / "vyn" / "instruction_label" / "activation_setup.txt"),
            "Instruction id weight_addr activation_type\n"
            "ActivationSetup 0 00000030 2\n");
  // A kind without records still gets its file, but with no header line, so the expected content
  // is empty.
  EXPECT_EQ(Read(base_ / "vyn" / "instruction_label" / "conv.txt"), "");
  EXPECT_EQ(Read(base_ / "olvet1" / "instruction_label" / "conv.txt"),
            "Instruction id output_addr output_height output_width input_addr input_height "
            "input_width input_stride top_pad left_pad weight_addr kernel_height kernel_width "
            "x_stride y_stride accumulate zero_point signed_input\n"
            "Convolution 0 00000700 0 0 00000000 0 0 0 0 0 00000000 0 3 0 0 0 0 0\n");
  EXPECT_EQ(Read(base_ / "olvet1" / "instruction_label" / "activation_setup.txt"), "");
}

// Covers the entry that writes one record at a time to a stream held by the caller.
TEST_F(LabelDumpEntry, RecordEntryOpensOnceAndAppends) {
  const fs::path path = base_ / "load_tile.txt";
  // The temporary stream closes at the end of this statement, so the old line is on disk before
  // the dump opens the file. Its absence later shows that opening truncates.
  std::ofstream(path) << "left from an earlier dump\n";
  olvet1::LoadTile load;
  load.local_addr = {0xBEEF};
  load.tile_depth = 16;
  olvet1::ActivationSetup activation;
  activation.enable_flag = true;
  activation.weight_addr = 0x44;

  // Starts closed. The first call opens it and writes the header, and later calls with the same
  // stream add only a row.
  std::ofstream out;
  olvet1::DumpInstructionAsLabel(path, out, 0, load);
  load.ddr_offset = 5;
  // Once open, the stream is written where it points, whatever path says.
  olvet1::DumpInstructionAsLabel(base_ / "elsewhere.txt", out, 3, load);
  EXPECT_TRUE(out.is_open());
  // The stream is still open while the file is read back, so each call must have pushed its row
  // out to the file. Rows left in the stream's buffer would be missing here.
  EXPECT_EQ(Read(path),
            "Instruction id local_addr ddr_offset tile_height tile_width tile_depth stride\n"
            "LoadTile 0 0000BEEF 0 0 0 16 0\n"
            "LoadTile 3 0000BEEF 5 0 0 16 0\n");
  EXPECT_FALSE(fs::exists(base_ / "elsewhere.txt"));

  std::ofstream act;
  olvet1::DumpInstructionAsLabel(base_ / "activation_setup.txt", act, 1, activation);
  EXPECT_EQ(Read(base_ / "activation_setup.txt"),
            "Instruction id enable_flag weight_addr activation_type\n"
            "ActivationSetup 1 1 00000044 0\n");

  RequantizeSetup requantize;
  // The zero-point columns are written in hex, so the signed -128 appears as its 32-bit pattern
  // FFFFFF80.
  requantize.input_zero_point = -128;
  std::ofstream vyn_out;
  DumpInstructionAsLabel(base_ / "requantize_setup.txt", vyn_out, 7, requantize);
  EXPECT_EQ(Read(base_ / "requantize_setup.txt"),
            "Instruction id slot_selector weight_addr input_zero_point output_zero_point\n"
            "RequantizeSetup 7 0 00000000 FFFFFF80 00000000\n");
}

TEST_F(LabelDumpEntry, RecordEntryRefusals) {
  // An empty address list is refused before the stream is opened.
  std::ofstream out;
  EXPECT_THROW(DumpInstructionAsLabel(base_ / "load_weight.txt", out, 0, LoadWeight{}),
               std::out_of_range);
  EXPECT_FALSE(out.is_open());
  EXPECT_FALSE(fs::exists(base_ / "load_weight.txt"));

  // A file that cannot be opened is reported, and the next call tries again.
  const fs::path blocked = base_ / "store_tile.txt";
  // A directory at the file's path makes the open fail.
  fs::create_directories(blocked);
  std::ofstream store_out;
  EXPECT_THROW(DumpInstructionAsLabel(blocked, store_out, 0, StoreTile{}), std::runtime_error);
  // The stream must stay closed after the failure, because its open state is what tells the next
  // call whether to open the file and write the header.
  EXPECT_FALSE(store_out.is_open());
  // The directory is empty, so a plain remove frees the path for the retry, which must then
  // produce both header and row.
  fs::remove(blocked);
  DumpInstructionAsLabel(blocked, store_out, 0, StoreTile{});
  EXPECT_EQ(Read(blocked),
            "Instruction id local_addr ddr_offset tile_height tile_width stride\n"
            "StoreTile 0 00000000 0 0 0 0\n");
}

}  // namespace
}  // namespace ruvo::vyn
