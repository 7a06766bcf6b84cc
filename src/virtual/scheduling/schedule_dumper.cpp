/*
 * Draws a schedule as an HTML page, with columns for the units and cycles running downwards, and
 * writes a trace beside it. The constructor fixes the columns and both scales and keeps pointers
 * to its inputs, which must outlive the last Dump; the With methods add optional inputs and have
 * to come before Dump. Dump then runs the Draw methods in a fixed order on one shared drawing,
 * cuts it into four stacked layers, and adds the dialog, the bank table and the script.
 * DrawInstructions also fills the tracer, which is written once the page is in place.
 */
#include "virtual/scheduling/schedule_dumper.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <variant>

#include <glog/logging.h>

#include "io/file_replace.h"
#include "io/html_text.h"
#include "io/svg_writer.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/schedule_page_script.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/unit_memories.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using io::svg::Color;
using io::svg::Stroke;

// In layout units, which double as memory offsets: DrawLiveRanges adds a data or weight offset
// straight to the column's left edge, so offset 1024 lies a quarter of the way across.
constexpr int64_t kColumnWidth = 4096;
constexpr double kCanvasWidth = 1920;
constexpr double kCanvasHeight = 15360;
constexpr double kHeaderHeight = 100;
// Spans are drawn and traced as 32-bit numbers, the trace length as end + 1.
constexpr int64_t kLastCycle = std::numeric_limits<int32_t>::max() - 1;

constexpr Color kBlack{0, 0, 0};
constexpr Color kRed{255, 0, 0};
constexpr Color kGreen{0, 128, 0};
constexpr Color kLime{0, 255, 0};
constexpr Color kBlue{0, 0, 255};
constexpr Color kOrange{255, 165, 0};
constexpr Color kYellow{255, 255, 0};
constexpr Color kAqua{0, 255, 255};
constexpr Color kBrown{165, 42, 42};
constexpr Color kSilver{192, 192, 192};
constexpr Color kHeaderColor{129, 161, 193};
constexpr Color kIcGroupFill{255, 200, 200};
constexpr Color kSuperConvFill{207, 232, 223};

// By InterconnectType: None, SharedData, SharedWeight, WideInput, WideKernel.
constexpr std::array<Color, 5> kIcTypeColors = {
    {{0, 0, 0}, {0, 255, 255}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}}};

// Indexed by the batch modulo 33, so batches 1 and 34 share a colour. DrawInstructions spells out
// the 33, which has to change with the size here.
constexpr std::array<Color, 33> kBatchPalette = {{
    {255, 0, 0},     {97, 0, 0},      {176, 79, 79},   {255, 230, 230}, {97, 87, 87},
    {255, 204, 0},   {176, 157, 79},  {97, 86, 44},    {255, 250, 230}, {70, 176, 0},
    {39, 97, 0},     {0, 255, 102},   {79, 176, 118},  {44, 97, 65},    {158, 176, 165},
    {0, 204, 255},   {79, 157, 176},  {44, 86, 97},    {230, 250, 255}, {0, 0, 255},
    {0, 0, 176},     {0, 0, 97},      {115, 115, 255}, {44, 44, 97},    {230, 230, 255},
    {204, 0, 255},   {141, 0, 176},   {78, 0, 97},     {227, 115, 255}, {172, 158, 176},
    {255, 0, 102},   {97, 0, 39},     {255, 115, 171},
}};

constexpr Stroke kThin{1, kBlack};

const char* ColumnLabel(Module kind) {
  switch (kind) {
    case Module::LOAD_TILE: return "LD";
    case Module::CONVOLUTION: return "C";
    case Module::DW_CONVOLUTION: return "D";
    case Module::ACT: return "A";
    case Module::STORE_TILE: return "SD";
    case Module::LOAD_WEIGHT: return "LW";
    case Module::MERGE_SUB_TILES: break;
  }
  return "";  // no column is laid out for another kind
}

// Later casts of cycles to int rest on this test: at the limit, end is 2147483646 and the trace
// length 2147483647, the largest int.
void RequireDrawable(const Span& span, const std::string& what) {
  if (span.start < 0 || span.end > kLastCycle) {
    std::ostringstream text;
    text << "span " << span << " of " << what << " is outside [0, " << kLastCycle << "]";
    throw std::invalid_argument(text.str());
  }
}

