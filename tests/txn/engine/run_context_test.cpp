/*
 * Tests three parts of the run context: recognising stage folder names and taking their txid,
 * building a context from a root and the executable's folder, and crash points, which exist only
 * in builds that define ZELVOR_CRASH_POINTS. open_context resolves the root against the current
 * directory, checks that it has a parent, and takes the txid from the executable folder's name. It
 * reports each failure as invalid_input with a fixed text, or passes on the OS error.
 */
#include "txn/engine/run_context.h"

#include <gtest/gtest.h>

#include "tests/common/checked.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/crash_point.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

// Unlike the repair guard's prefix match, stage_txid is case-sensitive on both the prefix and the
// digits; the cases cover a digit too few or too many, uppercase hex, a non-hex 'g', the bare
// prefix, the empty name and a lone surrogate.
TEST(StageNameTest, ExactlyThePrefixAnd32LowercaseHexDigits) {
  struct Case {
    std::u16string name;
    bool stage;
  };
  const Case cases[] = {
      {u".Zelvor-upgrade-0123456789abcdef0123456789abcdef", true},
      {u".Zelvor-upgrade-ffffffffffffffffffffffffffffffff", true},
      {u".Zelvor-upgrade-0123456789ABCDEF0123456789abcdef", false},
      {u".Zelvor-upgrade-0123456789abcdef0123456789abcde", false},
      {u".Zelvor-upgrade-0123456789abcdef0123456789abcdef0", false},
      {u".zelvor-upgrade-0123456789abcdef0123456789abcdef", false},
      {u"xZelvor-upgrade-0123456789abcdef0123456789abcdef", false},
      {u".Zelvor-upgrade-0123456789abcdef0123456789abcdeg", false},
      {u".Zelvor-upgrade-", false},
      {u"", false},
      {u".Zelvor-upgrade-0123456789abcdef0123456789abcde\xD800", false},
  };
  for (const Case& c : cases) {
    // The name's length is streamed to identify the failing case, since a u16string is not printed
    // directly.
    EXPECT_EQ(stage_txid(c.name).has_value(), c.stage) << c.name.size();
  }
  EXPECT_EQ(stage_txid(u".Zelvor-upgrade-0123456789abcdef0123456789abcdef"),
            std::optional<std::string>("0123456789abcdef0123456789abcdef"));
}

TEST(OpenContextTest, BuildsTheContextOrSaysWhyNot) {
  fake::FakeSystem fake;
  // With the current directory at C:\Apps, the relative root "Zelvor" resolves to C:\Apps\Zelvor.
  fake.files.set_current_directory(u"C:\\Apps");
  const sys::Path stage = u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
  auto context = open_context(fake.files, u"Zelvor", stage + u"\\");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->root, u"C:\\Apps\\Zelvor");
  // The stage is kept exactly as given, trailing separator included, yet the txid is still taken
  // from its last name.
  EXPECT_EQ(context->stage, stage + u"\\");
  EXPECT_EQ(context->txid, "0123456789abcdef0123456789abcdef");
  // The diagnostics folder sits beside the root, named as the root with -Install-Diagnostics
  // appended.
  EXPECT_EQ(context->diagnostics_dir, u"C:\\Apps\\Zelvor-Install-Diagnostics");
  EXPECT_FALSE(context->journal || context->holders || context->obsolete_dirs ||
               context->deferred_fault);
  EXPECT_EQ(context->payload_size, 0u);

  // A verbatim root is used as it is.
  EXPECT_EQ(
      ::test_support::value_of(open_context(fake.files, u"\\\\?\\C:\\Apps\\..\\Z", stage)).root,
      u"\\\\?\\C:\\Apps\\..\\Z");

  struct Case {
    sys::Path root;
    sys::Path exe_dir;
    const char* text;
  };
  const Case cases[] = {
      {u"C:\\", stage, "root has no parent"},
      {u"\\\\?\\C:\\", stage, "root has no parent"},
      {u"", stage, "empty path"},
      {u"C:\\Apps\\Zelvor", u"", "empty path"},
      {u"C:\\Apps\\Zelvor", u"C:\\Apps\\Zelvor\\resources", "invalid stage name"},
      {u"C:\\Apps\\Zelvor", u"C:\\Apps\\.Zelvor-upgrade-0123456789ABCDEF0123456789abcdef",
       "invalid stage name"},
      {u"C:\\Apps\\Zelvor", u"C:\\", "invalid stage name"},
  };
  for (const Case& c : cases) {
    auto failed = open_context(fake.files, c.root, c.exe_dir);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().text, c.text);
    EXPECT_EQ(failed.error().kind, common::IoErrorKind::invalid_input);
  }
  // A failure while resolving the full path is passed on with its OS error code and is not turned
  // into a fixed text.
  fake.files.fail(fake::FsOp::full_path, u"C:\\Apps\\Zelvor", sys::kErrorInvalidName);
  EXPECT_EQ(::test_support::error_of(open_context(fake.files, u"C:\\Apps\\Zelvor", stage)).os_error,
            sys::kErrorInvalidName);
}

#if defined(ZELVOR_CRASH_POINTS)
// An unarmed point returns, and the armed point throws CrashedAt only for its own name; leaving
// the scope of `armed` disarms it, so the same point returns again afterwards.
TEST(CrashPointTest, OnlyTheArmedPointStopsTheRun) {
  crash_point("mark:placing");
  {
    fake::ArmedCrashPoint armed("mark:placing");
    crash_point("mark:planned");
    try {
      crash_point("mark:placing");
      FAIL() << "the armed point returned";
    } catch (const fake::CrashedAt& crashed) {
      EXPECT_EQ(crashed.point, "mark:placing");
    }
  }
  crash_point("mark:placing");

  fake::FakeFileSystem files;
  // Only the text before the first CRLF names the point, and the callback then fires for that
  // point alone; once disarmed, a missing file arms nothing, so `hit` keeps its earlier value.
  files.add_file(u"C:\\crash-point.txt", "mutex_acquired\r\nignored");
  std::string hit;
  arm_crash_point_from_file(files, u"C:\\crash-point.txt", [&](std::string_view p) { hit = p; });
  crash_point("mark:placing");
  crash_point("mutex_acquired");
  EXPECT_EQ(hit, "mutex_acquired");
  disarm_crash_points();
  arm_crash_point_from_file(files, u"C:\\absent.txt", [&](std::string_view) { hit = "armed"; });
  crash_point("mutex_acquired");
  EXPECT_EQ(hit, "mutex_acquired");
}
#endif

}  // namespace
}  // namespace txn::engine
