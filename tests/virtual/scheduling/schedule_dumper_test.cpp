/*
 * Checks the HTML page and the trace that ScheduleDumper writes, mostly by searching the text for
 * exact pieces. SchedulePageFixture holds the instructions, spans, units and buffers, and its Make
 * builds a dumper over them. DumpPage writes the page into a temporary directory and reads it
 * back; LayerOf then cuts out one SVG layer and Count counts pieces in it. The expected
 * coordinates, counts and class lists follow from the fixture's data, so a change there has to be
 * carried over to the numbers here.
 */
#include "virtual/scheduling/schedule_dumper.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "io/svg_writer.h"
#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/trace_files.h"
#include "virtual/scheduling/schedule_page_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using ruvo::testing::FileText;
using ruvo::testing::LocalTime;
using ruvo::testing::RefusalOf;
using ruvo::testing::TempDir;
using testing::SchedulePageFixture;

// The text of layer n, from its start tag to its end tag.
std::string LayerOf(const std::string& page, int n) {
  // The closing quote is part of the search, so that layer 1 would not match an id such as svg10.
  const size_t start = page.find("<svg id=\"svg" + std::to_string(n) + "\"");
  if (start == std::string::npos) return "";
  // The 6 is the length of the end tag. A layer starting at 100 whose end tag is at 250 gives 250
  // + 6 - 100 = 156 characters.
  return page.substr(start, page.find("</svg>", start) + 6 - start);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count as well: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ScheduleDumperNames, SubgraphDotFourDigitsAtLeast) {
  struct Case {
    InstrId id;
    const char* want;
  };
  // The second number is filled with zeros up to four digits and longer ones stay whole: 17
  // becomes 0017, 12345 is kept. The last case has 2^32 - 1 in both parts, which a signed 32-bit
  // conversion would turn negative.
  const Case kCases[] = {
      {InstrId::Make(1, 17), "1.0017"},
      {InstrId::Make(0, 0), "0.0000"},
      {InstrId::Make(11, 1234), "11.1234"},
      {InstrId::Make(1, 12345), "1.12345"},
      {InstrId::Make(4294967295u, 4294967295u), "4294967295.4294967295"},
  };
  for (const auto& c : kCases) EXPECT_EQ(schedule::to_string(c.id), c.want);
}

TEST(ScheduleDumperLayout, ColumnsPerActUnitThenStoresAndWeightLoads) {
  const SchedulePageFixture f;
  ScheduleDumper small = f.Make("page");
  using M = Module;
  // Columns are 4096 apart. The data memory is at 0, the nine units run from 4096 to 36864 and the
  // weight memory is at 40960, which makes 11 * 4096 = 45056 for the whole width.
  const std::map<Unit, int64_t> want = {
      {{M::LOAD_TILE, 0}, 4096},       {{M::CONVOLUTION, 0}, 8192},
      {{M::CONVOLUTION, 1}, 12288},    {{M::DW_CONVOLUTION, 0}, 16384},
      {{M::DW_CONVOLUTION, 1}, 20480}, {{M::ACT, 0}, 24576},
      {{M::STORE_TILE, 0}, 28672},     {{M::LOAD_WEIGHT, 0}, 32768},
      {{M::LOAD_WEIGHT, 1}, 36864},
  };
  EXPECT_EQ(small.unit_x(), want);
  EXPECT_EQ(small.memory_x(), (std::map<Memory, int64_t>{{Memory::DATA_M, 0}, {Memory::WEIGHT_M, 40960}}));
  EXPECT_EQ(small.acc_x(), (std::map<int64_t, int64_t>{{0, 24576}}));
  EXPECT_EQ(small.scale_x(), 1920.0 / 45056);
  // The fixture's last span ends at cycle 1029, so the height is shared by 1030 cycles. The y
  // values expected in the page tests add a fixed 100: cycle 130 is at 130 * 15260 / 1030 + 100 =
  // 2026.02.
  EXPECT_EQ(small.scale_y(), 15260.0 / 1030);

  const vyn::Arch large = vyn::Arch::FromString("arch: VYNK105L0001").value();
  const ScheduleDumper::Spans no_spans;
  ScheduleDumper wide("page", large, f.builder.get(), f.successors, f.predecessors, f.super_convs,
                      f.ic_groups, no_spans, f.units);
  EXPECT_EQ(wide.unit_x().size(), 17u);
  EXPECT_EQ(wide.unit_x().at({M::ACT, 1}), 53248);
  EXPECT_EQ(wide.unit_x().at({M::DW_CONVOLUTION, 3}), 49152);
  // The keys are accumulator offsets, 8192 for each act unit, and the values are the x of that
  // unit's ACT column: 7 * 4096 = 28672 for unit 0 and 13 * 4096 = 53248 for unit 1.
  EXPECT_EQ(wide.acc_x(), (std::map<int64_t, int64_t>{{0, 28672}, {8192, 53248}}));
  // Without spans the scale is that of a schedule one cycle long, which avoids a division by zero.
  EXPECT_EQ(wide.scale_y(), 15260.0);
}

