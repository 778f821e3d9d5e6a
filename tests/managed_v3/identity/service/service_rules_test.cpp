/*
 * Tests the rules that decide whether an installed service is the expected one: the binary's file
 * name, the path stored in the service record, the service type and account, and reading a text
 * out of a system-filled buffer. Each rule is a plain function called directly with literal
 * inputs, so no service manager is involved. The buffer cases build a small byte vector and give
 * it a chosen base address, as a system record would report one.
 */
#include "managed_v3/identity/service_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "managed_v3/identity/buffer_text.h"
#include "managed_v3/identity/rejection.h"
#include "tests/common/checked.h"

namespace managed_v3::identity {
namespace {

// The file name after the last separator, backslash or slash, must equal the expected name in
// exact case; a different case, an added suffix, another name or a path ending in a separator all
// fail.
TEST(ServiceRules, TheBinaryMustBeNamedExactly) {
  EXPECT_TRUE(has_service_binary_name(u"C:\\Zelvor\\resources\\zelvor-service.exe"));
  EXPECT_TRUE(has_service_binary_name(u"C:/Zelvor/resources/zelvor-service.exe"));
  EXPECT_FALSE(has_service_binary_name(u"C:\\Zelvor\\resources\\Zelvor-Service.exe"));
  EXPECT_FALSE(has_service_binary_name(u"C:\\Zelvor\\resources\\zelvor-service.exe.bak"));
  EXPECT_FALSE(has_service_binary_name(u"C:\\Zelvor\\resources\\zelvor-client.exe"));
  EXPECT_FALSE(has_service_binary_name(u"C:\\Zelvor\\zelvor-service.exe\\"));
}

// A quoted value is unquoted and may hold spaces, while an unquoted one passes only without
// spaces, so the Program Files case fails. Arguments after the quote, unbalanced or extra quotes,
// non-ASCII spaces, tabs, empty input and drive-relative, rooted or bare names are refused; UNC,
// extended-length and slash-separated paths pass unchanged.
TEST(ServiceRules, StoredBinaryPaths) {
  const struct {
    std::u16string stored;
    std::optional<std::u16string> path;
  } cases[] = {
      {u"\"C:\\Program Files\\Zelvor App\\resources\\zelvor-service.exe\"",
       u"C:\\Program Files\\Zelvor App\\resources\\zelvor-service.exe"},
      {u"C:\\Program Files\\Zelvor\\resources\\zelvor-service.exe", std::nullopt},
      {u"C:\\Zelvor\\resources\\zelvor-service.exe", u"C:\\Zelvor\\resources\\zelvor-service.exe"},
      {u"\"C:\\Zelvor\\resources\\zelvor-service.exe\" --debug", std::nullopt},
      {u"\"C:\\Zelvor\\resources\\zelvor-service.exe", std::nullopt},
      {u"\"C:\\Zelvor\\resources\\zelvor-service.exe\"\"", std::nullopt},
      {u"\"C:\\Zel\"vor\\zelvor-service.exe\"", std::nullopt},
      {u"C:\\Zelvor\\zelvor-service.exe\"", std::nullopt},
      {u"C:\\Zelvor\\zelvor-service.exe\u00A0", std::nullopt},
      {u"C:\\Zelvor\\zelvor-service.exe\u3000", std::nullopt},
      {u"C:\\Zelvor\\zelvor\u2009service.exe", std::nullopt},
      {u"C:\\Zelvor\\zelvor-service.exe\t", std::nullopt},
      {u"\"", std::nullopt},
      {u"\"\"", std::nullopt},
      {u"", std::nullopt},
      {u"C:zelvor-service.exe", std::nullopt},
      {u"\\Zelvor\\zelvor-service.exe", std::nullopt},
      {u"zelvor-service.exe", std::nullopt},
      {u"\\\\server\\share\\zelvor-service.exe", u"\\\\server\\share\\zelvor-service.exe"},
      {u"\\\\?\\C:\\Zelvor\\zelvor-service.exe", u"\\\\?\\C:\\Zelvor\\zelvor-service.exe"},
      {u"C:/Zelvor/zelvor-service.exe", u"C:/Zelvor/zelvor-service.exe"},
  };
  // The message copies each UTF-16 unit into a char, so only the ASCII cases print readably.
  for (const auto& c : cases) {
    EXPECT_EQ(stored_binary_path(c.stored), c.path)
        << std::string(c.stored.begin(), c.stored.end());
  }
}

TEST(ServiceRules, OnlyAnOwnProcessServiceAsLocalSystemPasses) {
  const std::u16string path = u"\"C:\\Z\\resources\\zelvor-service.exe\"";
  // Account names compare without regard to case, so all three spellings pass with type 0x10 and
  // yield the unquoted path.
  for (const std::u16string account : {u"LocalSystem", u"localsystem", u"LOCALSYSTEM"}) {
    auto checked = check_service_config(0x10, account, path);
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(*checked, u"C:\\Z\\resources\\zelvor-service.exe");
  }
  // Only the bare name passes: a qualified form, the system account's other name, a trailing
  // space, empty text and another built-in account are each an identity rejection.
  for (const std::u16string account :
       {u".\\LocalSystem", u"NT AUTHORITY\\SYSTEM", u"LocalSystem ", u"", u"LocalService"}) {
    auto checked = check_service_config(0x10, account, path);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(is_identity_rejected(checked.error()));
  }
  // The interactive bit, or a shared process, is another type.
  for (const std::uint32_t type : {0x110u, 0x20u, 0x1u}) {
    // 0x110 is 0x10 with one more bit set, so the type must equal 0x10 rather than merely contain
    // it.
    EXPECT_FALSE(check_service_config(type, u"LocalSystem", path).ok());
  }
  // A valid type and account still fail when the stored path carries an argument.
  EXPECT_FALSE(check_service_config(0x10, u"LocalSystem", u"C:\\Z\\zelvor-service.exe -x").ok());
}

// A buffer with texts placed at chosen offsets, and its address as the system would report it.
struct Buffer {
  // Zero-filled, so any unwritten offset reads as an empty text; offset 32 is the end the outside
  // cases test against.
  std::vector<std::byte> bytes = std::vector<std::byte>(32);
  // at() adds offsets to this address, so a text's address minus base is its index in bytes.
  std::uintptr_t base = 0x10000;
  void put(std::size_t offset, std::u16string_view units) {
    // Copies two bytes per unit; offset plus twice the length must stay within the 32 bytes, as
    // "xyz" at 26 does, ending exactly at 32.
    std::memcpy(bytes.data() + offset, units.data(), units.size() * 2);
  }
  common::Result<std::u16string, BufferTextFailure> at(std::uintptr_t offset) const {
    return text_in_buffer(bytes, base, base + offset);
  }
};

TEST(BufferText, TextsAreTakenOnlyFromInsideTheBuffer) {
  Buffer buffer;
  // Built with an explicit length so the NUL is part of the copied units.
  buffer.put(4, std::u16string(u"ab\0", 3));
  // 0xD800 followed by 'x' is an unpaired high surrogate, which makes the text invalid.
  buffer.put(12, std::u16string(u"\xD800x\0", 3));
  buffer.put(26, u"xyz");  // its NUL would lie past the end
  ASSERT_TRUE(buffer.at(4).ok());
  EXPECT_EQ(*buffer.at(4), u"ab");
  // Offset 8 was never written, so its first unit is NUL: an empty text, not an error.
  EXPECT_EQ(test_support::value_of(buffer.at(8)), u"");
  EXPECT_EQ(test_support::error_of(buffer.at(12)), BufferTextFailure::invalid);
  EXPECT_EQ(test_support::error_of(buffer.at(26)), BufferTextFailure::unterminated);
  // An odd offset cannot start a two-byte unit.
  EXPECT_EQ(test_support::error_of(buffer.at(5)), BufferTextFailure::misaligned);
  // Offset 32 is one past the last byte, so a text cannot start there.
  EXPECT_EQ(test_support::error_of(buffer.at(32)), BufferTextFailure::outside);
  // base minus 2 is even yet lies below the buffer, so it is refused as outside, as is address 0.
  EXPECT_EQ(test_support::error_of(text_in_buffer(buffer.bytes, buffer.base, buffer.base - 2)),
            BufferTextFailure::outside);
  EXPECT_EQ(test_support::error_of(text_in_buffer(buffer.bytes, buffer.base, 0)),
            BufferTextFailure::outside);
  // Offset 31 lies inside the buffer but is odd, and misalignment is what is reported.
  EXPECT_EQ(test_support::error_of(buffer.at(31)), BufferTextFailure::misaligned);
}

}  // namespace
}  // namespace managed_v3::identity
