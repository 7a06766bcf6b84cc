/*
 * Holds the registry behind the typed options: members enter themselves by name during
 * construction, and reading or printing then walks those pointers recursively. A map's own options
 * come before its nested maps in both walks.
 */
#include "config/config_map.h"

#include <glog/logging.h>

namespace ruvo {

ConfigMap::ConfigMap(std::string name, ConfigMap* parent) : name_(std::move(name)), parent_(parent) {
  // The pointer is stored while the derived map is still under construction, so it may only be
  // used once construction has finished.
  if (parent_ != nullptr) parent_->maps_.emplace(name_, this);
}

ConfigMap& ConfigMap::operator=(const ConfigMap& other) {
  name_ = other.name_;
  return *this;
}

void ConfigMap::RegisterConfigOption(const std::string& name, ConfigOptionBase* option) {
  options_.emplace(name, option);
}

void ConfigMap::ParseYaml(const YAML::Node& node) {
  for (const auto& [name, option] : options_) option->ParseYaml(node);
  for (const auto& [name, map] : maps_) {
    // Indexing a const node adds nothing to the document; a missing section leaves the nested
    // map's values as they were.
    const YAML::Node entry = node[name];
    if (entry.IsDefined()) map->ParseYaml(entry);
  }
}

std::string ConfigMap::ToString(int indent) const {
  const std::string margin(indent, ' ');
  std::string text = margin + name_ + " {\n";
  for (const auto& [name, option] : options_) text += option->ToString(indent + 2);
  for (const auto& [name, map] : maps_) text += map->ToString(indent + 2);
  return text + margin + "}\n";
}

namespace config_detail {

std::string ScalarText(const YAML::Node& node) {
  // yaml-cpp itself would turn a null value into the text "null".
  if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
  return node.Scalar();
}

void WarnDeprecated(const std::string& name) {
  LOG(WARNING) << "Config option '" << name << "' is deprecated and will be removed in future releases";
}

}  // namespace config_detail
}  // namespace ruvo
