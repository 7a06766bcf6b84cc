// The quantized interpreters' max pool of stored 8-bit values against
// PyTorch's quantized max pool on the same tensor, which bench/
// torch_max_pool.py runs in a child process: each repetition times one call
// here, then asks the child for one. Prints min and median per side, their
// ratios, and whether both pooled to the same values.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "interleaved_rows.h"
#include "interpreter/quantized_pooling.h"

namespace {

using namespace ruvo;

// One row of the table. Input and window are square and the padding is equal on all four sides, so
// one number each describes side, kernel, stride and pad.
struct Shape {
  const char* name;
  int32_t channels, side, kernel, stride, pad;
};

constexpr Shape kShapes[] = {
    {"3x3 s2 p1 64 at 112", 64, 112, 3, 2, 1},
    {"2x2 s2 128 at 56", 128, 56, 2, 2, 0},
    {"5x5 s1 p2 256 at 20", 256, 20, 5, 1, 2},
};

// Pooled side, with the division rounding down so that a last partial window is dropped. For side
// 112, pad 1, kernel 3, stride 2: 111 / 2 = 55, plus 1 gives 56.
int32_t OutSide(const Shape& s) { return (s.side + 2 * s.pad - s.kernel) / s.stride + 1; }

// The python peer with a pipe each way; ends it on destruction.
class Peer {
 public:
  // args[0] must be a full path, since execv does not search PATH. The constructor returns only
  // once the child has printed "ready", so its start-up stays out of the timings.
  explicit Peer(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // The child reads requests on its standard input and answers on its standard output, so the
      // script needs no knowledge of the pipes.
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the stdio flush that exit would do, which could
      // print text buffered by the parent a second time.
      _exit(127);
    }
    // The parent drops the ends the child uses. If it kept the write end of from_child, fgets
    // would never see end of file after the child died, and ReadLine would hang.
    close(to_child[0]);
    close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    if (ReadLine() != "ready") throw std::runtime_error("the torch peer did not start");
  }
  // The order matters: fclose flushes the quit line and closes the child's input, and only then
  // does waitpid block until the child has ended and reap it.
  ~Peer() {
    std::fputs("q\n", to_);
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The child measures its own call, so the pipe's round trip is not in the time. It has to answer
  // in microseconds, the unit of the interpreter's side, for the ratios to mean anything.
  double TimeOneCall() {
    std::fputs("r\n", to_);
    // A stream on a pipe is fully buffered. Without the flush the request would stay here while
    // both processes wait for each other.
    std::fflush(to_);
    return std::stod(ReadLine());
  }

 private:
  std::string ReadLine() {
    char line[256];
    // End of file means that the child has exited or closed its output, so a failed start and a
    // crash in mid-run both end up here.
    if (std::fgets(line, sizeof line, from_) == nullptr) throw std::runtime_error("the torch peer ended");
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

}  // namespace

// Arguments: those of ForEachRow.
int main(int argc, char** argv) {
  constexpr int kRepeats = 30;
  const std::string tensor_file = "/tmp/ruvo_max_pool_" + std::to_string(getpid()) + ".in";
  const std::string result_file = "/tmp/ruvo_max_pool_" + std::to_string(getpid()) + ".out";
  PrintHeading("quantized max pool: interpreter kernel (NCHW) vs torch quantized max_pool2d (channels last)",
               kRepeats, 20, "torch min");
  ForEachRow(argc, argv, kShapes, [&](const Shape& s, int32_t batch, int threads) {
    const int32_t out = OutSide(s);
    ir::MaxPool2d node;
    const int32_t in_size = batch * s.channels * s.side * s.side;
    const int32_t out_size = batch * s.channels * out * out;
    node.input = {ir::DataType::UInt8, {{batch, s.channels, s.side, s.side}, 4, in_size}, "x"};
    node.output = {ir::DataType::UInt8, {{batch, s.channels, out, out}, 4, out_size}, "y"};
    node.kernel_height = node.kernel_width = s.kernel;
    node.strides = {s.stride, s.stride};
    node.padding = {s.pad, s.pad, s.pad, s.pad};
    std::vector<uint8_t> in(static_cast<size_t>(in_size));
    uint32_t seed = 1;
    for (auto& v : in) {
      // A linear congruential generator modulo 2^32 with a fixed seed, so each run pools the same
      // tensor. The top byte is taken because the low bits of such a generator repeat after short
      // periods. The first value is 1015568748 >> 24 = 60.
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(seed >> 24);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child is started to read it.
    std::ofstream(tensor_file, std::ios::binary).write(reinterpret_cast<const char*>(in.data()),
                                                       static_cast<std::streamsize>(in.size()));
    std::vector<uint8_t> mine(static_cast<size_t>(out_size));
    const auto dim = [](int32_t v) { return std::to_string(v); };
    Peer torch({"/usr/bin/python3", std::string(RUVO_BENCH_DIR) + "/torch_max_pool.py", tensor_file,
                result_file, dim(batch), dim(s.channels), dim(s.side), dim(s.side), dim(s.kernel),
                dim(s.stride), dim(s.pad), dim(threads)});
    // Read after the Peer constructor has seen "ready", so the comparison relies on the child
    // having written its result before that line.
    std::ifstream result(result_file, std::ios::binary);
    const std::vector<uint8_t> theirs{std::istreambuf_iterator<char>(result), {}};
    const auto interp = [&] {
      const auto start = std::chrono::steady_clock::now();
      execute::interpreter::MaxPool2dQuantized(mine.data(), in.data(), node);
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 3; ++i) {  // warm-up: caches, thread teams
      interp();
      torch.TimeOneCall();
    }
    std::vector<double> a, b;
    for (int i = 0; i < kRepeats; ++i) {
      // The two sides alternate within each repetition, so that a drift in clock speed or machine
      // load falls on both.
      a.push_back(interp());
      b.push_back(torch.TimeOneCall());
    }
    const Stats sa = Summary(a), sb = Summary(b);
    // Ratios are interpreter over torch: below 1 the interpreter is faster. The vectors compare by
    // length too, so a result file that could not be read shows as differing values.
    std::printf("%-20s %5d %3d | %9.1f %9.1f | %9.1f %9.1f | %6.2f %6.2f   (%s)\n", s.name, batch, threads,
                sa.min, sa.median, sb.min, sb.median, sa.min / sb.min, sa.median / sb.median,
                mine == theirs ? "same values" : "VALUES DIFFER");
  });
  // The names depend only on the process id, so each row overwrites the files of the row before
  // and one removal at the end is enough.
  std::remove(tensor_file.c_str());
  std::remove(result_file.c_str());
  return 0;
}
