#pragma once
// A tiny reader for the YAML that the service writes: block mappings and sequences, double- or
// single-quoted and plain scalars, "[]" and "{}" for empty collections. Enough for the keys the
// stand-in core needs; anything else is refused.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_core {

struct YamlNode {
  enum class Kind { Scalar, Mapping, Sequence };
  Kind kind = Kind::Scalar;
  std::string scalar;
  std::vector<std::pair<std::string, YamlNode>> mapping;
  std::vector<YamlNode> sequence;

  // The value of a mapping key, or null.
  const YamlNode* find(std::string_view key) const;
  // The scalar of a mapping key, if it is one.
  std::optional<std::string> text(std::string_view key) const;
};

// Parses the document; none when it is not of the supported shape.
std::optional<YamlNode> parse_yaml(std::string_view text);

}  // namespace fake_core
