// Configure, verify and commit, and finalize, over the fakes: the marks and the service's
// configuration on success, each failure before the commit as its fault, finalize's failures kept
// as the deferred fault, and which folders finalize prunes.

#include <gtest/gtest.h>

#include <functional>

#include "tests/common/checked.h"
#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/engine/configure_commit.h"
#include "txn/engine/finalize.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/place.h"
#include "txn/engine/scan_and_plan.h"
#include "txn/model/journal_json.h"
#include "txn/registry/entries.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"
#include "txn/tree/service_owned.h"

namespace txn::engine {
namespace {

using fake::FsOp;
using model::EngineFault;
using model::FailureReason;
using model::InstallOutcome;
using model::InstallStage;
using model::MarkKind;
using test_support::kPayload;
using test_support::kRoot;
using test_support::kStage;

// Installed folders missing from the payload are listed, but never the service's own folders or
// anything below them, and never files. Names match without regard to case: "Service-Logs" and
// ".ZELVOR-service-v3" count as the service's, and "Shared" matches the payload's "shared".
// "service-logsx" is still listed, because a name that only begins with a service folder's name
// does not count as one.
TEST(FilterServiceOwned, ListsOnlyFoldersThePayloadLacksOutsideTheServicesOwn) {
  using plan::ScanEntry;
  // The ids are arbitrary; only the kind decides whether an entry is a folder the filter may list.
  const ScanEntry folder{fs::EntryKind::directory, {0, 1}};
  const ScanEntry file{fs::EntryKind::file, {0, 2}};
  const plan::ScanMap installed = {{"Service-Logs", folder},  {"service-logs\\old", folder},
                                   {"service-logsx", folder}, {".ZELVOR-service-v3", folder},
                                   {"gone", folder},          {"gone\\deeper", folder},
                                   {"kept", folder},          {"Shared", folder},
                                   {"file.txt", file},        {"old-file", file}};
  // The payload's "shared" is lower case against the installed "Shared", which shows that matching
  // ignores case.
  const plan::ScanMap payload = {{"kept", folder}, {"shared", folder}, {"file.txt", file}};
  EXPECT_EQ(tree::filter_service_owned(installed, payload),
            (std::vector<std::string>{"gone", "gone\\deeper", "service-logsx"}));
}

// An update placed over the old install, ready for configure and commit.
class CommitTest : public testing::Test {
 protected:
  // Each test starts with the payload already placed and the journal holding the planned and
  // placing marks. Commit and finalize can then run without earlier steps getting in the way.
  CommitTest() {
    test_support::put_update(fake.files);
    // The folder exists before the scan, so the plan sees it as an installed folder the payload
    // lacks; it is the service's own, so finalize must keep it.
    fake.files.add_directories(kRoot + u"\\service-logs");
    ::test_support::value_of(scan_and_plan(system, context, std::nullopt));
    EXPECT_TRUE(place(system, context));
  }

  // Returns a copy of the marks, so a test can compare them against a later state.
  std::vector<model::JournalMark> marks() const { return context.journal->marks; }

  // Makes the next save of a mark fail by failing the move of the journal's .tmp file. The
  // expected faults report this as journal_write_failed.
  void fail_next_mark() {
    fake.files.fail(FsOp::move_file, journal_file_path(kStage) + u".tmp", sys::kErrorAccessDenied,
                    1);
  }