// Gives each page test its own fixture data and directory. GoogleTest builds a new object for
// every test, so spoiled data and written files do not carry over.
class ScheduleDumperPage : public ::testing::Test {
 protected:
  // Dumps with a fixed date, since the trace header contains it, and reads back page.html; the
  // dumper must therefore have been made with Name().
  std::string DumpPage(ScheduleDumper& dumper) {
    EXPECT_TRUE(dumper.Dump(LocalTime(2026, 3, 7, 8, 0)));
    return FileText(dir_.path() / "page.html");
  }
  std::string Name() const { return (dir_.path() / "page").string(); }

  SchedulePageFixture f_;
  TempDir dir_;
};

TEST_F(ScheduleDumperPage, FourLayersThatParseAsXml) {
  ScheduleDumper dumper = f_.Make(Name());
  const std::string page = DumpPage(dumper);
  // Only layer 2 lacks "pointer-events: none", so the mouse reaches its boxes through the layers
  // drawn above it. Layer 4, which holds the labels, starts hidden.
  const char* kOpenings[] = {
      "<svg id=\"svg1\" style=\"position:absolute; top:0; left:0; width:80%; pointer-events: none\" "
      "preserveAspectRatio=\"none\" ",
      "<svg id=\"svg2\" style=\"position:absolute; top:0; left:0; width:80%\" "
      "preserveAspectRatio=\"none\" ",
      "<svg id=\"svg3\" style=\"position:absolute; top:0; left:0; width:80%; pointer-events: none\" "
      "preserveAspectRatio=\"none\" ",
      "<svg id=\"svg4\" style=\"position:absolute; top:0; left:0; width:80%; pointer-events: none; "
      "display: none\" preserveAspectRatio=\"none\" ",
  };
  size_t last = 0;
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const std::string layer = LayerOf(page, n);
    EXPECT_EQ(layer.rfind(kOpenings[n - 1], 0), 0u);
    // Each layer must begin after the one before it, as later SVG elements are painted over
    // earlier ones.
    EXPECT_GT(page.find(layer), last);
    last = page.find(layer);
    // The layers are parsed one by one because the page around them is HTML and need not be
    // well-formed XML.
    std::istringstream text(layer);
    boost::property_tree::ptree tree;
    EXPECT_NO_THROW(boost::property_tree::read_xml(text, tree));
  }
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n", 0), 0u);
  EXPECT_NE(page.find("<title>Schedule dump</title>"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 25), "</script>\n</body>\n</html>");
  // Nine columns: a header box, its label and its body each.
  EXPECT_EQ(Count(LayerOf(page, 1), "fill=\"rgb(129,161,193)\""), 9u);
  // The angle brackets make a label match as a whole: D0 alone would also be found in LD0 and SD0.
  for (const char* label : {">LD0<", ">C0<", ">C1<", ">D0<", ">D1<", ">A0<", ">SD0<", ">LW0<", ">LW1<"}) {
    EXPECT_NE(LayerOf(page, 1).find(label), std::string::npos) << label;
  }
}

