// Identity end to end under Wine, with the Wine test profile standing in for the trusted owners
// that Wine cannot set: a real trusted walk, a real second process as the pipe client.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/client_identity.h"
#include "managed_v3/identity/win/process_image.h"
#include "managed_v3/identity/win/trusted_path.h"
#include "test_support.h"
#include "tests/common/win/granted_access.h"

namespace managed_v3::identity {
namespace {

class InstallTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = L"C:\\zid-" + std::to_wstring(::GetCurrentProcessId());
    install_ = root_ + L"\\Install";
    other_ = root_ + L"\\other";
    expected_ = install_ + L"\\zelvor-client.exe";
    elsewhere_ = other_ + L"\\renamed.exe";
    ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(install_.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(other_.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW(test_support::helper_path().c_str(), expected_.c_str(), TRUE));
    ASSERT_TRUE(::CopyFileW(test_support::helper_path().c_str(), elsewhere_.c_str(), TRUE));
  }
  static void TearDownTestSuite() {
    ::DeleteFileW(expected_.c_str());
    ::DeleteFileW(elsewhere_.c_str());
    // Left behind when a test that adds it fails half-way.
    ::DeleteFileW((install_ + L"\\second-link.exe").c_str());
    ::RemoveDirectoryW(install_.c_str());
    ::RemoveDirectoryW(other_.c_str());
    ::RemoveDirectoryW(root_.c_str());
  }

  static common::IoResult<ClientIdentityRef> identify(const test_support::ConnectedClient& client) {
    return identify_pipe_client(client.server.get(),
                                []() -> common::IoResult<std::wstring> { return expected_; });
  }

  static inline std::wstring root_, install_, other_, expected_, elsewhere_;
};

TEST_F(InstallTree, TrustedWalkOpensEveryComponent) {
  auto chain = open_trusted_path(expected_);
  ASSERT_TRUE(chain.ok()) << std::hex << chain.error().value();
  EXPECT_EQ(chain->size(), 4u);  // C:\, the test root, Install, the executable
  auto folder = open_trusted_path(install_ + L"\\");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->size(), 3u);
}

TEST_F(InstallTree, TheInstallsClientIsIdentified) {
  auto client = test_support::start_client(expected_);
  ASSERT_TRUE(client.connected());
  auto identity = identify(client);
  ASSERT_TRUE(identity.ok()) << identity.error().to_string();
  const ClientIdentity& id = **identity;
  EXPECT_EQ(id.process_id(), client.process_id);
  EXPECT_NE(id.creation_time(), 0u);
  EXPECT_EQ(test_support::sid_text(id.user_sid().data()), L"S-1-5-21-0-0-0-1000");
  EXPECT_EQ(id.image_handles().size(), 5u);  // the trusted chain and the image file
  EXPECT_TRUE(id.is_alive());
  EXPECT_TRUE(id.same_client(id));
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(client.process.get(), &created, &exited, &kernel, &user));
  EXPECT_EQ(id.creation_time(),
            std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime);
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(client.process_id, &session));
  EXPECT_EQ(id.session_id(), session);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(id.process(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  client.finish();
  EXPECT_FALSE(id.is_alive());

  // The process is kept for waiting and limited queries only, every folder and file only to
  // read its attributes and security.
  EXPECT_EQ(test_support::granted_access(id.process()), 0x00101000u);
  for (std::size_t i = 0; i < id.image_handles().size(); ++i) {
    EXPECT_EQ(test_support::granted_access(id.image_handles().at(i)), 0x00120080u) << i;
  }
}

TEST_F(InstallTree, ASecondInstanceIsAnotherClientOfTheSameUser) {
  auto first = test_support::start_client(expected_);
  auto second = test_support::start_client(expected_);
  ASSERT_TRUE(first.connected() && second.connected());
  auto a = identify(first);
  auto a_again = identify(first);
  auto b = identify(second);
  ASSERT_TRUE(a.ok() && a_again.ok() && b.ok());
  EXPECT_TRUE((*a)->same_client(**a_again));
  EXPECT_FALSE((*a)->same_client(**b));
  EXPECT_TRUE((*a)->same_user(**b));
  first.finish();
  second.finish();
}

TEST_F(InstallTree, AClientThatEndsWhileItIsIdentifiedIsRejected) {
  auto client = test_support::start_client(expected_);
  ASSERT_TRUE(client.connected());
  // It ends once its process, token and session have been read, before its image is checked.
  auto identity =
      identify_pipe_client(client.server.get(), [&]() -> common::IoResult<std::wstring> {
        ::TerminateProcess(client.process.get(), 1);
        ::WaitForSingleObject(client.process.get(), 10000);
        return expected_;
      });
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(is_identity_rejected(identity.error()));
}

TEST_F(InstallTree, ACopyInAnotherFolderIsRejected) {
  auto client = test_support::start_client(elsewhere_);
  ASSERT_TRUE(client.connected());
  auto identity = identify(client);
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(is_identity_rejected(identity.error()));
  client.finish();
}

TEST_F(InstallTree, StartedThroughOtherLetterCaseStillPasses) {
  std::wstring lower = expected_;
  for (auto& c : lower) c = static_cast<wchar_t>(::towlower(c));
  auto client = test_support::start_client(lower);
  ASSERT_TRUE(client.connected());
  auto identity = identify(client);
  EXPECT_TRUE(identity.ok());
  client.finish();
}

TEST_F(InstallTree, OnlyDriveLetterImagePathsAreOpened) {
  const auto image = [](std::wstring path) {
    return [path]() -> common::IoResult<std::wstring> { return path; };
  };
  EXPECT_TRUE(detail::verify_image_path(expected_, image(expected_)).ok());
  // The same file, but not by a plain drive-letter path: refused without opening it.
  for (const std::wstring& path : {L"\\\\?\\" + expected_, L"\\\\.\\" + expected_,
                                   L"\\\\localhost\\C$" + expected_.substr(2)}) {
    auto chain = detail::verify_image_path(expected_, image(path));
    ASSERT_FALSE(chain.ok());
    EXPECT_TRUE(is_identity_rejected(chain.error()));
  }
}

TEST_F(InstallTree, ASecondHardLinkOnTheClientRejectsEveryClient) {
  const std::wstring link = install_ + L"\\second-link.exe";
  ASSERT_TRUE(::CreateHardLinkW(link.c_str(), expected_.c_str(), nullptr));
  auto chain = open_trusted_path(expected_);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().value(), 0x03090000u);

  auto client = test_support::start_client(expected_);
  ASSERT_TRUE(client.connected());
  auto identity = identify(client);
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(is_identity_rejected(identity.error()));

  client.finish();

  // A running image cannot lose a link; with the client ended the link goes and trust returns.
  ASSERT_TRUE(::DeleteFileW(link.c_str()));
  auto again = test_support::start_client(expected_);
  ASSERT_TRUE(again.connected());
  EXPECT_TRUE(identify(again).ok());
  again.finish();
}

}  // namespace
}  // namespace managed_v3::identity
