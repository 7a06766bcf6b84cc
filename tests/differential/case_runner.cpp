/*
 * Turns a seed into one differential case and reduces it to an outcome word and a detail text.
 * Case draws the model and options, lays the overrides over them, then quantizes, compiles for
 * both targets and executes both artefacts on the same inputs. Before a phase can throw, stage_ is
 * set to its name, which Run puts in front of the exception's text. The compile with a second
 * worker count comes last, once the outputs have agreed.
 */
#include "differential/case_runner.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "differential/model_generator.h"
#include "differential/option_generator.h"
#include "differential/outcome_text.h"
#include "hv_compile.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::differential {
namespace {

using testing::Bytes;

// The two inputs every case runs on, drawn apart from the calibration images.
constexpr int kRuns = 2;

CaseResult Refusal(const std::string& stage, const std::string& text) {
  const std::string message = stage + ": " + text;
  // What an accepted artefact does when run is never a refusal.
  if (stage == "execute") return {"INTERNAL", message};
  // The text tested here already carries its stage prefix, so IsInternalMessage sees the same
  // string that is reported.
  return {IsInternalMessage(message) ? "INTERNAL" : "REFUSED", message};
}

// FNV-1a of an artefact: equal cases name their artefacts by it, so that two
// runs of the harness show which artefacts a change moved.
std::string Digest(const Bytes& bytes) {
  uint64_t hash = 14695981039346656037ull;
  // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
  // 2^64. Empty bytes give the starting value, cbf29ce484222325.
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string Equal(const Bytes& hw, const Bytes& sim) { return "artefacts " + Digest(hw) + " " + Digest(sim); }

// The first differing element of two outputs of equal size, described.
std::string Difference(int run, size_t output, const std::vector<float>& sim, const std::vector<float>& hw) {
  // A first equal to sim.size() means that no difference has been found yet.
  size_t first = sim.size(), count = 0;
  for (size_t i = 0; i < sim.size(); ++i) {
    // Bits are compared, not values: 0.0 and -0.0 differ, while two NaNs of the same bits agree.
    if (std::memcmp(&sim[i], &hw[i], sizeof(float)) == 0) continue;
    if (first == sim.size()) first = i;
    ++count;
  }
  std::ostringstream text;
  // DifferClass reads this text back: it searches for "output N " and for "(unwritten)", so a
  // change of wording must be made there too. The stream prints six significant digits, so two
  // differing values can look alike.
  text << "input " << run << " output " << output << " element " << first << " (" << count << " of " << sim.size()
       << " differ): Simulator " << sim[first] << (sim[first] == -1234.5f ? " (unwritten)" : "") << " InterpreterHw "
       << hw[first];
  return text.str();
}

// When one artefact is a prefix of the other, the reported byte is the shorter length: 100 and 120
// bytes with an equal start differ from byte 100.
std::string ArtefactDifference(unsigned a, unsigned b, const Bytes& one, const Bytes& other) {
  size_t first = 0;
  while (first < one.size() && first < other.size() && one[first] == other[first]) ++first;
  return "compiler_workers " + std::to_string(a) + " and " + std::to_string(b) + ": artefacts of " +
         std::to_string(one.size()) + " and " + std::to_string(other.size()) + " bytes differ from byte " +
         std::to_string(first);
}

// Compiles and runs; a refusal or failure is returned through the stage
// that threw it.
class Case {
 public:
  // The options are drawn for the seed's own model even when a recipe replaces that model later.
  // The recipe is only stored here; Steps parses it, so that malformed text ends as a refusal at
  // stage "recipe".
  Case(uint64_t seed, const OptionOverrides& overrides)
      : seed_(seed), model_(GenerateModel(seed)), options_(GenerateOptions(seed, model_)), recipe_(overrides.model) {
    if (!overrides.arch.empty()) options_.arch = overrides.arch;
    if (!overrides.config.empty()) options_.config = overrides.config + (overrides.config.back() == '\n' ? "" : "\n");
    // Only the first worker count can be replaced. The count for the second compile stays the
    // seed's.
    if (overrides.workers != 0) options_.workers = overrides.workers;
  }

  CaseResult Run() {
    try {
      return Steps();
    } catch (const std::exception& e) {
      return Refusal(stage_, ExceptionText(e));
    } catch (...) {
      return Refusal(stage_, "unknown exception");
    }
  }

 private:
  CaseResult Steps() {
    if (!recipe_.empty()) {
      stage_ = "recipe";
      const Recipe recipe = ParseRecipe(recipe_);
      model_.float_model = BuildModel(recipe).module;
      model_.calibration_seed = recipe.calibration_seed;
      model_.calibration_images = recipe.calibration_images;
    }
    stage_ = "quantizer";
    const ir::Module q = testing::Quantize(model_.float_model, model_.calibration_seed, model_.calibration_images);
    stage_ = "InterpreterHw";
    const Bytes hw = compile::Compile(q, options_.arch, ConfigFor(options_, "InterpreterHw", options_.workers));
    stage_ = "Simulator";
    const Bytes sim = compile::Compile(q, options_.arch, ConfigFor(options_, "Simulator", options_.workers));
    stage_ = "execute";
    // Both artefacts get inputs made from the first function of the quantized module.
    const ir::Graph& g = q.functions.begin()->second;
    for (int run = 0; run < kRuns; ++run) {
      // Each seed has its own pair of input seeds: seed 5 gives 11 and 12, seed 6 gives 13 and 14.
      const auto inputs = testing::Inputs(g, seed_ * kRuns + static_cast<uint64_t>(run) + 1);
      const testing::Run want = testing::Execute(hw, q, inputs);
      const testing::Run got = testing::Execute(sim, q, inputs);
      for (size_t k = 0; k < want.outputs.size(); ++k) {
        // The first differing output ends the case, so later outputs and the second input may
        // remain unchecked.
        if (!testing::SameBytes(got.outputs[k], want.outputs[k])) {
          return {"DIFFER", Difference(run, k, got.outputs[k], want.outputs[k])};
        }
      }
    }
    if (options_.other_workers == 0) return {"EQUAL", Equal(hw, sim)};
    stage_ = "Simulator";
    // A refusal here must not reach Run, which would call it REFUSED or INTERNAL: the same module
    // has just compiled with another worker count, so the refusal itself depends on that count.
    try {
      const Bytes again = compile::Compile(q, options_.arch, ConfigFor(options_, "Simulator", options_.other_workers));
      if (again != sim) {
        return {"NONDETERMINISTIC", ArtefactDifference(options_.workers, options_.other_workers, sim, again)};
      }
    } catch (const std::exception& e) {
      return {"NONDETERMINISTIC", "compiler_workers " + std::to_string(options_.other_workers) +
                                      " refuses what " + std::to_string(options_.workers) +
                                      " compiles: " + ExceptionText(e)};
    }
    return {"EQUAL", Equal(hw, sim)};
  }

  uint64_t seed_;
  GeneratedModel model_;
  GeneratedOptions options_;
  std::string recipe_;
  std::string stage_;
};

}  // namespace

CaseResult RunCase(uint64_t seed, const OptionOverrides& overrides) { return Case(seed, overrides).Run(); }

// Shows what the seed alone draws; overrides play no part in it.
std::string ShowCase(uint64_t seed) {
  const GeneratedModel model = GenerateModel(seed);
  const GeneratedOptions options = GenerateOptions(seed, model);
  std::string text = "seed " + std::to_string(seed) + ": " + Describe(model) + options.arch + "\n" +
                     ConfigFor(options, "Simulator", options.workers);
  if (options.other_workers != 0) {
    text += "# compiled again with compiler_workers: " + std::to_string(options.other_workers) + "\n";
  }
  return text;
}

std::string CaseSummary(uint64_t seed) {
  const GeneratedModel model = GenerateModel(seed);
  return Summary(model) + " on " + GenerateOptions(seed, model).arch.substr(6);
}

}  // namespace ruvo::differential
