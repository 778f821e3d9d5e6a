#pragma once
// A strict reader for exactly the YAML that the configuration emitter writes, reading it as a
// YAML 1.1/1.2 processor would. The stand-in core reads its "managed.yaml" with it, so every run
// against the stand-in checks the configuration the service wrote; the fuzz target of the emitter
// reads every rendered document back with it.
// - block mappings and block sequences, each level indented by two spaces, a sequence item's
//   mapping starting on the item's line ("- key: value");
// - keys: plain words ([A-Za-z][A-Za-z0-9-]*, never a word any YAML version reads as a boolean or
//   null) or double-quoted texts;
// - values: double-quoted texts with YAML's escapes, '' for the empty text, unsigned decimal
//   integers without leading zeros, true and false, {} and [] for empty collections.
// Anything else (another plain scalar, a comment, an anchor, a tag, a flow collection with
// content, trailing spaces, a raw character YAML does not accept, a repeated key) is refused, so
// a document this reader accepts means the same to any YAML reader.

#include <optional>
#include <string>
#include <string_view>

#include "tests/yaml_subset/yaml_node.h"

namespace yaml_subset {

// The document's root mapping, or none with `error` set to what was refused and where.
std::optional<YamlNode> read_yaml_subset(std::string_view text, std::string* error = nullptr);

// Well-formed UTF-8: no overlong form, surrogate or value above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace yaml_subset
