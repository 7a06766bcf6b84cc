// The schedule page in a real browser: Debian's Chromium, headless and
// offline, opens a copy of the page with a checker script appended, which
// writes what it found into the DOM that Chromium dumps. Without Chromium
// the test fails: it names the package to install.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/temp_dir.h"
#include "support/trace_files.h"
#include "virtual/scheduling/real_schedule_page.h"
#include "virtual/scheduling/schedule_page_fixture.h"

extern char** environ;

namespace ruvo::compile::schedule {
namespace {

using ruvo::testing::FileText;
using ruvo::testing::TempDir;

// Runs after the page's own ready handler; every check is one line. The
// checks of every page come first, those of one page follow.
constexpr const char* kCheckerHead = R"html(
<script>
$(window).on("load", function () {
  setTimeout(function () {
    var lines = [];
    function check(name, ok) { lines.push(name + "=" + (ok ? "ok" : "FAILED")); }
    function lit(e) { return e.style.opacity === "1"; }
    function click(box) {
      var r = box.getBoundingClientRect();
      ["mousedown", "mouseup", "click"].forEach(function (type) {
        box.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, view: window,
          button: 0, buttons: type === "mousedown" ? 1 : 0, clientX: r.left + 1,
          clientY: r.top + 1}));
      });
    }
    var dialog = $("#banks_dlg").closest(".ui-dialog");
    check("dialog", dialog.length === 1 && dialog.is(":visible") &&
          dialog.find(".ui-dialog-title").text() === "Memory banks");
    check("slider", $("#zoom_slider").hasClass("ui-slider") &&
          $("#zoom_slider .ui-slider-handle").length === 1);
    check("buttons", dialog.find(".ui-dialog-buttonpane button").map(function () {
      return $(this).text(); }).get().join("|") === "Toggle instr ids|Toggle tooltips");
    check("labels_hidden", getComputedStyle(document.getElementById("svg4")).display === "none");
    var headers = Array.from(document.querySelectorAll("#svg1 polygon")).filter(function (e) {
      return e.getAttribute("fill") === "rgb(129,161,193)"; });
    check("headers", headers.length === 9 && headers.every(function (e) {
      var r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; }));
)html";

// The hand-built page: whole-token highlighting and a rubber band.
constexpr const char* kHandChecks = R"html(
    click(document.getElementById("1.1234"));
    var token = Array.from(document.getElementsByClassName("1.1234"));
    var others = Array.from(document.querySelectorAll(".instr")).filter(function (e) {
      return !e.classList.contains("1.1234"); });
    check("selection", token.length === 8 && token.every(lit) && !others.some(lit) &&
          others.length > 0 && document.getElementsByClassName("1.12345").length > 0 &&
          document.getElementsByClassName("11.1234").length > 0);
    check("banks", $("#mbdetails").val() === "1.1234 rw:0 rd:1 ua:3" &&
          $("#rw0").prop("checked") && $("#rd1").prop("checked") && $("#ua3").prop("checked") &&
          $(".membank:checked").length === 3);

    // A rubber band inside 1.0017's box, away from its corners, selects it
    // alone in place of 1.1234.
    var load = document.getElementById("1.0017").getBoundingClientRect();
    function band(type, target, x, y) {
      target.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, view: window,
        button: 0, buttons: type === "mouseup" ? 0 : 1, clientX: x, clientY: y}));
    }
    band("mousedown", document.getElementById("svg2"), load.left + load.width / 3,
         load.top + load.height / 3);
    band("mousemove", document, load.right - 2, load.bottom - 2);
    band("mouseup", document, load.right - 2, load.bottom - 2);
    check("rubber_band", $("#mbdetails").val() === "1.0017 rd:0 wd:1 ua:2" &&
          $("#svg2 .ui-selected").map(function () { return this.id; }).get().join() === "1.0017");
)html";

constexpr const char* kCheckerTail = R"html(
    var fetched = performance.getEntriesByType("resource").filter(function (e) {
      return /^https?:/.test(e.name); });
    check("offline", fetched.length === 0 &&
          document.querySelectorAll("script[src], link[href]").length === 0);
    var pre = document.createElement("pre");
    pre.id = "checks";
    pre.textContent = "\n" + lines.join("\n") + "\n";
    document.body.appendChild(pre);
  }, 100);
});
</script>
)html";