  // The declaration order matters: system is built from fake, so fake must come first.
  fake::FakeSystem fake;
  sys::System system = fake.system();
  RunContext context = test_support::apply_context();
};

// On the success path the whole run from configure to finalize ends with committed and every mark
// in order.
TEST_F(CommitTest, CommitsWithTheDesiredServiceAndFinalizes) {
  auto committed = configure_verify_commit(system, context);
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, InstallOutcome::committed);
  EXPECT_EQ(marks(), (std::vector<model::JournalMark>{MarkKind::planned, MarkKind::placing,
                                                      MarkKind::configured, MarkKind::committed,
                                                      MarkKind::finalizing, MarkKind::finalized}));
  auto service = scm::query_config(fake.services);
  ASSERT_TRUE(service && *service);
  EXPECT_EQ((*service)->config, model::desired_scm_config("C:\\Apps\\Zelvor"));
  EXPECT_EQ((*service)->state, scm::ServiceRunState::running);
  // The service is verified once, against the binary in the root rather than in the stage.
  ASSERT_EQ(fake.service_verifier.calls.size(), 1u);
  EXPECT_EQ(fake.service_verifier.calls[0].expected_binary,
            kRoot + u"\\resources\\zelvor-service.exe");
  // The C: volume is flushed exactly once, before the commit mark.
  EXPECT_EQ(fake.files.volume_flushes(u'C'), 1);
  EXPECT_FALSE(context.deferred_fault);

