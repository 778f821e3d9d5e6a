#pragma once
// A DocumentWriter that builds the document as an ordered JSON tree: what the YAML emitter was
// asked to write, to compare with what a YAML parser reads back from its output.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "managed_v3/policy/document_writer.h"

namespace managed_v3::policy::testing {

class JsonTreeWriter final : public DocumentWriter {
 public:
  JsonTreeWriter() : root_(nlohmann::ordered_json::object()) { open_.push_back(&root_); }

  void text(std::string_view key, std::string_view value) override { put(key, std::string(value)); }
  void integer(std::string_view key, std::uint64_t value) override { put(key, value); }
  void boolean(std::string_view key, bool value) override { put(key, value); }
  void begin_mapping(std::string_view key) override {
    open_.push_back(&put(key, nlohmann::ordered_json::object()));
  }
  void begin_sequence(std::string_view key) override {
    open_.push_back(&put(key, nlohmann::ordered_json::array()));
  }
  void item_text(std::string_view value) override { open_.back()->push_back(std::string(value)); }
  void begin_item_mapping() override {
    open_.back()->push_back(nlohmann::ordered_json::object());
    open_.push_back(&open_.back()->back());
  }
  void end() override { open_.pop_back(); }

  const nlohmann::ordered_json& tree() const { return root_; }

 private:
  nlohmann::ordered_json& put(std::string_view key, nlohmann::ordered_json value) {
    auto& slot = (*open_.back())[std::string(key)];
    slot = std::move(value);
    return slot;
  }

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;
};

}  // namespace managed_v3::policy::testing
