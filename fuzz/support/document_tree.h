#pragma once
// A DocumentWriter that records what it is asked to write as a YamlNode tree: the document the
// YAML emitter should produce, to compare with what the subset reader reads back from its text.

#include <optional>
#include <vector>

#include "managed_v3/policy/document_writer.h"
#include "tests/yaml_subset/yaml_node.h"

namespace fuzz {

using yaml_subset::YamlNode;

class DocumentTree final : public managed_v3::policy::DocumentWriter {
 public:
  DocumentTree();

  void text(std::string_view key, std::string_view value) override;
  void integer(std::string_view key, std::uint64_t value) override;
  void boolean(std::string_view key, bool value) override;
  void begin_mapping(std::string_view key) override;
  void begin_sequence(std::string_view key) override;
  void item_text(std::string_view value) override;
  void begin_item_mapping() override;
  void end() override;

  // The tree, or none when the calls were unbalanced, misplaced or repeated a key.
  std::optional<YamlNode> finish() &&;

 private:
  YamlNode& put(std::string_view key, YamlNode value);
  YamlNode& push_item(YamlNode value);

  // Only the innermost open container ever grows, so the pointers to the open ones stay valid.
  YamlNode root_;
  std::vector<YamlNode*> open_;
  bool broken_ = false;
};

}  // namespace fuzz
