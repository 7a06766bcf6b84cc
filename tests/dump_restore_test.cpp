/*
 * Writes byte sequences to temporary files and reads them back with RestoreFunc. Accepted are the
 * current form, with operators and qparams, and an older one with the operators alone. Content
 * that fits neither gives one fixed message that names the file.
 */
#include "dump_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ir/byte_buffer_io.h"
#include "support/hex_bytes.h"
#include "support/temp_dir.h"

namespace ruvo::ir {
namespace {

using testing::Concat;
using testing::Hex;

class RestoreFuncTest : public ::testing::Test {
 protected:

  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = (dir_ / name).string();
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Must stay declared before dir_, which refers to the path inside it; members are initialised in
  // the order of declaration.
  testing::TempDir temp_;
  const std::filesystem::path& dir_ = temp_.path();
};

Operator VarNode(const std::string& id) { return Operator{Var{Tensor{DataType::Float32, {{1}, 1, 1}, id}}}; }

TEST_F(RestoreFuncTest, ReadsBothForms) {
  Graph graph;
  graph.operators = {VarNode("x"), Operator{OutputNode{{Tensor{DataType::Float32, {}, "x"}}}}};
  graph.qparams["x"] = {{0.5f, 2}};
  const Graph current = RestoreFunc(File("current", EncodeToBytes(graph)));
  EXPECT_EQ(current.operators, graph.operators);
  EXPECT_EQ(current.qparams, graph.qparams);

  // Bytes after a complete graph are ignored, even when they begin like another structure.
  const auto with_junk = Concat({EncodeToBytes(graph), Hex("B9 01 00 FF")});
  EXPECT_EQ(RestoreFunc(File("junk", with_junk)).qparams, graph.qparams);

  // The older form: the node list alone, in a structure of one member.
  const auto nodes = EncodeToBytes(graph.operators);
  const Graph older = RestoreFunc(File("older", Concat({Hex("B9 01"), nodes})));
  EXPECT_EQ(older.operators, graph.operators);
  // The older form has no place for qparams or a counter, so they come back empty and 0.
  EXPECT_TRUE(older.qparams.empty());
  EXPECT_EQ(older.id_counter, 0);

  // An empty node list is a valid graph in both forms, not a failed read.
  EXPECT_TRUE(RestoreFunc(File("empty_v0", Hex("B9 01 BA 00"))).operators.empty());
  EXPECT_TRUE(RestoreFunc(File("empty_v1", Hex("B9 02 BA 00 BB 00"))).operators.empty());
}

TEST_F(RestoreFuncTest, RefusesWhatHoldsNeitherForm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not a structure", Hex("BA 00")},
      {"external index 34", Hex("B9 02 BA 01 B8 22 B9 01")},
      {"three members", Hex("B9 03 BA 00 BB 00 BB 00")},
      {"broken node list", Hex("B9 01 BA 01 B8 00 B9 02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, because the expected message contains the path.
    const auto path = File(c.name, c.bytes);
    try {
      RestoreFunc(path);
      // Reached only when nothing was thrown; without it a wrongly accepted file would pass.
      ADD_FAILURE() << "read a graph";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: Deserialization: Invalid graph load from '" + path + "'");
    }
  }
  const auto missing = (dir_ / "missing").string();
  // For a path that can't be read as a file only the exception type is fixed, not the text.
  EXPECT_THROW(RestoreFunc(missing), std::runtime_error);
  EXPECT_THROW(RestoreFunc(dir_.string()), std::runtime_error);
}

}  // namespace
}  // namespace ruvo::ir
