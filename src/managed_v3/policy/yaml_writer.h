#pragma once
// A small block-style YAML emitter for documents made of mappings, sequences, texts, booleans and
// unsigned integers. Every text is written double-quoted (the empty text as ''), with every
// character that YAML cannot carry plainly escaped, so a value can never be read back as another
// type, an alias, a merge key or a comment, whatever it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed_v3/policy/document_writer.h"

namespace managed_v3::policy {

class YamlWriter final : public DocumentWriter {
 public:
  YamlWriter();

  void text(std::string_view key, std::string_view value) override;
  void integer(std::string_view key, std::uint64_t value) override;
  void boolean(std::string_view key, bool value) override;
  void begin_mapping(std::string_view key) override;
  void begin_sequence(std::string_view key) override;
  void item_text(std::string_view value) override;
  void begin_item_mapping() override;
  void end() override;

  // The document, or nothing when a text was not valid UTF-8 or the nesting was not balanced.
  std::optional<std::string> finish() &&;

  // The quoted form of one text (exposed for tests).
  static std::optional<std::string> quote(std::string_view value);

 private:
  enum class Kind { mapping, sequence };
  struct Frame {
    Kind kind;
    std::size_t indent;
    std::size_t entries = 0;
    bool dash_pending = false;  // a sequence item mapping whose first key has not been written
  };

  Frame* current(Kind kind);
  void start_entry(std::string_view key);
  void write_key(std::string_view key);
  void write_scalar_text(std::string_view value);

  std::string out_;
  std::vector<Frame> frames_;
  bool failed_ = false;
};

}  // namespace managed_v3::policy
