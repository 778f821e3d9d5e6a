#pragma once
// The calls that build a configuration document: mappings, sequences, texts, booleans and
// unsigned integers, in writing order. The YAML emitter implements it; tests implement it too, to
// compare what the emitter wrote with what it was asked to write.

#include <cstdint>
#include <string_view>

namespace managed_v3::policy {

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;

  // Entries of the current mapping.
  virtual void text(std::string_view key, std::string_view value) = 0;
  virtual void integer(std::string_view key, std::uint64_t value) = 0;
  virtual void boolean(std::string_view key, bool value) = 0;
  virtual void begin_mapping(std::string_view key) = 0;
  virtual void begin_sequence(std::string_view key) = 0;

  // Items of the current sequence.
  virtual void item_text(std::string_view value) = 0;
  virtual void begin_item_mapping() = 0;

  // Closes the innermost open mapping or sequence.
  virtual void end() = 0;
};

}  // namespace managed_v3::policy
