#pragma once
// The networks users bring, at their published sizes, and the selection of
// names from an environment variable.

#include <cstdlib>
#include <string>

#include "ir/ir.h"
#include "support/networks.h"

namespace ruvo::bench {

struct Network {
  const char* name;
  ir::Module (*build)();
};

inline const Network kNetworks[] = {
    {"resnet18_224", [] { return testing::ResNet18({224, 1}); }},
    {"mobilenetv2_relu6_96", [] { return testing::MobileNetV2({96, 1}, testing::MobileActivation::Relu6); }},
    {"mobilenetv2_hswish_96", [] { return testing::MobileNetV2({96, 1}, testing::MobileActivation::HSwish); }},
    {"mobilenetv2_relu6_224", [] { return testing::MobileNetV2({224, 1}, testing::MobileActivation::Relu6); }},
    {"mobilenetv2_hswish_224", [] { return testing::MobileNetV2({224, 1}, testing::MobileActivation::HSwish); }},
    {"unet_128", [] { return testing::UNet({128, 1}); }},
    {"detection_neck_256", [] { return testing::DetectionNeck({256, 1}); }},
};

// Whether `name` is in the comma-separated list of `variable`; all are when
// it is unset.
inline bool Selected(const char* variable, const std::string& name) {
  const char* list = std::getenv(variable);
  if (list == nullptr) return true;
  const std::string names = std::string(",") + list + ",";
  return names.find("," + name + ",") != std::string::npos;
}

}  // namespace ruvo::bench
