#pragma once
// The fixed-width lowercase hexadecimal texts of the journal: volume serials (16 digits) and
// file ids (32 digits), most significant digit first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "txn/fs/file_id.h"

namespace txn::model {

// Exactly 16 characters from 0-9 and a-f.
std::optional<std::uint64_t> parse_hex64(std::string_view text);
// Exactly 32 characters from 0-9 and a-f.
std::optional<fs::FileId> parse_hex128(std::string_view text);

// 16 lowercase digits, zero-padded.
std::string hex64(std::uint64_t value);

}  // namespace txn::model
