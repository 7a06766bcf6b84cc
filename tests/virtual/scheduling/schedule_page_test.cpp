#include "virtual/scheduling/schedule_page.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "support/temp_dir.h"
#include "support/trace_files.h"
#include "virtual/scheduling/conv_fixture.h"
#include "virtual/scheduling/scheduler_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using ruvo::testing::FileText;
using ruvo::testing::TempDir;

// A scheduled subgraph's page: written with its trace beside it, every SVG
// layer well-formed, and a box named after each instruction the page draws
// and no other. Accumulator tiles smaller than the output make the act
// results merge, and a merge has neither a box nor a place in the replay.
TEST(SchedulePage, WrittenFromAFinishedSchedulerWithABoxPerInstruction) {
  const vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  const testing::Compiled compiled = testing::CompileGraphOf(
      testing::ConvReluGraph(), arch,
      testing::Cfg("max_tile_height: 64\nmax_tile_width: 64\nmax_acc_tile_height: 4\nmax_acc_tile_width: 4\n"
                   "use_small_acc_mem: true"));
  testing::SchedulerRig rig(compiled.code, arch);
  std::atomic<bool> stop{false}, error{false};
  const ScheduleResult result = rig->DoIt(stop, error);
  const TempDir dir;
  ASSERT_TRUE(WriteSchedulePage((dir.path() / "sg_sub_0").string(), *rig, result));

  const std::string page = FileText(dir.path() / "sg_sub_0.html");
  EXPECT_GT(std::filesystem::file_size(dir.path() / "sg_sub_0.schedule.trace.prv"), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sg_sub_0.schedule.trace.row"));
  int layers = 0;
  for (size_t at = page.find("<svg "); at != std::string::npos; at = page.find("<svg ", at + 1)) {
    std::istringstream text(page.substr(at, page.find("</svg>", at) + 6 - at));
    boost::property_tree::ptree tree;
    EXPECT_NO_THROW(boost::property_tree::read_xml(text, tree)) << "layer " << layers + 1;
    ++layers;
  }
  EXPECT_EQ(layers, 4);

  std::set<std::string> want, boxes;
  int merges = 0;
  for (const instructions::InstrId id : result.code) {
    const bool merge = std::holds_alternative<instructions::MergeSubTiles>(result.code(id));
    merges += merge;
    if (!merge) want.insert(schedule::to_string(id));
  }
  EXPECT_GT(merges, 0);
  const size_t start = page.find("<svg id=\"svg2\"");
  const std::string layer = page.substr(start, page.find("</svg>", start) - start);
  const std::regex box("<polygon [^>]*id=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(layer.begin(), layer.end(), box); it != std::sregex_iterator(); ++it) {
    boxes.insert((*it)[1]);
  }
  EXPECT_GT(want.size(), 3u);
  EXPECT_EQ(boxes, want);
}

}  // namespace
}  // namespace ruvo::compile::schedule
