// How closely quantized models compute their float models: the median SQNR
// and the share below 15 dB of seeded random models, grouped by the
// operators they contain; every upsampling method and coordinate mode alone;
// MobileNetV2-like stacks with hard-swish and with ReLU6.
//
//   bench_quantizer_accuracy [models, default 300]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "differential/model_generator.h"
#include "support/float_accuracy.h"
#include "support/mobile_stack.h"
#include "support/quantized_zoo.h"

namespace {

using namespace ruvo;

// Inputs the SQNR is taken over, drawn apart from the calibration images.
constexpr uint64_t kMeasureSeed = 777;
constexpr int kMeasureImages = 2;

// One table row and the SQNR values gathered for it.
struct Group {
  const char* name;
  const char* marker;  // in a layer line of the generator; none for the rest
  std::vector<double> sqnr;
};

// Plain substring search over the layer lines. The marker must not be null, which is why the
// caller starts after the first group.
bool Contains(const differential::GeneratedModel& model, const char* marker) {
  return std::any_of(model.layers.begin(), model.layers.end(),
                     [&](const std::string& line) { return line.find(marker) != std::string::npos; });
}

// Takes the values by copy because it sorts them. An empty group gets a row of dashes, which also
// keeps the median from indexing an empty vector.
void PrintRow(const char* name, std::vector<double> values) {
  if (values.empty()) {
    std::printf("| %s | - | - | 0 |\n", name);
    return;
  }
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // For an even count, the mean of the two middle values: 10, 14, 20, 30 gives (14 + 20) / 2 = 17,
  // and the share below 15 dB is 2 of 4, or 50%.
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  const auto below = std::count_if(values.begin(), values.end(), [](double v) { return v < 15; });
  std::printf("| %s | %.1f dB | %.0f%% | %zu |\n", name, median, 100.0 * static_cast<double>(below) / static_cast<double>(n), n);
}

// Seeds run from 1 to count, so a larger count extends the same set of models. A model with
// several marked operators is counted in several groups, hence the group rows can add up to more
// than the "all" row.
void RandomModels(int count) {
  std::vector<Group> groups = {{"none of the below", nullptr, {}},
                               {"an upsampling", "upsample(", {}},
                               {"a transposed convolution", "transconv(", {}},
                               {"SiLU", " silu", {}},
                               {"hard-swish", " hswish", {}}};
  std::vector<double> all;
  int refused = 0;
  for (int seed = 1; seed <= count; ++seed) {
    const differential::GeneratedModel model = differential::GenerateModel(static_cast<uint64_t>(seed));
    double sqnr = 0;
    // An exception from quantizing or from measuring counts the model as refused. It then enters
    // no group, so the "all" row covers count minus refused models.
    try {
      const ir::Module q = testing::Quantize(model.float_model, model.calibration_seed, model.calibration_images);
      sqnr = testing::Sqnr(model.float_model, q, kMeasureSeed, kMeasureImages);
    } catch (const std::exception&) {
      ++refused;
      continue;
    }
    all.push_back(sqnr);
    bool any = false;
    // Group 0 has no marker and is skipped here; it takes the models for which no other group
    // matched.
    for (size_t g = 1; g < groups.size(); ++g) {
      if (!Contains(model, groups[g].marker)) continue;
      groups[g].sqnr.push_back(sqnr);
      any = true;
    }
    if (!any) groups[0].sqnr.push_back(sqnr);
  }
  std::printf("%d seeded random models, %d refused\n\n", count, refused);
  std::printf("| models containing | median SQNR | share below 15 dB | models |\n|---|---|---|---|\n");
  for (const Group& g : groups) PrintRow(g.name, g.sqnr);
  PrintRow("all", all);
}

// Each of the six combinations gets a model of its own with a single operator, so its SQNR is not
// mixed with the error of other layers. Unlike in RandomModels, an exception is not caught here
// and ends the run.
void SingleUpsamplings() {
  std::printf("\nOne upsampling of [1,4,8,8] to 16x16, alone:\n\n| method | mode | SQNR |\n|---|---|---|\n");
  for (const char* method : {"nearest_neighbor", "bilinear"}) {
    for (const char* mode : {"asymmetric", "half_pixel", "align_corners"}) {
      testing::FloatModel m;
      const ir::Module model = m.Finish({m.Upsample(m.Input({1, 4, 8, 8}), method, mode)});
      const double sqnr = testing::Sqnr(model, testing::Quantize(model), kMeasureSeed, kMeasureImages);
      std::printf("| %s | %s | %.1f dB |\n", method, mode, sqnr);
    }
  }
}

// Both stacks have the same input side and are measured on the same seed, so the two rows differ
// only by the activation passed in.
void MobileStacks() {
  std::printf("\nMobileNetV2-like stack at 96x96:\n\n| activation | SQNR |\n|---|---|\n");
  const struct {
    const char* name;
    // Handed to MobileStack unchanged; a further activation needs only another entry in the array.
    testing::StackActivation act;
  } stacks[] = {{"hard-swish", testing::HSwishOf}, {"ReLU6", testing::Relu6Of}};
  for (const auto& s : stacks) {
    const ir::Module model = testing::MobileStack(96, s.act);
    const double sqnr = testing::Sqnr(model, testing::Quantize(model), kMeasureSeed, kMeasureImages);
    std::printf("| %s | %.1f dB |\n", s.name, sqnr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number. The loop over seeds then does not run, and the
  // random-model table consists of dashes.
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  SingleUpsamplings();
  MobileStacks();
  std::printf("\n");
  RandomModels(count);
  return 0;
}
