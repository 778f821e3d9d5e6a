#include "support/document_tree.h"

namespace fuzz {

// Builds a YamlNode tree from writer calls. The root is an open mapping, each begin call pushes
// its new child onto open_, end pops it, and every value goes into whichever container is
// innermost. A keyed value outside a mapping, an item outside a sequence, a repeated key, or an
// end with only the root open sets broken_, and finish then yields nothing. It also yields nothing
// while containers are still open.
DocumentTree::DocumentTree() {
  root_.kind = YamlNode::Kind::mapping;
  open_.push_back(&root_);
}

YamlNode& DocumentTree::put(std::string_view key, YamlNode value) {
  YamlNode& mapping = *open_.back();
  // The value is stored even when this flags a misuse, so the returned reference stays usable for
  // the caller and only broken_ records the fault.
  if (mapping.kind != YamlNode::Kind::mapping || mapping.find(key) != nullptr) broken_ = true;
  mapping.entries.emplace_back(std::string(key), std::move(value));
  return mapping.entries.back().second;
}

YamlNode& DocumentTree::push_item(YamlNode value) {
  YamlNode& sequence = *open_.back();
  if (sequence.kind != YamlNode::Kind::sequence) broken_ = true;
  sequence.items.push_back(std::move(value));
  return sequence.items.back();
}

void DocumentTree::text(std::string_view key, std::string_view value) {
  YamlNode node;
  node.kind = YamlNode::Kind::text;
  node.text = value;
  put(key, std::move(node));
}

void DocumentTree::integer(std::string_view key, std::uint64_t value) {
  YamlNode node;
  node.kind = YamlNode::Kind::integer;
  node.integer = value;
  put(key, std::move(node));
}

void DocumentTree::boolean(std::string_view key, bool value) {
  YamlNode node;
  node.kind = YamlNode::Kind::boolean;
  node.boolean = value;
  put(key, std::move(node));
}

void DocumentTree::begin_mapping(std::string_view key) {
  YamlNode node;
  node.kind = YamlNode::Kind::mapping;
  open_.push_back(&put(key, std::move(node)));
}

void DocumentTree::begin_sequence(std::string_view key) {
  YamlNode node;
  node.kind = YamlNode::Kind::sequence;
  open_.push_back(&put(key, std::move(node)));
}

void DocumentTree::item_text(std::string_view value) {
  YamlNode node;
  node.kind = YamlNode::Kind::text;
  node.text = value;
  push_item(std::move(node));
}

void DocumentTree::begin_item_mapping() {
  YamlNode node;
  node.kind = YamlNode::Kind::mapping;
  open_.push_back(&push_item(std::move(node)));
}

void DocumentTree::end() {
  // The root is never popped, so an extra end cannot leave open_ empty for the next call's back().
  if (open_.size() <= 1) {
    broken_ = true;
    return;
  }
  open_.pop_back();
}

std::optional<YamlNode> DocumentTree::finish() && {
  if (broken_ || open_.size() != 1) return std::nullopt;
  return std::move(root_);
}

}  // namespace fuzz
