/*
 * Checks the protocol's error codes against their wire names. Each enumerator is taken by its
 * number, from zero up to kErrorCodeCount. It must give its expected name through wire_name, and
 * the same name as a quoted JSON string through write_error_code. An absent code must be written
 * as JSON null.
 */
#include "managed_v3/protocol/error_code.h"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "managed_v3/json/writer.h"

namespace managed_v3 {
namespace {

TEST(ErrorCode, EveryCodeWritesTheNameOfItsRow) {
  const char* const expected[] = {"invalid_managed_spec",
                                  "unsupported_managed_transport",
                                  "unsupported_protocol",
                                  "unsupported_schema",
                                  "invalid_frame",
                                  "busy",
                                  "instance_conflict",
                                  "generation_conflict",
                                  "intent_conflict",
                                  "not_ready",
                                  "invalid_node",
                                  "identity_rejected",
                                  "lease_expired",
                                  "not_lease_owner",
                                  "client_identity_rejected",
                                  "unsafe_storage",
                                  "resource_mismatch",
                                  "core_failed",
                                  "controller_failed",
                                  "cancelled",
                                  "deadline_exceeded",
                                  "internal",
                                  "stale_operation"};
  // The static_assert stops the build if a code is added or removed without a matching row here,
  // so the table and the enumeration always have the same count.
  static_assert(std::size(expected) == kErrorCodeCount);
  // Collecting the names in a set catches a name repeated in the table itself, which the
  // row-by-row comparisons would let pass.
  std::set<std::string_view> distinct;
  for (std::size_t number = 0; number < kErrorCodeCount; ++number) {
    const auto code = static_cast<ErrorCode>(number);
    EXPECT_EQ(wire_name(code), expected[number]) << number;
    distinct.insert(wire_name(code));

    std::string out;
    json::StringSink sink{out};
    json::Writer writer(sink);
    ASSERT_TRUE(write_error_code(writer, code));
    EXPECT_EQ(out, "\"" + std::string(expected[number]) + "\"");
  }
  EXPECT_EQ(distinct.size(), kErrorCodeCount);
  // Pins the last code's number: with 23 codes numbered from zero, StaleOperation is 22, so moving
  // it elsewhere in the enumeration fails here.
  EXPECT_EQ(static_cast<int>(ErrorCode::StaleOperation), 22);
}

TEST(ErrorCode, AbsentCodeIsWrittenAsNull) {
  std::string out;
  json::StringSink sink{out};
  json::Writer writer(sink);
  ASSERT_TRUE(write_error_code(writer, std::nullopt));
  EXPECT_EQ(out, "null");
}

}  // namespace
}  // namespace managed_v3
