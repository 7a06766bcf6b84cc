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
#include <vector>

#include "support/temp_dir.h"
#include "trace/trace_files.h"
#include "virtual/scheduling/schedule_page_fixture.h"

extern char** environ;

namespace ruvo::compile::schedule {
namespace {

using ruvo::testing::FileText;
using ruvo::testing::TempDir;

// Runs after the page's own ready handler; every check is one line.
constexpr const char* kChecker = R"html(
<script>
$(window).on("load", function () {
  setTimeout(function () {
    var lines = [];
    function check(name, ok) { lines.push(name + "=" + (ok ? "ok" : "FAILED")); }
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

    var box = document.getElementById("1.1234");
    var r = box.getBoundingClientRect();
    ["mousedown", "mouseup", "click"].forEach(function (type) {
      box.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, view: window,
        button: 0, buttons: type === "mousedown" ? 1 : 0, clientX: r.left + 1, clientY: r.top + 1}));
    });
    function lit(e) { return e.style.opacity === "1"; }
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

TEST(SchedulePageBrowser, OpensOfflineWithGridSelectionAndDialog) {
  // Kept in the test's directory, with a screenshot, for people to look at.
  const std::filesystem::path out = std::filesystem::absolute("schedule_page");
  std::filesystem::create_directories(out);
  const testing::SchedulePageFixture fixture;
  ScheduleDumper dumper = fixture.Make((out / "schedule").string());
  ASSERT_TRUE(dumper.Dump());
  {
    std::ofstream checked(out / "schedule_checked.html", std::ios::binary);
    checked << FileText(out / "schedule.html") << kChecker;
  }
  // One run gives both the checked DOM and, for people, a screenshot of the
  // window after the checker's selection.
  const TempDir profile;
  const std::vector<std::string> arguments = {
      "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=30000",
      "--window-size=1280,800", "--screenshot=" + (out / "schedule.png").string(), "--dump-dom",
      "file://" + (out / "schedule_checked.html").string()};
  std::filesystem::remove(out / "schedule.png");
  const int status = RunChromium(arguments, out / "dom.html", out / "chromium.log");
  ASSERT_NE(status, -1) << "chromium cannot be started: install Debian's chromium (./dev.sh "
                           "installs it)";
  ASSERT_EQ(status, 0) << FileText(out / "chromium.log");
  const std::string dom = FileText(out / "dom.html");
  const size_t checks = dom.find("<pre id=\"checks\">");
  ASSERT_NE(checks, std::string::npos) << "the checker did not run\n" << FileText(out / "chromium.log");
  const std::string found = dom.substr(checks, dom.find("</pre>", checks) - checks);
  for (const char* name : {"dialog", "slider", "buttons", "labels_hidden", "headers", "selection",
                           "banks", "rubber_band", "offline"}) {
    EXPECT_NE(found.find(std::string("\n") + name + "=ok\n"), std::string::npos) << name << "\n"
                                                                                  << found;
  }
  EXPECT_TRUE(std::filesystem::exists(out / "schedule.png"));
}

}  // namespace
}  // namespace ruvo::compile::schedule