  // The registry entries name the root, and the folder the update dropped is gone with its
  // emptied parent; the service's own folders stay, even empty.
  auto location = registry::read_install_location(registry::machine_registry(fake.registry));
  ASSERT_TRUE(location && *location);
  // The install location is stored in quotes.
  EXPECT_EQ(**location, u"\"C:\\Apps\\Zelvor\"");
  // Only old\lib was in the plan, but old goes too, because it was left empty.
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\old"));
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\service-logs"));
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\.zelvor-service-v3"));
  // No handle is left open after commit and finalize.
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

// A failure before the commit mark is returned as the fault; the marks show how far the journal
// got. A failure during configure leaves planned and placing; a failure at verify or commit leaves
// configured as the last mark.
TEST_F(CommitTest, EveryFailureBeforeTheCommitMarkIsAFault) {
  struct Case {
    const char* what;
    std::function<void(fake::FakeSystem&, RunContext&)> arrange;
    EngineFault fault;
    std::vector<model::JournalMark> marks;
  };
  using fake::FakeServiceControl;
  const std::vector<model::JournalMark> placed = {MarkKind::planned, MarkKind::placing};
  const std::vector<model::JournalMark> configured = {MarkKind::planned, MarkKind::placing,
                                                      MarkKind::configured};
  // Each case runs on a fresh PlannedUpdate, so a failure armed by one case cannot reach the next.
  const Case cases[] = {
      {"root not Unicode",
       [](fake::FakeSystem&, RunContext& run) { run.root += char16_t(0xD800); },
       {InstallStage::configure, FailureReason::unsafe_object, std::nullopt, std::nullopt},
       placed},
      {"configuration",
       [](fake::FakeSystem& f, RunContext&) {
         f.services.fail(FakeServiceControl::Call::create_service, sys::kErrorAccessDenied);
       },
       {InstallStage::configure, FailureReason::scm_error, sys::kErrorAccessDenied, std::nullopt},
       placed},
      {"mark configured",
       [](fake::FakeSystem& f, RunContext&) {
         // The configured mark cannot be saved, and it is not kept in memory either.
         f.files.fail(FsOp::move_file, journal_file_path(kStage) + u".tmp", sys::kErrorAccessDenied,
                      1);
       },
       {InstallStage::configure, FailureReason::journal_write_failed, sys::kErrorAccessDenied,
        std::nullopt},
       placed},
      {"verification",
       [](fake::FakeSystem& f, RunContext&) {
         // The verifier's error carries no Win32 code, so the fault has none.
         f.service_verifier.result = common::fail(
             common::io_error(common::IoErrorKind::other, "startup_service_stopped_specific:1201"));
       },
       {InstallStage::verify, FailureReason::verify_failed, std::nullopt, std::nullopt},
       configured},
      {"start",
       [](fake::FakeSystem& f, RunContext&) {
         // A start that fails counts as a verify failure, and the fault keeps the start's error
         // code.
         f.services.fail(FakeServiceControl::Call::start, sys::kErrorServiceSpecificError);
       },
       {InstallStage::verify, FailureReason::verify_failed, sys::kErrorServiceSpecificError,
        std::nullopt},
       configured},
      {"volume flush",
       [](fake::FakeSystem& f, RunContext&) {
         // The flush happens at the commit stage but before the committed mark, so the marks stop
         // at configured.
         f.files.fail(FsOp::flush_volume, u"C:\\", sys::kErrorInvalidFunction);
       },
       {InstallStage::commit, FailureReason::volume_flush_failed, sys::kErrorInvalidFunction,
        std::nullopt},
       configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PlannedUpdate update;
    fake::FakeSystem& local = update.fake;
    sys::System& local_system = update.system;
    RunContext& run = update.context;
    // Placing is not part of the arrangement under test, so it must succeed.
    ASSERT_TRUE(place(local_system, run));
    c.arrange(local, run);
    auto result = configure_verify_commit(local_system, run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.fault);
    EXPECT_EQ(run.journal->marks, c.marks);
  }
}

// The hook arms the mark failure while the service is being verified, after the configured mark
// has been saved. The save that fails is therefore the commit mark's.
TEST_F(CommitTest, ACommitMarkThatCannotBeWrittenIsNotKept) {
  test_support::HookedVerifier verifier(fake.service_verifier, [&] { fail_next_mark(); });
  sys::System with_verifier = test_support::hooked_system(fake, verifier);
  auto result = configure_verify_commit(with_verifier, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (EngineFault{InstallStage::commit, FailureReason::journal_write_failed,
                                         sys::kErrorAccessDenied, std::nullopt}));
  EXPECT_EQ(marks(), (std::vector<model::JournalMark>{MarkKind::planned, MarkKind::placing,
                                                      MarkKind::configured}));
  // The journal on disk and the journal in memory agree, both without the commit mark.
  auto on_disk = read_journal_file(fake.files, kStage);
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ(::test_support::value_of(model::read_journal(**on_disk)).marks, marks());
}

// After the commit, a finalize failure does not undo the install. The outcome is
// committed_finalize_pending, the fault is kept in deferred_fault, and the journal stays
// unfinished until a second run completes it.
TEST_F(CommitTest, FinalizeFailuresAreDeferredAndLeaveTheJournalUnfinished) {
  ASSERT_TRUE(append_mark_and_save(fake.files, context, MarkKind::committed));
  const std::vector<model::JournalMark> committed = marks();
  struct Case {
    const char* what;
    std::function<void(fake::FakeSystem&)> arrange;
    EngineFault fault;
    std::optional<MarkKind> last;
    // Finalize finds the obsolete folders on disk, as a recovery's does.
    bool rescan = false;
    // What an administrator does before running again, beyond the failures going away.
    std::function<void(fake::FakeSystem&)> mend = {};
  };
  // The last mark shows where each case stopped. A failure to save finalizing leaves committed as
  // the last mark; any later failure leaves finalizing. When a folder is at fault, the fault names
  // it by its relative path.
  const Case cases[] = {
      {"mark finalizing",
       [](fake::FakeSystem& f) {
         f.files.fail(FsOp::move_file, journal_file_path(kStage) + u".tmp", sys::kErrorAccessDenied,
                      1);
       },
       {InstallStage::finalize, FailureReason::journal_write_failed, sys::kErrorAccessDenied,
        std::nullopt},
       MarkKind::committed},
      {"registry",
       [](fake::FakeSystem& f) {
         // The entry under the protocol key cannot be created.
         f.registry.inject(fake::FakeRegistry::Call::create_key,
                           std::u16string(registry::kProtocolKey), sys::kErrorAccessDenied);
       },
       {InstallStage::finalize, FailureReason::registry_failed, sys::kErrorAccessDenied,
        std::nullopt},
       MarkKind::finalizing},
      {"listing",
       [](fake::FakeSystem& f) {
         f.files.fail(FsOp::list_directory, kRoot + u"\\old\\lib", sys::kErrorAccessDenied);
       },
       {InstallStage::finalize, FailureReason::unsafe_object, sys::kErrorAccessDenied, "old\\lib"},
       MarkKind::finalizing},
      {"delete",
       [](fake::FakeSystem& f) {
         f.files.fail(FsOp::set_disposition, kRoot + u"\\old", sys::kErrorInvalidParameter);
       },
       {InstallStage::finalize, FailureReason::unsafe_object, sys::kErrorInvalidParameter, "old"},
       MarkKind::finalizing},
      // An editor's lock file: its name cannot be recorded, the folder that holds it is.
      {"refused name in a folder",
       [](fake::FakeSystem& f) { f.files.add_file(kRoot + u"\\old\\~$notes.txt", "lock"); },
       {InstallStage::finalize, FailureReason::unsafe_object, std::nullopt, "old"},
       MarkKind::finalizing,
       true,
       [](fake::FakeSystem& f) {
         // Moves the lock file out of the root, so old is empty again and can be pruned.
         ASSERT_TRUE(f.files.move_file(kRoot + u"\\old\\~$notes.txt", u"C:\\~$notes.txt", 0));
       }},
      {"refused name in the root",
       [](fake::FakeSystem& f) { f.files.add_file(kRoot + u"\\~$draft.docx", "x"); },
       {InstallStage::finalize, FailureReason::unsafe_object, std::nullopt, std::nullopt},
       MarkKind::finalizing,
       true,
       [](fake::FakeSystem& f) {
         ASSERT_TRUE(f.files.move_file(kRoot + u"\\~$draft.docx", u"C:\\~$draft.docx", 0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PlannedUpdate update;
    fake::FakeSystem& local = update.fake;
    sys::System& local_system = update.system;
    RunContext& run = update.context;
    ASSERT_TRUE(place(local_system, run));
    ASSERT_TRUE(append_mark_and_save(local.files, run, MarkKind::committed));
    c.arrange(local);
    // With the planned list cleared, finalize lists the folders on disk. That is how it comes
    // across the lock file added after the plan.
    if (c.rescan) run.obsolete_dirs.reset();
    // The failure does not make finalize itself fail; it reports the install as committed with
    // finalize pending.
    EXPECT_EQ(finalize(local_system, run), InstallOutcome::committed_finalize_pending);
    EXPECT_EQ(run.deferred_fault, c.fault);
    EXPECT_EQ(run.journal->marks.back(), model::JournalMark(*c.last));
    EXPECT_FALSE(model::is_finished(*run.journal));
    // The registry entries come before the folders: a folder that cannot be pruned leaves the
    // install with its entries written.
    if (c.fault.reason == FailureReason::unsafe_object) {
      // The registry entries are written before any folder is pruned, so a folder fault leaves
      // them in place.
      auto location = registry::read_install_location(registry::machine_registry(local.registry));
      ASSERT_TRUE(location);
      EXPECT_TRUE(location->has_value());
    }

    // Run again (as recover does, the folders found on disk), it finishes.
    local.files.clear_failures();
    if (c.mend) c.mend(local);
    run.obsolete_dirs.reset();
    run.deferred_fault.reset();
    EXPECT_EQ(finalize(local_system, run), InstallOutcome::committed);
    EXPECT_FALSE(local.files.exists(kRoot + u"\\old"));
    EXPECT_TRUE(model::is_finished(*run.journal));
  }
}

// Finalize removes empty folders the payload lacks, but keeps any folder that holds a file.
TEST_F(CommitTest, FinalizeKeepsFoldersThatHoldAnything) {
  ASSERT_TRUE(append_mark_and_save(fake.files, context, MarkKind::committed));
  // A user's file below the dropped folder, and an empty folder the payload never had.
  fake.files.add_file(kRoot + u"\\old\\mine.txt", "user");
  fake.files.add_directories(kRoot + u"\\stray\\empty");
  // The folders are found on disk rather than taken from the plan; otherwise stray would be
  // missed.
  context.obsolete_dirs.reset();
  EXPECT_EQ(finalize(system, context), InstallOutcome::committed);
  // old\lib is pruned, but old stays because it still holds the user's file.
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\old\\lib"));
  EXPECT_EQ(fake.files.contents(kRoot + u"\\old\\mine.txt"), "user");
  // stray goes together with its empty child, even though it never appeared in the plan.
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\stray"));
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\.zelvor-service-v3"));
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\service-logs"));
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

}  // namespace
}  // namespace txn::engine