// A JSON string that cannot end the script element it stands in.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<' || static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The largest end over the spans, 0 without any. The smallest id names a
// refused span, whatever the hash order.
int64_t LastEnd(const ScheduleDumper::Spans& spans) {
  std::optional<InstrId> refused;
  int64_t last_end = 0;
  for (const auto& [id, span] : spans) {
    if (span.start < 0 || span.end > kLastCycle) {
      if (!refused || id < *refused) refused = id;
    } else {
      last_end = std::max(last_end, span.end);
    }
  }
  if (refused) RequireDrawable(spans.at(*refused), "instruction " + schedule::to_string(*refused));
  return last_end;
}

void CheckLiveRanges(const ScheduleDumper::LiveRanges& live_ranges) {
  for (const auto& [buf, span] : live_ranges) {
    std::ostringstream what;
    what << "buffer " << buf;
    RequireDrawable(span, what.str());
  }
}

// -1 marks an instruction the map has no entry for. banks must not be null.
std::string BankText(const ScheduleDumper::Banks* banks, InstrId id) {
  const auto found = banks->find(id);
  return std::to_string(found == banks->end() ? -1 : found->second);
}

}  // namespace

// Pads the number to four digits and leaves longer ones whole: subgraph 1, number 42 gives 1.0042.
// The same text serves as element id, as class and as key of the bank table, so a new format
// reaches all of them.
std::string to_string(InstrId id) {
  std::string number = std::to_string(id.Number());
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return std::to_string(id.Subgraph()) + "." + number;
}

// The drawing: layout units and cycles in, pixels out.
class ScheduleDumper::SVG_dumper {
 public:
  double scale_x = 1.0;
  double scale_y = 1.0;

  double Px(double x) const { return x * scale_x; }
  // Cycle 0 starts right under the header. With a last end of 1525, scale_y is 15260 / 1526 = 10,
  // so cycle 5 lies at 150.
  double Py(double cycle) const { return cycle * scale_y + kHeaderHeight; }