// Runs Chromium with the arguments, its output into out; the exit status,
// or -1 when it cannot be started.
int RunChromium(const std::vector<std::string>& arguments, const std::filesystem::path& out,
                const std::filesystem::path& log) {
  std::vector<std::string> words = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                    "--disable-dev-shm-usage", "--no-first-run",
                                    "--host-resolver-rules=MAP * ~NOTFOUND"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "chromium", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  // Virtual time bounds the page; this only keeps a hung browser from
  // holding the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Opens the page stem + ".html" with the checks appended, keeping the DOM
// and a screenshot beside it, and expects every named check to pass.
void ExpectChecksPass(ScheduleDumper dumper, const std::filesystem::path& out,
                      const std::string& stem, const std::string& page_checks,
                      const std::vector<std::string>& names) {
  ASSERT_TRUE(dumper.Dump());
  const std::filesystem::path checked = out / (stem + "_checked.html");
  {
    std::ofstream page(checked, std::ios::binary);
    page << FileText(out / (stem + ".html")) << kCheckerHead << page_checks << kCheckerTail;
  }
  // One run gives both the checked DOM and, for people, a screenshot of the
  // window after the checker's selection.
  const TempDir profile;
  const std::filesystem::path png = out / (stem + ".png");
  const std::filesystem::path dom_file = out / (stem + "_dom.html");
  const std::filesystem::path log = out / (stem + "_chromium.log");
  const std::vector<std::string> arguments = {
      "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=30000",
      "--window-size=1280,800", "--screenshot=" + png.string(), "--dump-dom",
      "file://" + checked.string()};
  std::filesystem::remove(png);
  const int status = RunChromium(arguments, dom_file, log);
  ASSERT_NE(status, -1) << "chromium cannot be started: install Debian's chromium (./dev.sh "
                           "installs it)";
  ASSERT_EQ(status, 0) << FileText(log);
  const std::string dom = FileText(dom_file);
  const size_t checks = dom.find("<pre id=\"checks\">");
  ASSERT_NE(checks, std::string::npos) << "the checker did not run\n" << FileText(log);
  const std::string found = dom.substr(checks, dom.find("</pre>", checks) - checks);
  std::vector<std::string> all = {"dialog", "slider", "buttons", "labels_hidden", "headers",
                                  "offline"};
  all.insert(all.end(), names.begin(), names.end());
  for (const std::string& name : all) {
    EXPECT_NE(found.find("\n" + name + "=ok\n"), std::string::npos) << name << "\n" << found;
  }
  EXPECT_TRUE(std::filesystem::exists(png));
}

// Kept in the test's directory for people to look at.
std::filesystem::path PageDirectory() {
  const std::filesystem::path out = std::filesystem::absolute("schedule_page");
  std::filesystem::create_directories(out);
  return out;
}

TEST(SchedulePageBrowser, OpensOfflineWithGridSelectionAndDialog) {
  const std::filesystem::path out = PageDirectory();
  const testing::SchedulePageFixture fixture;
  ExpectChecksPass(fixture.Make((out / "schedule").string()), out, "schedule", kHandChecks,
                   {"selection", "banks", "rubber_band"});
}

// The page of a real run: every drawn instruction has its box, every
// dependency its line, every buffer its live range; selecting the first
// convolution lights its own boxes and links only and shows the banks it
// was given.
TEST(SchedulePageBrowser, ThePageOfARealScheduleOpensWithEverythingDrawn) {
  const std::filesystem::path out = PageDirectory();
  const testing::RealSchedulePage run;
  int drawn = 0, links = 0;
  std::string conv;
  instructions::InstrId conv_id;
  for (const instructions::InstrId id : run.result.code) {
    const auto& instr = run.result.code(id);
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) continue;
    ++drawn;
    links += static_cast<int>(run.successors.at(id).size());
    if (conv.empty() && std::holds_alternative<instructions::Convolution>(instr)) {
      conv = schedule::to_string(id);
      conv_id = id;
    }
  }
  ASSERT_FALSE(conv.empty());
  ASSERT_EQ(run.merges, 0);  // a merge has no column for its links
  // The line the dialog must show, and its ticked boxes.
  std::string banks = conv;
  int ticked = 0;
  const std::pair<const char*, const ScheduleDumper::Banks*> keys[] = {
      {"rw", &run.read_weight}, {"ww", &run.write_weight}, {"rd", &run.read_data},
      {"wd", &run.write_data},  {"ra", &run.read_acc},     {"ua", &run.update_acc}};
  std::string boxes;
  for (const auto& [key, map] : keys) {
    if (!map->contains(conv_id)) continue;
    const std::string bank = std::to_string(map->at(conv_id));
    banks += std::string(" ") + key + ":" + bank;
    boxes += std::string(" && $(\"#") + key + bank + "\").prop(\"checked\")";
    ++ticked;
  }
  ASSERT_GE(ticked, 3);  // weights and data read, accumulator updated
  const std::string checks = R"html(
    var drawn = new Set(Array.from(document.querySelectorAll("#svg2 polygon")).map(function (e) {
      return e.id; }));
    check("boxes", drawn.size === )html" + std::to_string(drawn) + R"html( &&
          document.querySelectorAll("#svg4 text").length === drawn.size);
    check("links", document.querySelectorAll("#svg3 line").length === )html" +
                             std::to_string(links) + R"html();
    check("live_ranges", document.querySelectorAll("#svg3 polygon").length === )html" +
                             std::to_string(run.live_ranges.size()) + R"html();
    click(document.getElementById(")html" + conv + R"html("));
    var own = Array.from(document.getElementsByClassName(")html" + conv + R"html("));
    var box = Array.from(document.querySelectorAll("#svg2 .instr")).filter(function (e) {
      return e.id === ")html" + conv + R"html("; });
    var others = Array.from(document.querySelectorAll("#svg2 .instr")).filter(function (e) {
      return !e.classList.contains(")html" + conv + R"html("); });
    check("selection", box.length === 2 && own.every(lit) && !others.some(lit) &&
          others.length > 0);
    check("banks", $("#mbdetails").val() === ")html" + banks + R"html(")html" + boxes +
                             R"html( && $(".membank:checked").length === )html" +
                             std::to_string(ticked) + R"html();
)html";
  ExpectChecksPass(run.Make((out / "real_schedule").string()), out, "real_schedule", checks,
                   {"boxes", "links", "live_ranges", "selection", "banks"});
}

}  // namespace
}  // namespace ruvo::compile::schedule
