#pragma once
// A lifecycle log file held in a text, for tests that read back what was logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "managed_v3/private_store/lifecycle_log.h"

namespace private_store_test {

class MemoryLogFile final : public managed_v3::private_store::LogFile {
 public:
  explicit MemoryLogFile(std::string& text) : text_(text) {}
  std::optional<std::uint64_t> size() override { return text_.size(); }
  bool set_size(std::uint64_t size) override {
    text_.resize(size);
    return true;
  }
  std::optional<std::uint64_t> seek_to_end() override { return text_.size(); }
  bool write(std::string_view bytes) override {
    text_ += bytes;
    return true;
  }

 private:
  std::string& text_;
};

}  // namespace private_store_test
