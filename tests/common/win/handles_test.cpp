/*
 * Tests UniqueHandle, the owning wrapper for system handles. It must not be copyable, must move
 * without throwing, must close on destruction, must hold INVALID_HANDLE_VALUE as empty, and must
 * give ownership back on release. Other tests check that a job from create_kill_on_close_job ends
 * its process when its last handle closes, and check the wide and narrow text conversions.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "common/win/handles.h"
#include "common/win/kill_on_close_job.h"
#include "common/win/text.h"
#include "tests/common/checked.h"
#include "tests/common/win/start_process.h"

namespace {

using common::win::UniqueHandle;

static_assert(!std::is_copy_constructible_v<UniqueHandle>);
static_assert(!std::is_copy_assignable_v<UniqueHandle>);
static_assert(std::is_nothrow_move_constructible_v<UniqueHandle>);

// GetHandleInformation fails on a handle that is no longer open, so it serves as an open check.
bool is_open(HANDLE h) {
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) != FALSE;
}

TEST(OwnedHandle, ClosesOnDropAndMovesOwnership) {
  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    UniqueHandle first(raw);
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(OwnedHandle, InvalidHandleValueIsEmpty) {
  UniqueHandle h(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(h.valid());
}

TEST(OwnedHandle, ReleaseGivesUpOwnership) {
  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    UniqueHandle h(raw);
    EXPECT_EQ(h.release(), raw);
  }
  // release left the handle open, so the test closes it itself.
  EXPECT_TRUE(is_open(raw));
  ::CloseHandle(raw);
}

TEST(OwnedHandle, JobKillsItsProcessWhenClosed) {
  // The job every child and core runs in: closing its last handle must end them.
  auto made = common::win::create_kill_on_close_job();
  ASSERT_TRUE(made);
  common::win::JobHandle job = std::move(made).value();
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  wchar_t cmd[] = L"cmd.exe /c ping -n 30 127.0.0.1 >nul";
  // The process starts suspended so that it joins the job before running, and the ping keeps it
  // alive long past the wait unless the job ends it.
  ASSERT_TRUE(test_support::create_process(nullptr, cmd, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                           nullptr, nullptr, &si, &pi))
      << "CreateProcessW failed with " << ::GetLastError();
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  ASSERT_TRUE(::AssignProcessToJobObject(job.get(), process.get()));
  ::ResumeThread(thread.get());
  // Closing the only job handle must end the process, so the wait returns signalled well within
  // its 10 seconds.
  job.reset();
  EXPECT_EQ(::WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
}

TEST(WideText, RefusesEmbeddedNulAndConvertsBack) {
  EXPECT_FALSE(common::win::wide(std::string("a\0b", 3)));
  auto w = common::win::wide("C:\\Program Files\\Zelvor \xE2\x82\xAC");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, L"C:\\Program Files\\Zelvor \u20ac");
  EXPECT_EQ(test_support::value_of(common::win::narrow(*w)),
            "C:\\Program Files\\Zelvor \xE2\x82\xAC");
}

}  // namespace
