/*
 * Writes one small function as virtual code under several names inside a scratch working
 * directory, then checks the file names that result, that a dump reads back, and that nothing
 * lands outside the dump directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "hv_compile.h"
#include "support/temp_dir.h"
#include "virtual/code/virtual_code_file.h"

namespace ruvo::compile {
namespace {

using instructions::CodeEmitter;
using instructions::VirtualInstruction;

TEST(DumpSubFunction, WritesIntoItsDirectoryUnderASafeName) {
  const ruvo::testing::TempDir dir;
  const ruvo::testing::InCurrentDirectory here(dir.path());
  CodeEmitter<VirtualInstruction> code(std::make_shared<instructions::IdGen>());
  instructions::LoadTile load;
  load.id = instructions::InstrId::Make(0, 1);
  load.dest = buffer::Buffer<buffer::DATA>{1};
  load.h = 2;
  load.w = 2;
  code.insertAt(load, code.end());

  DumpSubFunction("net", 3, code);
  DumpSubFunction("../up", 0, code);  // the directory exists by now
  // With these arguments no file appears: the listing below holds only the two dumps above.
  DumpCodeFunction("net", "elsewhere", 1, code);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "hv_vir_dump")) {
    files.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".._up_0.hv_vir", "net_3.hv_vir"}));
  EXPECT_EQ(instructions::Restore("hv_vir_dump/net_3.hv_vir").size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // nothing beside it
}

}  // namespace
}  // namespace ruvo::compile
