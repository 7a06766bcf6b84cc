/*
 * Builds the compiler's options from YAML text and copies them without sharing registries.
 */
#include "config/ccfg.h"

#include <yaml-cpp/yaml.h>

namespace ruvo::compile {

CCfg::CCfg() : ConfigMap("RUVO Compiler Config", nullptr) {}

CCfg::CCfg(const CCfg& other) : CCfg() { *this = other; }

std::optional<CCfg> CCfg::FromString(const std::string& text) {
  const YAML::Node root = YAML::Load(text);
  if (!root.IsMap()) return std::nullopt;
  CCfg cfg;
  cfg.ParseYaml(root);
  // Tests presence, not value: a text that spells out the default 2147483647 passes.
  cfg.max_tile_height.CheckMandatory();
  cfg.max_tile_width.CheckMandatory();
  if (cfg.use_small_acc_mem) {
    cfg.max_acc_tile_height.CheckMandatory();
    cfg.max_acc_tile_width.CheckMandatory();
  }
  return cfg;
}

}  // namespace ruvo::compile
