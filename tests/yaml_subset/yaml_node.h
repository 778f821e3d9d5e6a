#pragma once
// A typed YAML value as the core's configuration holds them: texts, unsigned integers, booleans,
// mappings (entries in document order) and sequences.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace yaml_subset {

struct YamlNode {
  enum class Kind { text, integer, boolean, mapping, sequence };
  Kind kind = Kind::mapping;
  std::string text;
  std::uint64_t integer = 0;
  bool boolean = false;
  std::vector<std::pair<std::string, YamlNode>> entries;
  std::vector<YamlNode> items;

  bool operator==(const YamlNode&) const = default;

  // The value of a mapping key, or null.
  const YamlNode* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// A readable form for failure reports.
std::string describe(const YamlNode& node);

}  // namespace yaml_subset
