#include "managed_v3/policy/base64.h"

#include <gtest/gtest.h>

namespace {

using managed_v3::policy::Bytes;
using managed_v3::policy::decode_base64;
using managed_v3::policy::decode_base64url_unpadded;
using managed_v3::policy::encode_base64;
using managed_v3::policy::encode_base64url_unpadded;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// RFC 4648 section 10 test vectors.
TEST(Base64, RoundTripsTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64, StandardDecoderRefusesEveryNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set in a two-byte group
      "Zm8=Zm8=",  // padding in the middle
      "====",      // padding alone
      "A===",      // one character cannot carry a byte
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      // URL-safe alphabet
      "Zm9v=",     // not whole groups
  };
  for (const char* text : refused) {
    EXPECT_FALSE(decode_base64(text)) << text;
  }
}

TEST(Base64, UrlSafeUnpaddedRoundTripsAllByteValues) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t length = 0; length <= all.size(); length += 7) {
    const Bytes prefix(all.begin(), all.begin() + length);
    const std::string text = encode_base64url_unpadded(prefix);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto decoded = decode_base64url_unpadded(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, prefix);
  }
}

TEST(Base64, UrlSafeDecoderRefusesPaddingStandardCharactersAndLooseBits) {
  EXPECT_EQ(encode_base64url_unpadded(Bytes{0xfb, 0xff}), "-_8");
  const char* refused[] = {"-_8=", "+/8", "-_9", "Z", "Zm9v Zg"};
  for (const char* text : refused) {
    EXPECT_FALSE(decode_base64url_unpadded(text)) << text;
  }
}

}  // namespace
