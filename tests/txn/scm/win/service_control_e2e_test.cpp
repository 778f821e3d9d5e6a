// The installer's service operations end to end under Wine's service control manager, with the
// windows-e2e service (the Wine test profile stands in for LocalSystem and trusted owners): the
// service is created, configured, started, verified over its real pipe, stopped after its
// identity proof and deleted; a pipe of the same name served by another process, and a service
// binary outside the install's "resources" folder, are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service_test_support.h"
#include "tests/common/checked.h"
#include "tests/e2e/service_fixture.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/engine/service_steps.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_delete.h"
#include "txn/scm/service_query.h"
#include "txn/scm/service_run.h"

namespace txn::scm {
namespace {

using namespace std::chrono_literals;

std::string narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

using test_support::outcome;

// The configuration the installer writes for a service binary.
model::ScmConfig config_for(const std::wstring& binary) {
  return test_support::service_config("\"" + narrow(binary) + "\"", "demand");
}

std::u16string units(const std::wstring& text) {
  return std::u16string(text.begin(), text.end());
}

class InstalledService : public testing::Test {
 protected:
  test_support::ServiceCleanup cleanup_;
  e2e::InstallRoot root_{"txn"};
  test_support::RealServices real_;
};

TEST_F(InstalledService, CreatedStartedVerifiedStoppedAndDeleted) {
  ASSERT_TRUE(root_.ready());
  // The configuration the installer wants for this root.
  const model::ScmConfig desired = model::desired_scm_config(narrow(root_.path()));
  ASSERT_EQ(outcome(engine::ensure_service(real_.system, desired, false)), "ok");
  auto stopped = engine::query_service_stable(real_.system);
  ASSERT_TRUE(stopped.ok() && stopped->has_value()) << outcome(stopped);
  EXPECT_EQ((*stopped)->config, desired);
  EXPECT_EQ((*stopped)->state, ServiceRunState::stopped);

  ASSERT_EQ(outcome(engine::start_and_verify_service(real_.system, units(root_.service_exe()))),
            "ok");
  auto running = engine::query_service_stable(real_.system);
  ASSERT_TRUE(running.ok() && running->has_value());
  EXPECT_EQ((*running)->state, ServiceRunState::running);
  // Verifying a running service again starts nothing new.
  EXPECT_EQ(outcome(engine::start_and_verify_service(real_.system, units(root_.service_exe()))),
            "ok");

  ASSERT_EQ(outcome(stop_and_wait(real_.services, real_.clock, 30s)), "ok");
  auto after = query_config(real_.services);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->state, ServiceRunState::stopped);
  // Stopping a stopped service proves it again and sends nothing.
  EXPECT_EQ(outcome(stop_and_wait(real_.services, real_.clock, 30s)), "ok");

  ASSERT_EQ(test_support::value_of(delete_service(real_.services)), Deletion::gone);
  auto gone = query_config(real_.services);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(InstalledService, APipeOfTheSameNameServedByAnotherProcessIsRefused) {
  ASSERT_TRUE(root_.ready());
  // A running "zelvor_service" that serves no pipe, and this process serving the pipe's name.
  const std::u16string stand_in = test_support::stand_in_command();
  model::ScmConfig config = config_for(L"");
  config.binary_path = std::string(stand_in.begin(), stand_in.end());
  ASSERT_EQ(outcome(engine::ensure_service(real_.system, config, true)), "ok");
  common::win::UniqueHandle impostor(::CreateNamedPipeW(
      L"\\\\.\\pipe\\zelvor-service-v3", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(impostor.valid());
  common::win::UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected.get();
  ::ConnectNamedPipe(impostor.get(), &overlapped);

  auto verified = engine::start_and_verify_service(real_.system, units(root_.service_exe()));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text, "service_identity_rejected");
  // The impostor was reached, and nothing was written to it.
  EXPECT_EQ(::WaitForSingleObject(connected.get(), 0), WAIT_OBJECT_0);
  DWORD available = 0;
  ::PeekNamedPipe(impostor.get(), nullptr, 0, nullptr, &available, nullptr);
  EXPECT_EQ(available, 0u);
}

TEST_F(InstalledService, AServiceBinaryOutsideResourcesIsRefused) {
  ASSERT_TRUE(root_.ready());
  // The same program, registered from another folder of the root.
  const std::wstring other = root_.path() + L"\\other";
  const std::wstring copy = other + L"\\zelvor-service.exe";
  ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
  ASSERT_TRUE(::CopyFileW(root_.service_exe().c_str(), copy.c_str(), FALSE));
  ASSERT_EQ(outcome(engine::ensure_service(real_.system, config_for(copy), false)), "ok");
  auto verified = engine::start_and_verify_service(real_.system, units(root_.service_exe()));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text, "service_identity_rejected");
  // Proven from its own configuration, it is still stopped cleanly.
  EXPECT_EQ(outcome(stop_and_wait(real_.services, real_.clock, 30s)), "ok");
  ::DeleteFileW(copy.c_str());
  ::RemoveDirectoryW(other.c_str());
}

TEST_F(InstalledService, ABinaryInAVolumesRootFolderIsUnsafe) {
  ASSERT_TRUE(root_.ready());
  const std::wstring top = L"C:\\zelvor-service.exe";
  ASSERT_TRUE(::CopyFileW(root_.service_exe().c_str(), top.c_str(), FALSE));
  ASSERT_EQ(outcome(engine::ensure_service(real_.system, config_for(top), false)), "ok");
  EXPECT_EQ(outcome(stop_and_wait(real_.services, real_.clock, 5s)), "unsafe_installation");
  ::DeleteFileW(top.c_str());
}

}  // namespace
}  // namespace txn::scm