TEST_F(ScheduleDumperPage, InstructionsLinksAndLabels) {
  ScheduleDumper dumper = f_.Make(Name());
  const std::string page = DumpPage(dumper);
  const std::string boxes = LayerOf(page, 2);
  const std::string links = LayerOf(page, 3);
  const std::string labels = LayerOf(page, 4);

  // The class list holds the instruction itself, then its successors, then its predecessors. For
  // 1.1234 that is 1.0021, which it feeds, before 1.0017 and 1.0018, which feed it.
  EXPECT_NE(boxes.find("id=\"1.0017\" title=\"1.0017\" class=\"1.0017 1.0019 1.0020 1.1234 instr \" "
                       "fill=\"rgb(192,192,192)\" stroke-width=\"1\" stroke=\"rgb(0,0,0)\"/>"),
            std::string::npos);
  EXPECT_NE(boxes.find("class=\"1.0019 1.12345 1.0017 1.0018 1.0020 instr \""), std::string::npos);
  // A convolution's halves: orange, then its batch's colour (34 mod 33).
  EXPECT_EQ(Count(boxes, "id=\"1.1234\""), 2u);
  EXPECT_NE(boxes.find("class=\"1.1234 1.0021 1.0017 1.0018 instr \" fill=\"rgb(255,165,0)\""),
            std::string::npos);
  EXPECT_NE(boxes.find("class=\"1.1234 1.0021 1.0017 1.0018 instr \" fill=\"rgb(97,0,0)\""),
            std::string::npos);
  EXPECT_NE(boxes.find("id=\"1.0018\" title=\"1.0018\" class=\"1.0018 1.0019 1.1234 instr \" fill=\"rgb(0,0,255)\""),
            std::string::npos);
  EXPECT_NE(boxes.find("id=\"1.0021\" title=\"1.0021\" class=\"1.0021 1.0023 1.1234 instr \" fill=\"rgb(0,255,255)\""),
            std::string::npos);
  EXPECT_NE(boxes.find("id=\"1.0025\" title=\"1.0025\" class=\"1.0025 1.0024 instr \" fill=\"rgb(165,42,42)\""),
            std::string::npos);

  // The merge: in class names and links, but drawn and labelled nowhere.
  EXPECT_EQ(page.find("id=\"1.0020\""), std::string::npos);
  EXPECT_EQ(page.find("/1.0020<"), std::string::npos);
  EXPECT_EQ(page.find("[\"1.0020\""), std::string::npos);
  // A link's class names both ends, producer first, and its colour goes with the producer: red
  // from 1.0017, blue from 1.0018, orange from 1.1234.
  EXPECT_NE(links.find("class=\"1.0017 1.0020 link \" stroke-width=\"1\" stroke=\"rgb(255,0,0)\""),
            std::string::npos);
  EXPECT_NE(links.find("class=\"1.0018 1.1234 link \" stroke-width=\"1\" stroke=\"rgb(0,0,255)\""),
            std::string::npos);
  EXPECT_NE(links.find("class=\"1.1234 1.0021 link \" stroke-width=\"1\" stroke=\"rgb(255,165,0)\""),
            std::string::npos);
  EXPECT_EQ(Count(links, "<line "), 11u);

  // 1000 cycles from cycle 10: the label 120 cycles down, at 130.
  EXPECT_TRUE(std::regex_search(labels, std::regex("<text x=\"[0-9.]+\" y=\"2026.019417475728\" "
                                                   "font-family=\"Verdana\" [^>]*>10/1.1234</text>")));
  // One label for each drawn instruction: the convolution has two boxes but a single label, and
  // the merge has none.
  EXPECT_EQ(Count(labels, "<text "), 10u);
}

