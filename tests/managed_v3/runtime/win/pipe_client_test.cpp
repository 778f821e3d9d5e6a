/*
 * Checks a PipeClient built over a ClientIdentity: one client matches another only when the
 * process facts agree, one user another when the SIDs agree, and liveness follows the client's
 * process handle. Each client gets its own handle, either a copy of this process or of a suspended
 * child that the test ends.
 */
#include "managed_v3/runtime/win/pipe_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/win/start_process.h"

namespace {

using managed_v3::identity::ClientFacts;
using managed_v3::identity::ClientIdentity;
using managed_v3::identity::HandleChain;
using managed_v3::runtime::win::PipeClient;

// The only rights each client's handle carries: waiting on the process and limited queries about
// it.
constexpr DWORD kAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// Each call yields a new handle, so every client owns and closes its own; a failed copy fails the
// test and yields an empty handle.
common::win::UniqueHandle own_process() {
  HANDLE copy = nullptr;
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                                &copy, kAccess, FALSE, 0));
  return common::win::UniqueHandle(copy);
}

// A suspended copy of this test program, ended by the test.
struct Child {
  // 32768 wide characters is the longest path Windows allows. Listing tests would end the child at
  // once, but created suspended it never runs until terminated.
  Child() {
    std::vector<wchar_t> path(32768);
    ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring command = L"\"" + std::wstring(path.data()) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(test_support::create_process(path.data(), command.data(), FALSE,
                                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                             &startup, &info));
    process.reset(info.hProcess);
    ::CloseHandle(info.hThread);
    pid = info.dwProcessId;
  }
  ~Child() {
    if (process) ::TerminateProcess(process.get(), 1);
  }
  common::win::UniqueHandle process;
  DWORD pid = 0;
};

std::shared_ptr<PipeClient> pipe_client(common::win::UniqueHandle process, ClientFacts facts) {
  return std::make_shared<PipeClient>(
      std::make_shared<ClientIdentity>(std::move(process), std::move(facts), HandleChain{}));
}

TEST(PipeClient, ComparesClientsByProcessAndUsersBySid) {
  const ClientFacts facts{::GetCurrentProcessId(), 1234, 1, {1, 5, 0, 0, 0, 0, 0, 5, 21}};
  auto first = pipe_client(own_process(), facts);
  auto same = pipe_client(own_process(), facts);
  ClientFacts restarted = facts;
  // Same id and user but a different creation time: a new process that reuses the id is another
  // client of the same user.
  restarted.creation_time = 5678;
  auto other_process = pipe_client(own_process(), restarted);
  ClientFacts stranger_facts = facts;
  // Only the SID's last byte differs, which is enough to make both the user and the client differ.
  stranger_facts.user_sid.back() = 22;
  auto stranger = pipe_client(own_process(), stranger_facts);

  EXPECT_TRUE(first->is_alive());
  EXPECT_TRUE(first->same_client(*same));
  EXPECT_FALSE(first->same_client(*other_process));
  EXPECT_TRUE(first->same_user(*other_process));
  EXPECT_FALSE(first->same_user(*stranger));
  EXPECT_FALSE(first->same_client(*stranger));
}

TEST(PipeClient, AClientWhoseProcessEndedIsNotAlive) {
  Child child;
  ASSERT_TRUE(child.process);
  // The client's own copy, so ending the child through child.process tests what the client sees
  // through a second handle.
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), child.process.get(), ::GetCurrentProcess(),
                                &copy, kAccess, FALSE, 0));
  auto client = pipe_client(common::win::UniqueHandle(copy), ClientFacts{child.pid, 1, 1, {1}});
  EXPECT_TRUE(client->is_alive());
  ASSERT_TRUE(::TerminateProcess(child.process.get(), 1));
  // Ensures the process has really ended before liveness is asked.
  ASSERT_EQ(::WaitForSingleObject(child.process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(client->is_alive());
}

}  // namespace
