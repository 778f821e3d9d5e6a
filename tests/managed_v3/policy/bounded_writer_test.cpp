/*
 * Tests BoundedWriter, which appends a piece of text only when all of it still fits under its
 * limit, and BoundedJson, which emits JSON tokens through such a writer and returns false once a
 * token no longer fits. A refused write must leave the held text as it was, and a failure must
 * carry the invalid_data kind with the text "invalid_frame".
 */
#include "managed_v3/policy/bounded_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace managed_v3::policy {
namespace {

TEST(BoundedWriter, AppendsAllOrNothing) {
  BoundedWriter writer(5);
  ASSERT_TRUE(writer.write_all("abc").ok());
  // With "abc" held, 3 + 3 = 6 bytes would exceed the limit of 5, so all of "def" is refused; "de"
  // alone is not kept.
  const auto refused = writer.write_all("def");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "invalid_frame");
  EXPECT_EQ(refused.error().kind, common::IoErrorKind::invalid_data);
  EXPECT_EQ(writer.text(), "abc");
  ASSERT_TRUE(writer.write_all("de").ok());
  // After "de" the text is exactly 5 bytes, so an empty write still succeeds and a single further
  // byte is refused.
  EXPECT_TRUE(writer.write_all("").ok());
  EXPECT_FALSE(writer.write_all("f").ok());
  EXPECT_EQ(writer.text(), "abcde");
}

TEST(BoundedWriter, LimitIsCappedAt8MiB) {
  // A requested 16 MiB limit is lowered to 8 MiB, while a smaller request such as 4096 is kept as
  // given.
  EXPECT_EQ(BoundedWriter(16 * 1024 * 1024).limit(), 8u * 1024 * 1024);
  EXPECT_EQ(BoundedWriter(4096).limit(), 4096u);
}

bool write_reply(BoundedJson& json, std::string_view text) {
  return json.begin_map() && json.key("type") && json.write_str(text) && json.end_map();
}

TEST(BoundedJson, TextExactlyAtTheLimitIsWrittenAndOneByteMoreIsNot) {
  const std::string text = R"({"type":"abc"})";
  // The limit equals the length of the expected document, 14 bytes, so the last token fills it
  // exactly.
  BoundedWriter exact(text.size());
  BoundedJson exact_json(exact);
  ASSERT_TRUE(write_reply(exact_json, "abc"));
  EXPECT_EQ(exact.text(), text);

  BoundedWriter short_by_one(text.size() - 1);
  BoundedJson short_json(short_by_one);
  EXPECT_FALSE(write_reply(short_json, "abc"));
  // It failed at the closing brace: everything before it fits, nothing after it was appended.
  EXPECT_EQ(short_by_one.text(), R"({"type":"abc")");
}

TEST(BoundedJson, EscapesCountTowardsTheLimit) {
  // The control byte 0x01 must be written as a six-byte escape, so 1 + 6 = 7 bytes exceeds the
  // limit of 6 while the opening quote alone fits.
  BoundedWriter writer(6);  // the quote fits, the 6-byte escape after it does not
  BoundedJson json(writer);
  EXPECT_FALSE(json.write_str("\x01"));
  EXPECT_EQ(writer.text(), "\"");
}

}  // namespace
}  // namespace managed_v3::policy