TEST_F(ScheduleDumperPage, LiveRangesByPlacementAndProducer) {
  ScheduleDumper dumper = f_.Make(Name());
  const std::string links = LayerOf(DumpPage(dumper), 3);
  // The outline is searched together with the fill, so only placed live ranges are counted; the
  // unplaced band further down has a red outline.
  const std::string outline = "stroke-width=\"1\" stroke=\"rgb(255,165,0)\"/>";
  // Loaded by a LoadTile: green although a violation; another violation red.
  EXPECT_EQ(Count(links, "fill=\"rgb(0,128,0)\" " + outline), 1u);
  EXPECT_EQ(Count(links, "fill=\"rgb(255,0,0)\" " + outline), 1u);
  EXPECT_EQ(Count(links, "fill=\"rgb(255,255,0)\" " + outline), 2u);
  // Unplaced: a black band over the canvas's width twice, 30 cycles high.
  EXPECT_NE(links.find("points=\"0,1581.5533980582525 3840,1581.5533980582525 "
                       "3840,2026.019417475728 0,2026.019417475728\" id=\"\" class=\"\" "
                       "fill=\"rgb(0,0,0)\" stroke-width=\"1\" stroke=\"rgb(255,0,0)\"/>"),
            std::string::npos);
  // The accumulator at offset 8 of act unit 0's region: 24576 + 4 * 8.
  const double x = 24608 * (1920.0 / 45056);
  // The number is formatted by svg::Number, because printing the double in another way could give
  // digits that do not match the page.
  EXPECT_NE(links.find("points=\"" + ruvo::io::svg::Number(x) + ","), std::string::npos);

  ScheduleDumper bare = f_.MakeBare(Name());
  const std::string page = DumpPage(bare);
  EXPECT_EQ(LayerOf(page, 3).find("<polygon"), std::string::npos);
  EXPECT_EQ(page.find("instrBanks = "), std::string::npos);
}

TEST_F(ScheduleDumperPage, BankDialogAndTable) {
  ScheduleDumper dumper = f_.Make(Name());
  const std::string page = DumpPage(dumper);
  // Each entry gives the bank an instruction uses per kind of access, with -1 for none. The key
  // and the number together form the id of a checkbox in the dialog, so ua:2 belongs to the box
  // ua2.
  EXPECT_NE(page.find("\nlet instrBanks = new Map([\n[\"1.0017\",{rw:-1,ww:-1,rd:0,wd:1,ra:-1,ua:2}],\n"
                      "[\"1.0018\",{rw:-1,ww:-1,rd:-1,wd:-1,ra:-1,ua:-1}],\n"),
            std::string::npos);
  EXPECT_NE(page.find("[\"1.1234\",{rw:0,ww:-1,rd:1,wd:-1,ra:-1,ua:3}],\n"), std::string::npos);
  EXPECT_EQ(Count(page, "{rw:"), 10u);
  EXPECT_NE(page.find("<div id=\"banks_dlg\" title=\"Memory banks\" style=\"font-size: 12px; "
                      "display: none;\">\n<div style=\"float:left; width:25%;\">\n<fieldset>\n"
                      "<legend>Weight (r)</legend>\n<input type=\"checkbox\" class=\"membank\" "
                      "id=\"rw0\" /><label for=\"rw0\">00</label><br />\n<input "),
            std::string::npos);
  // Six weight and data banks; two act-unit banks per convolution and
  // depthwise unit: 8.
  EXPECT_NE(page.find("id=\"rw5\" /><label for=\"rw5\">05</label><br />\n</fieldset>"), std::string::npos);
  EXPECT_NE(page.find("id=\"wd5\" /><label for=\"wd5\">05</label><br />\n</fieldset>"), std::string::npos);
  EXPECT_NE(page.find("id=\"ua7\" /><label for=\"ua7\">07</label><br />\n</fieldset>"), std::string::npos);
  // Numbering starts at 0, so eight banks end at ua7 and an eighth index would be one too many.
  EXPECT_EQ(page.find("id=\"ua8\""), std::string::npos);
  EXPECT_NE(page.find("<div style=\"float:right; width:50%;\">\n<fieldset>\n<legend>Acc (u)</legend>"),
            std::string::npos);
}

