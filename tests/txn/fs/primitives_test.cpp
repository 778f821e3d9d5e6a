/*
 * Runs the file primitives against FakeFileSystem and checks both their results and the calls they
 * make. The fixture shares one FakeSystem with a C:\Root\Sub tree; each test adds the entries it
 * needs and scripts failures per operation and path. Where a test checks open handles, it expects
 * none to be left once the primitives return. Results are read through code_of and text_of, so the
 * Windows code and the fixed text can each be asserted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_system.h"
#include "tests/txn/fs/fs_test_support.h"
#include "txn/engine/create_dir_with_acl.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/errors.h"
#include "txn/fs/hard_link.h"
#include "txn/fs/identity.h"
#include "txn/fs/rename_by_handle.h"
#include "txn/fs/stat.h"
#include "txn/fs/trusted_owner.h"
#include "txn/fs/volume.h"
#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {
namespace {

using fake::FsOp;
using sys::Path;
using test::code_of;
using test::text_of;
using test_support::error_of;
using test_support::value_of;

class PrimitivesTest : public ::testing::Test {
 protected:
  // Every test starts with C:\Root\Sub, so C:\Root is a folder in each of them.
  PrimitivesTest() { files.add_directories(u"C:\\Root\\Sub"); }

  fake::FakeSystem fake;
  // Bound to fake, which is declared first and so is constructed before this reference is taken.
  fake::FakeFileSystem& files = fake.files;
};

TEST_F(PrimitivesTest, AnEmbeddedNulFailsBeforeAnySystemCall) {
  // The explicit length keeps the NUL inside: 11 units, with 'b' after it.
  const Path bad(u"C:\\Root\\a\0b", 11);
  // The accepted form gains one terminating NUL: 4 units in, 5 out.
  EXPECT_EQ(value_of(to_wide_path(u"C:\\x")), Path(u"C:\\x\0", 5));
  sys::System system = fake.system();
  TimeBudget budget{};
  // An open handle for rename_by_handle; clear_calls then drops its open, so the last check sees
  // only the calls made below.
  auto held = files.hold(u"C:\\Root");
  files.clear_calls();
  // Each call gives the kind and text of its failure.
  const std::pair<const char*, std::function<common::IoError()>> calls[] = {
      {"to_wide_path", [&] { return error_of(to_wide_path(bad)); }},
      {"stat_no_follow", [&] { return error_of(stat_no_follow(files, bad)); }},
      {"stat_relative", [&] { return error_of(stat_relative(files, bad, u"x")); }},
      {"open_no_follow", [&] { return error_of(open_no_follow(files, bad, sys::kDelete)); }},
      {"write_file_durably",
       [&] { return error_of(write_file_durably(files, bad, as_bytes("x"))); }},
      {"create_hard_link_checked",
       [&] { return error_of(create_hard_link_checked(files, bad, u"C:\\Root\\l", {})); }},
      {"flush_volume", [&] { return error_of(flush_volume(files, bad)); }},
      {"volume_is_supported", [&] { return error_of(volume_is_supported(files, bad)); }},
      {"open_file_for_delete", [&] { return error_of(open_file_for_delete(system, budget, bad)); }},
      {"rename_by_handle", [&] { return error_of(rename_by_handle(files, held, bad, false)); }},
      {"check_trusted_directory_owner",
       [&] { return error_of(check_trusted_directory_owner(files, bad)); }},
      {"create_dir_with_acl", [&] { return error_of(engine::create_dir_with_acl(files, bad)); }},
  };
  // Every primitive must reject the NUL itself: the fixed text, invalid input, no Windows code,
  // and no call reaching the file system.
  for (const auto& [name, call] : calls) {
    const common::IoError error = call();
    EXPECT_EQ(error.text, kEmbeddedNul) << name;
    EXPECT_EQ(error.kind, common::IoErrorKind::invalid_input) << name;
    EXPECT_EQ(error.os_error, 0u) << name;
  }
  EXPECT_TRUE(files.calls().empty());
}

TEST_F(PrimitivesTest, StatNoFollowSeesEachEntryAsItself) {
  const FileId file = files.add_file(u"C:\\Root\\f");
  const FileId folder = files.add_directory(u"C:\\Root\\d");
  const FileId to_file = files.add_symlink(u"C:\\Root\\lf", u"C:\\Root\\f", false);
  const FileId to_folder = files.add_symlink(u"C:\\Root\\ld", u"C:\\Root\\d", true);
  const FileId dangling = files.add_symlink(u"C:\\Root\\la", u"C:\\Root\\absent", false);
  const FileId junction = files.add_junction(u"C:\\Root\\j", u"C:\\Root\\d");
  struct Case {
    const char16_t* path;
    EntryState expected;
  };
  // Links and junctions are reported as reparse points with the link's own id, even when the
  // target is gone; a missing parent or a file used as a parent makes the path missing.
  const Case cases[] = {
      {u"C:\\Root\\f", EntryState::file(file)},
      {u"C:\\Root\\d", EntryState::directory(folder)},
      {u"C:\\Root\\lf", EntryState::reparse(to_file)},
      {u"C:\\Root\\ld", EntryState::reparse(to_folder)},
      {u"C:\\Root\\la", EntryState::reparse(dangling)},
      {u"C:\\Root\\j", EntryState::reparse(junction)},
      {u"C:\\Root\\absent", EntryState::missing()},
      {u"C:\\Root\\absent\\below", EntryState::missing()},
      {u"C:\\Root\\f\\below", EntryState::missing()},
  };
  for (const Case& c : cases) {
    auto state = stat_no_follow(files, c.path);
    ASSERT_TRUE(state) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    EXPECT_EQ(*state, c.expected);
  }
  // Each stat closes the handle it opened.
  EXPECT_EQ(files.open_handles(), 0u);

  // Access denied at the open, or a failed query, is an error and never Missing.
  files.fail(FsOp::create_file, u"C:\\Root\\f", sys::kErrorAccessDenied);
  EXPECT_EQ(code_of(stat_no_follow(files, u"C:\\Root\\f")), sys::kErrorAccessDenied);
  // A failed attributes query after a successful open is still returned with its code.
  files.fail(FsOp::attributes, u"C:\\Root\\d", sys::kErrorInvalidFunction);
  EXPECT_EQ(code_of(stat_no_follow(files, u"C:\\Root\\d")), sys::kErrorInvalidFunction);
  // The failing paths close their handles too.
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(PrimitivesTest, StatRelativeWalksRealFoldersOnly) {
  files.add_directories(u"C:\\Root\\a\\b");
  const FileId c = files.add_file(u"C:\\Root\\a\\b\\c");
  files.add_file(u"C:\\Root\\file");
  files.add_junction(u"C:\\Root\\j", u"C:\\Root\\a");
  struct Case {
    const char16_t* relative;
    std::optional<EntryState> state;
    const char* text;
  };
  // Doubled or trailing separators and a '.' in the middle are normalised; a junction in the path
  // is not followed, so the entry beyond it is missing.
  const Case cases[] = {
      {u"a\\b\\c", EntryState::file(c), ""},
      {u"a/b//c", EntryState::file(c), ""},
      {u"a\\.\\b\\c", EntryState::file(c), ""},
      {u"a\\\\b\\c\\", EntryState::file(c), ""},
      {u"file\\x", EntryState::missing(), ""},
      {u"j\\b\\c", EntryState::missing(), ""},
      {u"absent\\b", EntryState::missing(), ""},
      // A file in the way hides what follows, even a "..".
      {u"file\\..\\x", EntryState::missing(), ""},
      {u"", std::nullopt, "empty relative path"},
      {u"..\\a", std::nullopt, "invalid relative path"},
      {u"\\a", std::nullopt, "invalid relative path"},
      {u"C:a", std::nullopt, "invalid relative path"},
      {u".\\a", std::nullopt, "invalid relative path"},
      {u"a\\..\\a", std::nullopt, "invalid relative path"},
  };
  // Components are checked in walk order: '..' and a leading '.' are rejected, but 'file\..\x'
  // stops at the file first and is missing.
  for (const Case& c : cases) {
    auto state = stat_relative(files, u"C:\\Root", c.relative);
    if (c.state) {
      ASSERT_TRUE(state) << state.error().to_string();
      EXPECT_EQ(*state, *c.state);
    } else {
      ASSERT_FALSE(state) << c.text;
      EXPECT_EQ(text_of(state), c.text);
      EXPECT_EQ(state.error().kind, common::IoErrorKind::invalid_input);
    }
  }
  // A failure opening an intermediate folder is returned with its code, not read as missing.
  files.fail(FsOp::create_file, u"C:\\Root\\a", sys::kErrorLockViolation);
  EXPECT_EQ(code_of(stat_relative(files, u"C:\\Root", u"a\\b")), sys::kErrorLockViolation);
}

TEST_F(PrimitivesTest, VerifyHandleIdentity) {
  const FileId x = files.add_file(u"C:\\Root\\X");
  const FileId other = files.add_file(u"C:\\Root\\Other");
  files.add_file(u"C:\\Root\\\u00c9");
  auto handle = open_for_identity(files, u"C:\\Root\\X");
  ASSERT_TRUE(handle);
  auto folder = open_for_identity(files, u"C:\\Root\\Sub");
  ASSERT_TRUE(folder);
  auto accented = open_for_identity(files, u"C:\\Root\\\u00c9");
  ASSERT_TRUE(accented);
  struct Case {
    const sys::FileHandle* handle;
    EntryState expected;
    const char16_t* path;
    bool accepted;
  };
  // A path passes when it names the handle's final path, with or without the verbatim prefix or
  // with ASCII case changes; a trailing separator, another name, another id, or an expected
  // reparse or missing state is refused.
  const Case cases[] = {
      {&*handle, EntryState::file(x), u"C:\\Root\\X", true},
      {&*handle, EntryState::file(x), u"\\\\?\\C:\\Root\\X", true},
      {&*handle, EntryState::file(x), u"c:\\root\\x", true},
      {&*handle, EntryState::file(x), u"C:\\Root\\X\\", false},
      {&*handle, EntryState::file(x), u"C:\\Root\\Y", false},
      {&*handle, EntryState::file(other), u"C:\\Root\\X", false},
      {&*handle, EntryState::reparse(x), u"C:\\Root\\X", false},
      {&*handle, EntryState::missing(), u"C:\\Root\\X", false},
      // Any folder id matches an expected folder.
      {&*folder, EntryState::directory(FileId{9, 9}), u"C:\\Root\\Sub", true},
      // Only ASCII letters fold.
      {&*accented, EntryState::file(files.entry(u"C:\\Root\\\u00c9")->id), u"C:\\Root\\\u00e9",
       false},
  };
  for (const Case& c : cases) {
    auto verified = verify_handle_identity(files, *c.handle, c.expected, c.path);
    EXPECT_EQ(verified.ok(), c.accepted);
    // Every refusal that comes back as an error must be a foreign identity, not an I/O failure.
    if (!c.accepted && !verified) {
      EXPECT_TRUE(is_foreign_identity(verified.error()));
    }
  }
  // One insufficient-buffer failure of final_path is reported as invalid data, not as its Windows
  // code.
  files.fail(FsOp::final_path, u"C:\\Root\\X", sys::kErrorInsufficientBuffer, 1);
  auto too_long = verify_handle_identity(files, *handle, EntryState::file(x), u"C:\\Root\\X");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(text_of(too_long), "final path too long");
  EXPECT_EQ(too_long.error().kind, common::IoErrorKind::invalid_data);
  // The identity is decided before the name is read: another entry is foreign even when its
  // final path cannot be read.
  files.fail(FsOp::final_path, u"C:\\Root\\X", sys::kErrorAccessDenied, 1);
  auto other_id = verify_handle_identity(files, *handle, EntryState::file(other), u"C:\\Root\\X");
  ASSERT_FALSE(other_id);
  EXPECT_TRUE(is_foreign_identity(other_id.error()));
  // The failure is still due: the name was never read.
  EXPECT_EQ(code_of(verify_handle_identity(files, *handle, EntryState::file(x), u"C:\\Root\\X")),
            sys::kErrorAccessDenied);
  // A failed id query is returned with its code.
  files.fail(FsOp::file_id_info, u"C:\\Root\\X", sys::kErrorAccessDenied, 1);
  EXPECT_EQ(code_of(verify_handle_identity(files, *handle, EntryState::file(x), u"C:\\Root\\X")),
            sys::kErrorAccessDenied);
}

TEST_F(PrimitivesTest, HardLinkIsCheckedAndAForeignLinkIsRemoved) {
  const FileId id = files.add_file(u"C:\\Root\\src", "payload");
  // A checked link adds a second name for the same id.
  ASSERT_TRUE(create_hard_link_checked(files, u"C:\\Root\\src", u"C:\\Root\\ok", id));
  EXPECT_EQ(files.entry(u"C:\\Root\\ok")->links, 2u);

  // An existing link path: the create's error, nothing deleted.
  EXPECT_EQ(code_of(create_hard_link_checked(files, u"C:\\Root\\src", u"C:\\Root\\ok", id)),
            sys::kErrorAlreadyExists);
  EXPECT_TRUE(files.exists(u"C:\\Root\\ok"));

  // The new name carries another id: it is deleted by handle, and the source stays.
  auto foreign = create_hard_link_checked(files, u"C:\\Root\\src", u"C:\\Root\\bad", FileId{1, 2});
  EXPECT_TRUE(!foreign && is_foreign_identity(foreign.error()));
  EXPECT_FALSE(files.exists(u"C:\\Root\\bad"));
  // The source is back at two links once the foreign name has been removed.
  EXPECT_EQ(files.entry(u"C:\\Root\\src")->links, 2u);

  // When that delete fails, its error is returned and the link stays.
  files.fail(FsOp::set_disposition, u"C:\\Root\\bad", sys::kErrorInvalidParameter);
  // The scripted delete failure on the new name is what is returned, not the identity error.
  EXPECT_EQ(code_of(create_hard_link_checked(files, u"C:\\Root\\src", u"C:\\Root\\bad", {})),
            sys::kErrorInvalidParameter);
  EXPECT_TRUE(files.exists(u"C:\\Root\\bad"));

  // A link reached through a junction is not the entry its path names: it is not deleted.
  files.add_junction(u"C:\\Root\\j", u"C:\\Root\\Sub");
  // The link is made in Sub through the junction; the result is a foreign identity, yet Sub\l
  // remains.
  auto elsewhere = create_hard_link_checked(files, u"C:\\Root\\src", u"C:\\Root\\j\\l", {1, 2});
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(is_foreign_identity(elsewhere.error()));
  EXPECT_TRUE(files.exists(u"C:\\Root\\Sub\\l"));

  // With the volume flags cleared, the link is refused with invalid function.
  files.set_volume_flags(u'C', 0);
  EXPECT_EQ(code_of(create_hard_link_checked(files, u"C:\\Root\\src", u"C:\\Root\\n", id)),
            sys::kErrorInvalidFunction);
  // No handle stays open after any of these paths.
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(PrimitivesTest, DurableWriteGoesThroughAFlushedTemporary) {
  files.add_file(u"C:\\Root\\txn.json", "old");
  files.clear_calls();
  ASSERT_TRUE(write_file_durably(files, u"C:\\Root\\txn.json", as_bytes("new")));
  EXPECT_EQ(files.contents(u"C:\\Root\\txn.json"), "new");
  EXPECT_FALSE(files.exists(u"C:\\Root\\txn.json.tmp"));
  const auto& calls = files.calls();
  // Exactly four calls: create the temporary with create-new, write, flush, then a write-through
  // move that replaces the target.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, FsOp::create_file);
  EXPECT_EQ(calls[0].path, u"C:\\Root\\txn.json.tmp");
  EXPECT_EQ(calls[0].disposition, sys::kCreateNew);
  EXPECT_EQ(calls[1].op, FsOp::write);
  EXPECT_EQ(calls[2].op, FsOp::flush);
  EXPECT_EQ(calls[3].op, FsOp::move_file);
  EXPECT_EQ(calls[3].other, u"C:\\Root\\txn.json");
  EXPECT_EQ(calls[3].flags, sys::kMoveReplaceExisting | sys::kMoveWriteThrough);
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(PrimitivesTest, DurableWriteFailureLeavesTheTargetAndTheNextWriteReplacesTheTemporary) {
  files.add_file(u"C:\\Root\\f", "old");
  // The one scripted flush failure leaves the temporary holding the partial data and the target
  // untouched.
  files.fail(FsOp::flush, u"C:\\Root\\f.tmp", 1117, 1);
  EXPECT_EQ(code_of(write_file_durably(files, u"C:\\Root\\f", as_bytes("half"))), 1117u);
  EXPECT_EQ(files.contents(u"C:\\Root\\f"), "old");
  EXPECT_EQ(files.contents(u"C:\\Root\\f.tmp"), "half");
  // The next write has to get past that stale temporary, even though its create uses create-new.
  ASSERT_TRUE(write_file_durably(files, u"C:\\Root\\f", as_bytes("new")));
  EXPECT_EQ(files.contents(u"C:\\Root\\f"), "new");
  EXPECT_FALSE(files.exists(u"C:\\Root\\f.tmp"));
}

TEST_F(PrimitivesTest, DurableWriteNeverFollowsOrTruncatesWhatIsPlantedAtTheTemporaryName) {
  files.add_file(u"C:\\Root\\victim", "keep");
  // A symlink at the temporary name is neither followed nor written through; the victim keeps its
  // contents.
  files.add_symlink(u"C:\\Root\\a.tmp", u"C:\\Root\\victim", false);
  ASSERT_TRUE(write_file_durably(files, u"C:\\Root\\a", as_bytes("mine")));
  EXPECT_EQ(files.contents(u"C:\\Root\\victim"), "keep");
  EXPECT_EQ(files.contents(u"C:\\Root\\a"), "mine");
  // A link to nothing yet: creating through it would make its target.
  files.add_symlink(u"C:\\Root\\e.tmp", u"C:\\Root\\Sub\\made", false);
  ASSERT_TRUE(write_file_durably(files, u"C:\\Root\\e", as_bytes("mine")));
  EXPECT_FALSE(files.exists(u"C:\\Root\\Sub\\made"));
  EXPECT_EQ(files.contents(u"C:\\Root\\e"), "mine");

  // A folder at that name is never removed: the write fails with the create's error.
  files.add_directory(u"C:\\Root\\b.tmp");
  EXPECT_EQ(code_of(write_file_durably(files, u"C:\\Root\\b", as_bytes("x"))),
            sys::kErrorFileExists);
  EXPECT_TRUE(files.exists(u"C:\\Root\\b.tmp"));

  // A temporary held open by someone who does not share delete stays, and so does the target.
  files.add_file(u"C:\\Root\\c.tmp", "other");
  {
    // The holder shares read and write but not delete, so the stale temporary cannot be cleared
    // and the write stops with a sharing violation.
    auto held = files.hold(u"C:\\Root\\c.tmp", sys::kShareRead | sys::kShareWrite);
    EXPECT_EQ(code_of(write_file_durably(files, u"C:\\Root\\c", as_bytes("x"))),
              sys::kErrorSharingViolation);
  }
  EXPECT_EQ(files.contents(u"C:\\Root\\c.tmp"), "other");
  EXPECT_FALSE(files.exists(u"C:\\Root\\c"));

  // A caller-named temporary.
  ASSERT_TRUE(write_file_durably_via(files, u"C:\\Root\\d", u"C:\\Root\\d.7.tmp", as_bytes("7")));
  EXPECT_EQ(files.contents(u"C:\\Root\\d"), "7");
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(PrimitivesTest, VolumeFlushAndSupport) {
  ASSERT_TRUE(flush_volume(files, u"C:\\Root"));
  // Flushes are counted per drive letter.
  EXPECT_EQ(files.volume_flushes(u'C'), 1);
  // A UNC share path has no letter to flush, so it is refused as invalid input.
  auto share = flush_volume(files, u"\\\\server\\share\\Root");
  ASSERT_FALSE(share);
  EXPECT_EQ(text_of(share), "volume has no drive letter");
  EXPECT_EQ(share.error().kind, common::IoErrorKind::invalid_input);
  // The failure is scripted on C:\, the root the flush reaches for C:\Root.
  files.fail(FsOp::flush_volume, u"C:\\", sys::kErrorAccessDenied, 1);
  EXPECT_EQ(code_of(flush_volume(files, u"C:\\Root")), sys::kErrorAccessDenied);

  // The fake's default volume flags are supported; either of the two flags alone is not enough.
  EXPECT_TRUE(value_of(volume_is_supported(files, u"C:\\Root")));
  files.set_volume_flags(u'C', sys::kVolumeSupportsHardLinks);
  EXPECT_FALSE(value_of(volume_is_supported(files, u"C:\\Root")));
  files.set_volume_flags(u'C', sys::kVolumeSupportsPosixUnlinkRename);
  EXPECT_FALSE(value_of(volume_is_supported(files, u"C:\\Root")));
  files.fail(FsOp::volume_flags, u"C:\\", sys::kErrorInvalidFunction);
  EXPECT_EQ(code_of(volume_is_supported(files, u"C:\\Root")), sys::kErrorInvalidFunction);
}

TEST_F(PrimitivesTest, RenameByHandle) {
  files.add_file(u"C:\\Root\\a", "a");
  files.add_file(u"C:\\Root\\b", "b");
  auto handle = open_no_follow(files, u"C:\\Root\\a", sys::kDelete | sys::kFileReadAttributes);
  ASSERT_TRUE(handle);
  // Without replace, an existing target is refused with already exists; with replace, the handle's
  // file takes the target name and its contents.
  EXPECT_EQ(code_of(rename_by_handle(files, *handle, u"C:\\Root\\b", false)),
            sys::kErrorAlreadyExists);
  EXPECT_EQ(files.calls().back().flags, 0x42u);
  ASSERT_TRUE(rename_by_handle(files, *handle, u"C:\\Root\\b", true));
  EXPECT_EQ(files.calls().back().flags, 0x43u);
  EXPECT_EQ(files.contents(u"C:\\Root\\b"), "a");

  // The target's length decides before the call: 32,766 units are attempted, 32,767 are not.
  const Path longest = u"C:\\Root\\" + Path(32766 - 8, u'n');
  files.clear_calls();
  EXPECT_NE(text_of(rename_by_handle(files, *handle, longest, false)), "path too long");
  EXPECT_EQ(files.calls().size(), 1u);
  auto too_long = rename_by_handle(files, *handle, longest + u"n", false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(text_of(too_long), "path too long");
  EXPECT_EQ(too_long.error().kind, common::IoErrorKind::invalid_input);
  EXPECT_EQ(files.calls().size(), 1u);
}

TEST_F(PrimitivesTest, TrustedDirectoryOwner) {
  files.add_directory(u"C:\\Root\\admins");
  files.add_directory(u"C:\\Root\\system");
  files.set_owner(u"C:\\Root\\system", sys::Owner::local_system);
  files.add_directory(u"C:\\Root\\user");
  files.set_owner(u"C:\\Root\\user", sys::Owner::other);
  files.add_directory(u"C:\\Root\\nobody");
  files.set_owner(u"C:\\Root\\nobody", sys::Owner::none);
  files.add_file(u"C:\\Root\\file");
  files.add_junction(u"C:\\Root\\junction", u"C:\\Root\\admins");
  struct Case {
    const char16_t* path;
    bool trusted;
    std::uint32_t code;
  };
  // Folders owned by the fake's default owner or by local system pass; another owner, no owner, a
  // file or a junction is a foreign identity; an absent path keeps its not-found code.
  const Case cases[] = {
      {u"C:\\Root\\admins", true, 0},  {u"C:\\Root\\system", true, 0},
      {u"C:\\Root\\user", false, 0},   {u"C:\\Root\\nobody", false, 0},
      {u"C:\\Root\\file", false, 0},   {u"C:\\Root\\junction", false, 0},
      {u"C:\\Root\\absent", false, 2},
  };
  for (const Case& c : cases) {
    auto checked = check_trusted_directory_owner(files, c.path);
    EXPECT_EQ(checked.ok(), c.trusted);
    // Only error results are checked for foreign identity; the not-found case is checked by its
    // code instead.
    if (!c.trusted && c.code == 0 && !checked) {
      EXPECT_TRUE(is_foreign_identity(checked.error()));
    }
    if (c.code != 0) {
      EXPECT_EQ(code_of(checked), c.code);
    }
  }
  // A failed owner query returns its code rather than a refusal.
  files.fail(FsOp::owner, u"C:\\Root\\admins", sys::kErrorAccessDenied);
  EXPECT_EQ(code_of(check_trusted_directory_owner(files, u"C:\\Root\\admins")),
            sys::kErrorAccessDenied);
}

TEST_F(PrimitivesTest, CreateDirWithAcl) {
  ASSERT_TRUE(engine::create_dir_with_acl(files, u"C:\\Root\\new"));
  const auto made = files.entry(u"C:\\Root\\new");
  ASSERT_TRUE(made);
  // The new folder carries this fixed security descriptor in SDDL form.
  EXPECT_EQ(made->sddl,
            std::u16string(u"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)"));
  files.add_directory(u"C:\\Root\\old");
  // An existing folder is an error, and it is left without a descriptor.
  EXPECT_EQ(code_of(engine::create_dir_with_acl(files, u"C:\\Root\\old")),
            sys::kErrorAlreadyExists);
  EXPECT_FALSE(files.entry(u"C:\\Root\\old")->sddl);
}

}  // namespace
}  // namespace txn::fs