  void PixelBox(double x1, double y1, double x2, double y2, const std::string& id,
                const std::vector<std::string>& classes, std::optional<Color> fill, Stroke stroke) {
    document_.Polygon({{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}, id, classes, fill, stroke);
  }
  void Box(double x1, double c1, double x2, double c2, const std::string& id,
           const std::vector<std::string>& classes, std::optional<Color> fill, Stroke stroke) {
    PixelBox(Px(x1), Py(c1), Px(x2), Py(c2), id, classes, fill, stroke);
  }
  void Line(double x1, double c1, double x2, double c2, const std::vector<std::string>& classes,
            Stroke stroke) {
    document_.Line({Px(x1), Py(c1)}, {Px(x2), Py(c2)}, classes, stroke);
  }
  void PixelText(double x, double y, const std::string& text) {
    // The smaller scale decides the size, so text shrinks with many columns and with long
    // schedules. Fifteen columns give scale_x 1920 / 61440 = 0.03125 and so a size of at most 16.
    document_.Text({x, y}, text, "Verdana", std::min(scale_x, scale_y) * 512, kBlack);
  }

  // The layer's svg element with its place on the page, and an empty
  // drawing for the next layer.
  void Clear() { document_.Clear(); }

  std::string Layer(int number, bool events, bool hidden) {
    std::string style = "position:absolute; top:0; left:0; width:80%";
    // The layers lie exactly on top of each other; one that ignores pointer events lets them
    // through to the instructions in layer 2.
    if (!events) style += "; pointer-events: none";
    if (hidden) style += "; display: none";
    std::string text = document_.Svg();
    // Position 5 is just past the element name and its space, so the document text has to start
    // with the svg element itself. Turning the aspect ratio off lets the page stretch the height
    // on its own.
    text.insert(5, "id=\"svg" + std::to_string(number) + "\" style=\"" + style +
                       "\" preserveAspectRatio=\"none\" ");
    document_.Clear();
    return text;
  }

 private:
  io::svg::Document document_{kCanvasWidth, kCanvasHeight};
};

// Stores addresses of the inputs, not copies. tracer_ is built from name_ because the parameter
// has been moved from by then, so name_ has to be initialised first.
ScheduleDumper::ScheduleDumper(std::string name, const vyn::Arch& arch, const Code& code,
                               const Dependencies& successors, const Dependencies& predecessors,
                               const SuperConvs& super_convs, const IcGroups& ic_groups,
                               const Spans& spans, const Units& units)
    : name_(std::move(name)),
      svg_(std::make_unique<SVG_dumper>()),
      arch_(&arch),
      code_(&code),
      successors_(&successors),
      predecessors_(&predecessors),
      super_convs_(&super_convs),
      ic_groups_(&ic_groups),
      spans_(&spans),
      units_(&units),
      tracer_(io::SafeFileName(std::filesystem::path(name_).filename().string()) + ".schedule") {
  const int64_t last_end = LastEnd(spans);

  acc_shift_ = vyn::AccRegionShift(arch);
  int64_t x = kColumnWidth;
  auto column = [&](Module kind, int index) {
    unit_x_[{kind, index}] = x;
    x += kColumnWidth;
  };
  memory_x_[Memory::DATA_M] = 0;
  for (int i = 0; i < CountOf(arch, Module::LOAD_TILE); ++i) column(Module::LOAD_TILE, i);
  // Puts the convolution and depthwise columns of an act unit directly to its left. ConvBelongsTo
  // is asked about each unit, so i stays the unit's number across the whole accelerator.
  for (int a = 0; a < CountOf(arch, Module::ACT); ++a) {
    const Unit act{Module::ACT, a};
    for (Module kind : {Module::CONVOLUTION, Module::DW_CONVOLUTION}) {
      for (int i = 0; i < CountOf(arch, kind); ++i) {
        if (ConvBelongsTo(arch, {kind, i}, act)) column(kind, i);
      }
    }
    // The accumulator region of act unit a shares that unit's column, so x is recorded before
    // column moves it on. The key is the first offset of the region, which DrawLiveRanges rebuilds
    // from a buffer's offset.
    acc_x_[int64_t{a} << acc_shift_] = x;
    column(Module::ACT, a);
  }
  for (int i = 0; i < CountOf(arch, Module::STORE_TILE); ++i) column(Module::STORE_TILE, i);
  for (int i = 0; i < CountOf(arch, Module::LOAD_WEIGHT); ++i) column(Module::LOAD_WEIGHT, i);
  // The weight memory takes the last column; x does not advance past it, hence the extra column
  // width in scale_x.
  memory_x_[Memory::WEIGHT_M] = x;
  svg_->scale_x = kCanvasWidth / static_cast<double>(x + kColumnWidth);
  // The + 1 keeps the divisor above 0 for a schedule without spans.
  svg_->scale_y = (kCanvasHeight - kHeaderHeight) / static_cast<double>(last_end + 1);
}

// Defined here because std::unique_ptr needs the complete SVG_dumper to destroy it.
ScheduleDumper::~ScheduleDumper() = default;
ScheduleDumper::ScheduleDumper(ScheduleDumper&&) noexcept = default;

double ScheduleDumper::scale_x() const { return svg_->scale_x; }
double ScheduleDumper::scale_y() const { return svg_->scale_y; }

// Keeps addresses, so the maps have to live until the last Dump. Dump tests only
// read_weight_banks_, which is enough because all six are set at once.
void ScheduleDumper::WithBufferMapping(const Banks& read_weight_banks,
                                       const Banks& write_weight_banks,
                                       const Banks& read_data_banks, const Banks& write_data_banks,
                                       const Banks& read_acc_banks, const Banks& update_acc_banks) {
  read_weight_banks_ = &read_weight_banks;
  write_weight_banks_ = &write_weight_banks;
  read_data_banks_ = &read_data_banks;
  write_data_banks_ = &write_data_banks;
  read_acc_banks_ = &read_acc_banks;
  update_acc_banks_ = &update_acc_banks;
}

void ScheduleDumper::WithAllocation(const LiveRanges& live_ranges, const Allocation& allocation,
                                    const Violations& solution_violations,
                                    const Accesses& producers, const Accesses& consumers) {
  // Comes before the assignments, so a refused live range leaves the previous state as it was.
  // Dump takes a set live_ranges_ as the sign that the other four are set too.
  CheckLiveRanges(live_ranges);
  live_ranges_ = &live_ranges;
  allocation_ = &allocation;
  solution_violations_ = &solution_violations;
  producers_ = &producers;
  consumers_ = &consumers;
}

void ScheduleDumper::WithLibraryAddresses(PageLibraryAddresses addresses) {
  library_addresses_ = std::move(addresses);
}

int64_t ScheduleDumper::ColumnOf(InstrId id) const { return unit_x_.at(units_->at(id)); }

void ScheduleDumper::DrawGrid() {
  svg_->PixelBox(0, 0, kCanvasWidth, kCanvasHeight, "", {}, std::nullopt, kThin);
  // Sorted by left edge, which differs for every unit, so the page lists the columns from left to
  // right whatever the map's order. The two memory columns are not in unit_x_ and get no header.
  std::vector<std::pair<int64_t, Unit>> columns;
  for (const auto& [unit, x] : unit_x_) columns.emplace_back(x, unit);
  std::sort(columns.begin(), columns.end());
  for (const auto& [x, unit] : columns) {
    const double left = svg_->Px(static_cast<double>(x));
    const double right = svg_->Px(static_cast<double>(x + kColumnWidth));
    svg_->PixelBox(left, 0, right, kHeaderHeight, "", {}, kHeaderColor, kThin);
    svg_->PixelText(svg_->Px(static_cast<double>(x + kColumnWidth / 2)), kHeaderHeight / 2,
                    ColumnLabel(unit.type) + std::to_string(unit.id));
    svg_->PixelBox(left, kHeaderHeight, right, kCanvasHeight, "", {}, std::nullopt, kThin);
  }
}

void ScheduleDumper::DrawInterconnectGroups() {
  for (const auto& [type, members] : *ic_groups_) {
    if (members == nullptr || members->empty()) {
      throw std::out_of_range("interconnect group without convolutions");
    }
    if (type < 0 || type >= static_cast<int>(kIcTypeColors.size())) {
      throw std::out_of_range("interconnect type " + std::to_string(type) + " has no colour");
    }
    // The box runs from the leftmost to the rightmost member and covers the columns between:
    // members at 8192 and 16384 give 8192 to 20480.
    int64_t left = std::numeric_limits<int64_t>::max();
    int64_t right = std::numeric_limits<int64_t>::min();
    for (InstrId conv : *members) {
      left = std::min(left, ColumnOf(conv));
      right = std::max(right, ColumnOf(conv) + kColumnWidth);
    }
    // The height comes from the first member alone, so the box fits only members that run over the
    // same cycles.
    const Span& first = spans_->at(members->front());
    svg_->Box(static_cast<double>(left), static_cast<double>(first.start),
              static_cast<double>(right), static_cast<double>(first.end), "", {}, kIcGroupFill,
              Stroke{2, kIcTypeColors[static_cast<size_t>(type)]});
  }
}

void ScheduleDumper::DrawSuperConvs() {
  for (const auto& [convs, heavy] : *super_convs_) {
    if (convs.empty()) throw std::out_of_range("super convolution without convolutions");
    int64_t left = std::numeric_limits<int64_t>::max();
    int64_t right = std::numeric_limits<int64_t>::min();
    int64_t start = std::numeric_limits<int64_t>::max();
    int64_t end = std::numeric_limits<int64_t>::min();
    for (InstrId conv : convs) {
      left = std::min(left, ColumnOf(conv));
      right = std::max(right, ColumnOf(conv) + kColumnWidth);
      // Unlike in an interconnect group, the members may run at different times, so the box covers
      // the union of their spans.
      start = std::min(start, spans_->at(conv).start);
      end = std::max(end, spans_->at(conv).end);
    }
    svg_->Box(static_cast<double>(left), static_cast<double>(start), static_cast<double>(right),
              static_cast<double>(end), "", {},
              heavy ? std::nullopt : std::optional<Color>(kSuperConvFill),
              heavy ? Stroke{3, kGreen} : Stroke{2, kLime});
  }
}

void ScheduleDumper::DrawInstructions() {
  for (auto it = code_->begin(); it != code_->end(); ++it) {
    const InstrId id = *it;
    const auto& instruction = (*code_)(id);
    // Merges have no column to stand in, so DrawLabels and BankTable pass over them as well.
    if (IsMerge(instruction)) continue;
    const Unit& unit = units_->at(id);
    const Span& span = spans_->at(id);
    const double x = static_cast<double>(unit_x_.at(unit));
    const std::string name = schedule::to_string(id);
    // Carries the names of the instruction and its direct neighbours, so choosing the elements of
    // one class finds an instruction together with its successors, predecessors and links. The
    // class instr gives the opacity set in PageHead.
    std::vector<std::string> classes{name};
    for (InstrId other : successors_->at(id)) classes.push_back(schedule::to_string(other));
    for (InstrId other : predecessors_->at(id)) classes.push_back(schedule::to_string(other));
    classes.push_back("instr");
    const double start = static_cast<double>(span.start);
    const double end = static_cast<double>(span.end);
    auto whole = [&](Color fill) {
      svg_->Box(x, start, x + kColumnWidth, end, name, classes, fill, kThin);
    };
    if (const auto* conv = std::get_if<instructions::Convolution>(&instruction)) {
      svg_->Box(x, start, x + kColumnWidth / 2, end, name, classes, kOrange, kThin);
      svg_->Box(x + kColumnWidth / 2, start, x + kColumnWidth, end, name, classes,
                kBatchPalette.at(static_cast<size_t>(conv->batch % 33)), kThin);
    } else if (std::holds_alternative<instructions::LoadWeight>(instruction)) {
      whole(kBlue);
    } else if (instructions::ModuleType(instruction) == Module::ACT) {
      const bool regular = std::holds_alternative<instructions::ActRegular>(instruction) ||
                           std::holds_alternative<instructions::ActResidual>(instruction);
      whole(regular ? kAqua : kBrown);
    } else {
      whole(kSilver);
    }
    // Dump has checked these spans with LastEnd, so the casts to int lose nothing. These records
    // are the only ones the tracer gets, and Dump refuses to write when there are none.
    tracer_.RecordStart(unit.type, unit, id, static_cast<int>(span.start), 0);
    tracer_.RecordEnd(unit.type, unit, id, static_cast<int>(span.end));
  }
}

void ScheduleDumper::DrawLinks() {
  // In id order: the hash map's order must not reach the page.
  std::vector<InstrId> from;
  for (const auto& entry : *successors_) from.push_back(entry.first);
  std::sort(from.begin(), from.end());
  for (InstrId a : from) {
    const auto& kind = (*code_)(a);
    const Color color = std::holds_alternative<instructions::LoadWeight>(kind) ? kBlue
                        : std::holds_alternative<instructions::Convolution>(kind) ||
                                std::holds_alternative<instructions::DWConvolution>(kind)
                            ? kOrange
                            : kRed;
    const int64_t xa = ColumnOf(a);
    const double a_end = static_cast<double>(spans_->at(a).end);
    for (InstrId b : successors_->at(a)) {
      const int64_t xb = ColumnOf(b);
      const double b_start = static_cast<double>(spans_->at(b).start);
      // A line joins the facing sides: with columns at 4096 and 12288 it runs from a's right edge,
      // 8192, to 12288. Leftwards or within one column it goes from a's left edge to b's right
      // edge.
      const bool rightwards = xa < xb;
      svg_->Line(static_cast<double>(rightwards ? xa + kColumnWidth : xa), a_end,
                 static_cast<double>(rightwards ? xb : xb + kColumnWidth), b_start,
                 {schedule::to_string(a), schedule::to_string(b), "link"}, Stroke{1, color});
    }
  }
}

void ScheduleDumper::DrawLiveRanges() {
  const Stroke outline{1, kOrange};
  for (const auto& [buf, span] : *live_ranges_) {
    const double start = static_cast<double>(span.start);
    const double end = static_cast<double>(span.end);
    if (buffer::BufType(buf) == Memory::ACC_M) {
      // An accumulator buffer without a place throws std::out_of_range, while one of another
      // memory is drawn as a marker below.
      const PhysicalBuffer& place = allocation_->at(buf);
      // Rounds the offset down to the start of its region, the key used in acc_x_. With a shift of
      // 10, offset 1030 gives base 1024, act unit 1, and lies 4 * 6 = 24 units into the column.
      const int64_t base = (int64_t{place.offset} >> acc_shift_) << acc_shift_;
      const double x = static_cast<double>(acc_x_.at(base) + 4 * (place.offset - base));
      svg_->Box(x, start, x + 4.0 * place.size, end, "", {}, kYellow, outline);
      continue;
    }
    const auto placed = allocation_->find(buf);
    if (placed == allocation_->end()) {
      // A buffer without a place has no column, so it shows as a bar 30 cycles high that crosses
      // all of them and runs past the right edge.
      svg_->PixelBox(0, svg_->Py(start), 2 * kCanvasWidth, svg_->Py(start + 30), "", {}, kBlack,
                     Stroke{1, kRed});
      continue;
    }
    const PhysicalBuffer& place = placed->second;
    const std::vector<InstrId>& writers = producers_->at(buf);
    Color fill = solution_violations_->contains(buf) ? kRed : kYellow;
    if (writers.size() == 1 &&
        std::holds_alternative<instructions::LoadTile>((*code_)(writers.front()))) {
      fill = kGreen;
    }
    const double x = static_cast<double>(memory_x_.at(place.memory) + place.offset);
    svg_->Box(x, start, x + place.size, end, "", {}, fill, outline);
  }
}

void ScheduleDumper::DrawLabels() {
  for (auto it = code_->begin(); it != code_->end(); ++it) {
    const InstrId id = *it;
    if (IsMerge((*code_)(id))) continue;
    const Span& span = spans_->at(id);
    const int64_t x = ColumnOf(id) + kColumnWidth / 2;
    // The middle of the span, but at most 120 cycles below its start, so a long instruction's
    // label stays near its top: 100 to 200 is labelled at 150, 1000 to 5000 at 1120.
    const int64_t at = span.start + std::min<int64_t>((span.end - span.start) / 2, 120);
    svg_->PixelText(svg_->Px(static_cast<double>(x)), svg_->Py(static_cast<double>(at)),
                    std::to_string(span.start) + "/" + schedule::to_string(id));
  }
}

std::string ScheduleDumper::PageHead() const {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>Schedule dump</title>\n";
  // Given addresses are loaded by the browser and escaped because they stand inside attributes;
  // without them the libraries are written into the page itself. jQuery comes before jQuery UI,
  // which builds on it.
  if (library_addresses_) {
    head += "<link rel=\"stylesheet\" href=\"" + io::HtmlText(library_addresses_->jquery_ui_style) +
            "\">\n<script src=\"" + io::HtmlText(library_addresses_->jquery) +
            "\"></script>\n<script src=\"" + io::HtmlText(library_addresses_->jquery_ui) +
            "\"></script>\n";
  } else {
    const PageLibraries& libraries = EmbeddedPageLibraries();
    head += "<style>\n" + std::string(libraries.jquery_ui_style) + "\n</style>\n<script>\n" +
            std::string(libraries.jquery) + "\n</script>\n<script>\n" +
            std::string(libraries.jquery_ui) + "\n</script>\n";
  }
  // Links are in the page from the start but fully transparent, and instructions let the groups
  // behind them show through.
  return head +
         "<style>.no-close .ui-dialog-titlebar-close { display: none; } .ui-widget input { "
         "outline:none; } .instr { opacity: 0.4; } .link { opacity: 0.0; }</style>\n"
         "<style>.ui-button, .ui-button-text .ui-button { font-size: 12px !important; }</style>\n"
         "</head>\n";
}

std::string ScheduleDumper::BankDialog() const {
  struct Fieldset {
    const char* legend;
    const char* prefix;
    int64_t banks;
    const char* side;
    int width;
  };
  const int64_t acc_banks = int64_t{arch_->act_unit_count} * vyn::AccBanksPerAct(*arch_);
  const Fieldset fieldsets[] = {
      {"Weight (r)", "rw", arch_->weight_mem_banks, "left", 25},
      {"Weight (w)", "ww", arch_->weight_mem_banks, "left", 25},
      {"Data (r)", "rd", arch_->data_mem_banks, "left", 25},
      {"Data (w)", "wd", arch_->data_mem_banks, "right", 25},
      {"Acc (r)", "ra", acc_banks, "left", 50},
      {"Acc (u)", "ua", acc_banks, "right", 50},
  };
  std::string text =
      "<div id=\"banks_dlg\" title=\"Memory banks\" style=\"font-size: 12px; display: none;\">\n";
  for (const Fieldset& f : fieldsets) {
    text += std::string("<div style=\"float:") + f.side + "; width:" + std::to_string(f.width) +
            "%;\">\n<fieldset>\n<legend>" + f.legend + "</legend>\n";
    for (int64_t i = 0; i < f.banks; ++i) {
      // The prefixes match the field names in BankTable: bank 3 of the weights read is rw3, with
      // the label 03. Renaming one side alone breaks the match.
      const std::string id = f.prefix + std::to_string(i);
      char label[24];
      std::snprintf(label, sizeof label, "%02lld", static_cast<long long>(i));
      text += "<input type=\"checkbox\" class=\"membank\" id=\"" + id + "\" /><label for=\"" + id +
              "\">" + label + "</label><br />\n";
    }
    text += "</fieldset>\n</div>\n";
  }
  return text +
         "&nbsp;<div align=\"left\">Memory banks per instruction<textarea id=\"mbdetails\" "
         "rows=\"8\" cols=\"32\" style=\"resize: none;\" readonly></textarea></div>\n"
         "<div>Vertical stretch<div id=\"zoom_slider\"></div></div></div>\n";
}

std::string ScheduleDumper::BankTable() const {
  // One entry per instruction, such as 0.0007 with rw:-1 and rd:3, under the name its elements
  // carry as a class. JavaScript allows the trailing comma in the array.
  std::string text = "\nlet instrBanks = new Map([\n";
  for (auto it = code_->begin(); it != code_->end(); ++it) {
    const InstrId id = *it;
    if (IsMerge((*code_)(id))) continue;
    text += "[" + JsonString(schedule::to_string(id)) + ",{rw:" + BankText(read_weight_banks_, id) +
            ",ww:" + BankText(write_weight_banks_, id) + ",rd:" + BankText(read_data_banks_, id) +
            ",wd:" + BankText(write_data_banks_, id) + ",ra:" + BankText(read_acc_banks_, id) +
            ",ua:" + BankText(update_acc_banks_, id) + "}],\n";
  }
  return text + "]);\n";
}

bool ScheduleDumper::Dump(trace::TraceClock::time_point now) {
  // The referenced maps may have changed since they were given.
  const int64_t length = spans_->empty() ? 0 : LastEnd(*spans_) + 1;
  if (live_ranges_ != nullptr) CheckLiveRanges(*live_ranges_);
  // A dump that stopped part-way leaves neither records nor shapes behind.
  tracer_.Reset();
  svg_->Clear();
  std::string page = PageHead() + "<body>\n";
  // Later shapes cover earlier ones, so the grid and the group fills go first; each Layer call
  // takes what has been drawn since the one before.
  DrawGrid();
  DrawInterconnectGroups();
  DrawSuperConvs();
  page += svg_->Layer(1, false, false);
  DrawInstructions();
  page += svg_->Layer(2, true, false);
  DrawLinks();
  if (live_ranges_ != nullptr) DrawLiveRanges();
  page += svg_->Layer(3, false, false);
  DrawLabels();
  page += svg_->Layer(4, false, true);
  page += BankDialog() + "<script type=\"text/javascript\">\n";
  // Placed before the script so that instrBanks is declared when the script runs; without bank
  // maps no table is written.
  if (read_weight_banks_ != nullptr) page += BankTable();
  page += std::string(svg_dump_script) + "</script>\n</body>\n</html>";
  // A tracer without units cannot be written: refuse before the page is.
  if (tracer_.traces.empty()) throw std::out_of_range("map::at");

  const std::filesystem::path path(name_);
  const std::filesystem::path dir = path.parent_path();
  // Only the last part of the name goes through SafeFileName; the directory is used as given. The
  // trace name was built from the same text, so page and trace share their base.
  const std::string base = io::SafeFileName(path.filename().string());
  const std::string page_path = (dir / (base + ".html")).string();
  if (!io::WriteFileReplacing(page_path, page)) {
    LOG(WARNING) << "Couldn't open " << page_path << " for writing";
    return false;
  }
  return tracer_.Dump(dir, static_cast<int>(length), now);
}

}  // namespace ruvo::compile::schedule