TEST_F(ScheduleDumperPage, TraceBesideThePageAndEqualRedumps) {
  ScheduleDumper dumper = f_.Make(Name());
  const std::string page = DumpPage(dumper);
  const auto prv = dir_.path() / "page.schedule.trace.prv";
  // The header carries the length of 1030 cycles and seven CPUs (1+2+1+1+1+1), and the second
  // number of a record is its CPU. The two numbers before the final 3 are the first and last cycle
  // of a span, such as 10 to 1009 for the convolution of 1000 cycles.
  EXPECT_EQ(FileText(prv),
            "#Paraver (7/3/26 at 12:00):1030:6(1,2,1,1,1,1):1:1(7:1)\n"
            "1:1:1:1:1:1010:1019:3\n1:1:1:1:1:41:60:3\n1:1:1:1:1:200:210:3\n"
            "1:2:1:1:2:10:1009:3\n1:3:1:1:3:12:40:3\n1:4:1:1:4:100:110:3\n1:5:1:1:5:0:9:3\n"
            "1:6:1:1:6:0:4:3\n1:7:1:1:7:61:70:3\n1:7:1:1:7:1020:1029:3\n");
  // Kept before the second dump, which writes to the same path. Equal texts afterwards show that
  // the file is replaced and not appended to.
  const std::string trace = FileText(prv);
  EXPECT_EQ(DumpPage(dumper), page);
  EXPECT_EQ(FileText(prv), trace);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "page.schedule.trace.row"));
}

TEST_F(ScheduleDumperPage, LibrariesEmbeddedOrFromTheAddressesGiven) {
  ScheduleDumper dumper = f_.Make(Name());
  const std::string embedded = DumpPage(dumper);
  const std::string jquery = FileText("/usr/share/javascript/jquery/jquery.min.js");
  // An empty text would make the comparisons below pass without any library in the page.
  ASSERT_FALSE(jquery.empty());
  EXPECT_EQ(EmbeddedPageLibraries().jquery, jquery);
  EXPECT_EQ(EmbeddedPageLibraries().jquery_ui,
            FileText("/usr/share/javascript/jquery-ui/jquery-ui.min.js"));
  EXPECT_EQ(EmbeddedPageLibraries().jquery_ui_style,
            FileText("/usr/share/javascript/jquery-ui/themes/base/jquery-ui.min.css"));
  EXPECT_NE(embedded.find("<script>\n" + jquery + "\n</script>\n"), std::string::npos);
  EXPECT_EQ(embedded.find("src=\""), std::string::npos);

  // The quote inside the third address has to come out as &quot;, or it would end the href
  // attribute early.
  dumper.WithLibraryAddresses({"https://cdn.example/jq.js", "https://cdn.example/ui.js",
                               "https://cdn.example/\"ui.css"});
  const std::string linked = DumpPage(dumper);
  EXPECT_NE(linked.find("<link rel=\"stylesheet\" href=\"https://cdn.example/&quot;ui.css\">\n"
                        "<script src=\"https://cdn.example/jq.js\"></script>\n"
                        "<script src=\"https://cdn.example/ui.js\"></script>\n"),
            std::string::npos);
  // The banner at the top of the jQuery source must be gone, which shows that the addresses
  // replace the embedded text and do not just add to it.
  EXPECT_EQ(linked.find("jQuery v3"), std::string::npos);
}

