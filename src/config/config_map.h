#pragma once
// Typed options that register with the map owning them, read themselves from
// YAML, print themselves as one line and hand out their value by conversion.
// Maps read and print their options and nested maps in byte-wise name order.

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace ruvo {

// Options and maps are data members of their owner and never destroyed
// through a base pointer, hence no virtual destructor in this tree.
class ConfigOptionBase {
 public:
  // Reads the option (or map) from a YAML map; yaml-cpp's conversion
  // exceptions and the enum readers' exceptions pass through.
  virtual void ParseYaml(const YAML::Node& node) = 0;
  virtual std::string ToString(int indent) const = 0;

 protected:
  ~ConfigOptionBase() = default;
};

class ConfigOptionContainer : public ConfigOptionBase {
 public:
  virtual void RegisterConfigOption(const std::string& name, ConfigOptionBase* option) = 0;

 protected:
  ~ConfigOptionContainer() = default;
};

// The registries point at members of the concrete map (or of its nested
// maps), so a concrete map copies itself by building its own members and
// assigning the source to them: a copy never points into its source.
class ConfigMap : public ConfigOptionContainer {
 public:
  // A nested map registers itself with its parent under its name.
  ConfigMap(std::string name, ConfigMap* parent);
  ConfigMap(const ConfigMap&) = delete;

  void ParseYaml(const YAML::Node& node) override;
  std::string ToString(int indent) const override;
  // A name already registered keeps its first entry.
  void RegisterConfigOption(const std::string& name, ConfigOptionBase* option) override;

 protected:
  ~ConfigMap() = default;
  // Takes the name only; the registries stay this map's own, and the
  // members' own assignments carry the values over.
  ConfigMap& operator=(const ConfigMap& other);

 private:
  std::string name_;
  ConfigMap* parent_;
  std::map<std::string, ConfigOptionBase*> options_;
  std::map<std::string, ConfigMap*> maps_;
};

namespace config_detail {

// The text of a scalar; any other node, a null value included, fails as
// yaml-cpp's conversion to std::string.
std::string ScalarText(const YAML::Node& node);

void WarnDeprecated(const std::string& name);

}  // namespace config_detail

template <typename T>
class ConfigValueBase : public ConfigOptionBase {
 public:
  // An empty key means the YAML key is the name. The option registers under
  // its name.
  ConfigValueBase(ConfigOptionContainer* container, const std::string& name, std::optional<T> default_value,
                  const std::string& description = "", bool mandatory = false, bool deprecated = false,
                  const std::string& key = "")
      : container_(container),
        value_(default_value),
        changed_(false),
        name_(name),
        key_(key.empty() ? name : key),
        description_(description),
        default_(default_value),
        mandatory_(mandatory),
        deprecated_(deprecated) {
    container_->RegisterConfigOption(name_, this);
  }

  // An option lives inside its map: copy the map, not the option.
  ConfigValueBase(const ConfigValueBase&) = delete;

  ConfigValueBase& operator=(const ConfigValueBase& other) {
    value_ = other.value_;
    changed_ = other.changed_;
    name_ = other.name_;
    key_ = other.key_;
    description_ = other.description_;
    default_ = other.default_;
    mandatory_ = other.mandatory_;
    deprecated_ = other.deprecated_;
    return *this;
  }

  operator T() const {
    if (deprecated_) config_detail::WarnDeprecated(name_);
    return value_.value();
  }

  // Throws std::invalid_argument "Mandatory config option <name> has not
  // been set." unless a YAML text has set the option.
  void CheckMandatory() const {
    if (!changed_) throw std::invalid_argument("Mandatory config option " + name_ + " has not been set.");
  }

 protected:
  ~ConfigValueBase() = default;

  void Assign(T value) {
    value_ = std::move(value);
    changed_ = true;
  }

  // The key's entry, or an undefined node when the key is absent.
  YAML::Node Entry(const YAML::Node& node) const { return node[key_]; }

  std::string Line(int indent, const std::string& value_text) const {
    return std::string(indent, ' ') + name_ + " = " + value_text + (changed_ ? " *" : "") + "\n";
  }

  const T& Value() const { return value_.value(); }

 private:
  ConfigOptionContainer* container_;
  std::optional<T> value_;
  bool changed_;
  std::string name_;
  std::string key_;
  std::string description_;
  std::optional<T> default_;
  bool mandatory_;
  bool deprecated_;
};

// T is bool, int, unsigned int or std::string.
template <typename T>
class ConfigOption final : public ConfigValueBase<T> {
 public:
  using ConfigValueBase<T>::ConfigValueBase;

  void ParseYaml(const YAML::Node& node) override {
    const YAML::Node entry = this->Entry(node);
    if (!entry.IsDefined()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      this->Assign(config_detail::ScalarText(entry));
    } else {
      this->Assign(entry.as<T>());
    }
  }

  std::string ToString(int indent) const override {
    const T& value = this->Value();
    if constexpr (std::is_same_v<T, std::string>) {
      return this->Line(indent, "'" + value + "'");
    } else if constexpr (std::is_same_v<T, bool>) {
      return this->Line(indent, value ? "true" : "false");
    } else {
      return this->Line(indent, std::to_string(value));
    }
  }
};

// T is an enum with a text reader (operator>>) and printer (operator<<).
template <typename T>
class ConfigOptionEnum final : public ConfigValueBase<T> {
 public:
  using ConfigValueBase<T>::ConfigValueBase;

  // The reader takes the first word of the scalar.
  void ParseYaml(const YAML::Node& node) override {
    const YAML::Node entry = this->Entry(node);
    if (!entry.IsDefined()) return;
    std::istringstream in(config_detail::ScalarText(entry));
    T value{};
    in >> value;
    this->Assign(value);
  }

  std::string ToString(int indent) const override {
    std::ostringstream out;
    out << this->Value();
    return this->Line(indent, out.str());
  }
};

}  // namespace ruvo