// Spans and live ranges out of range are refused when the dumper is made, the other cases only by
// Dump. The blocks share f_, so a block puts back what later blocks still need.
TEST_F(ScheduleDumperPage, RefusalsWriteNothing) {
  {
    SCOPED_TRACE("a span beyond 32 bits");
    // The largest end allowed is 2147483646, one below the largest 32-bit int, so end + 1 still
    // fits.
    f_.spans[SchedulePageFixture::kPool] = {5, 2147483647};
    EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { f_.Make(Name()); }),
              "span [5,2147483647] of instruction 1.0025 is outside [0, 2147483646]");
    // Two spans are bad at once, and the message names the instruction with the lower id, 1.0024.
    f_.spans[SchedulePageFixture::kPool] = {-1, 5};
    f_.spans[SchedulePageFixture::kDepthwise] = {-2, 5};
    EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { f_.Make(Name()); }),
              "span [-2,5] of instruction 1.0024 is outside [0, 2147483646]");
    f_.spans[SchedulePageFixture::kPool] = {200, 2147483646};
    f_.spans[SchedulePageFixture::kDepthwise] = {100, 110};
    EXPECT_NO_THROW(f_.Make(Name()));
    f_.spans[SchedulePageFixture::kPool] = {200, 210};
    ScheduleDumper dumper = f_.Make(Name());
    // Changed after the dumper was made, yet Dump reports it: the dumper reads the fixture's own
    // spans and checks them again. The int64_t is needed because shifting a 32-bit int by 40 is
    // undefined.
    f_.spans[SchedulePageFixture::kStore] = {1020, int64_t{1} << 40};
    EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { dumper.Dump(); }),
              "span [1020,1099511627776] of instruction 1.0023 is outside [0, 2147483646]");
    f_.spans[SchedulePageFixture::kStore] = {1020, 1029};
  }
  {
    SCOPED_TRACE("a live range beyond 32 bits");
    f_.live_ranges[SchedulePageFixture::kUnplaced] = {-1, 3};
    EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { f_.Make(Name()); }),
              "span [-1,3] of buffer D1.3 is outside [0, 2147483646]");
    f_.live_ranges[SchedulePageFixture::kUnplaced] = {100, 110};
  }
  {
    SCOPED_TRACE("an instruction without unit");
    // A missing unit does not stop the dumper from being made; the lookup fails only when Dump
    // needs the unit.
    f_.units.erase(SchedulePageFixture::kPool);
    ScheduleDumper dumper = f_.Make(Name());
    EXPECT_THROW(dumper.Dump(), std::out_of_range);
    f_.units[SchedulePageFixture::kPool] = {Module::ACT, 0};
  }
  {
    SCOPED_TRACE("an interconnect type without colour");
    f_.ic_groups[0].first = 5;
    ScheduleDumper dumper = f_.Make(Name());
    EXPECT_EQ(RefusalOf<std::out_of_range>([&] { dumper.Dump(); }), "interconnect type 5 has no colour");
    f_.ic_groups[0].first = 1;
  }
  {
    SCOPED_TRACE("an accumulator beyond every act unit's region");
    // 1 << 13 is 8192, the first offset after the region of act unit 0. This architecture has no
    // second act unit, so no region holds it.
    f_.allocation[SchedulePageFixture::kAccBuf].offset = 1 << 13;
    ScheduleDumper dumper = f_.Make(Name());
    // This is the text that libstdc++ gives the exception of std::map::at, so the check is tied to
    // that library.
    EXPECT_EQ(RefusalOf<std::out_of_range>([&] { dumper.Dump(); }), "map::at");
  }
  {
    SCOPED_TRACE("nothing drawn");
    const testing::CodeBuilder empty;
    const ScheduleDumper::Dependencies none;
    const ScheduleDumper::SuperConvs no_super_convs;
    const ScheduleDumper::IcGroups no_groups;
    const ScheduleDumper::Spans no_spans;
    const ScheduleDumper::Units no_units;
    ScheduleDumper dumper(Name(), f_.arch, empty.get(), none, none, no_super_convs, no_groups,
                          no_spans, no_units);
    EXPECT_EQ(RefusalOf<std::out_of_range>([&] { dumper.Dump(); }), "map::at");
  }
  // Dump may fail late, while drawing, so nothing may reach the disk before the whole page has
  // been built, or it must be taken away again.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ScheduleDumperPage, UnwritableDirectoryGivesFalseAndNoFiles) {
  ScheduleDumper dumper = f_.Make((dir_.path() / "missing" / "page").string());
  // A directory that does not exist is reported by the return value, not by an exception, and it
  // is not created.
  EXPECT_FALSE(dumper.Dump());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ScheduleDumperPage, BaseNameIsMadeSafe) {
  // Only the last part of the path is replaced: ".." becomes "_", and the files stay in the given
  // directory instead of the one above it.
  ScheduleDumper dumper = f_.Make((dir_.path() / "..").string());
  EXPECT_TRUE(dumper.Dump());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "_.html"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "_.schedule.trace.prv"));
}

}  // namespace
}  // namespace ruvo::compile::schedule
