// Which configurations of a stopped service show it the install's own: the process type, the
// account in any letter case and in no other spelling, and the image path this transaction
// recorded or configured (for the root its journal recorded), in the same form, quoted or bare,
// and in any letter case, as Windows compares paths.
#include "txn/engine/service_ownership.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "managed_v3/identity/rejection.h"

namespace txn::engine {
namespace {

const std::string kRoot = "C:\\Apps\\Zelvor";
const std::string kConfigured = "\"C:\\Apps\\Zelvor\\resources\\zelvor-service.exe\"";
const std::string kRecorded = "C:\\Old\\resources\\zelvor-service.exe";

TEST(ServiceOwnership, AStoppedServiceIsTheInstallsOwnOnlyByItsConfiguration) {
  struct Case {
    const char* what;
    std::function<void(model::ScmConfig&)> change;
    // The service before the transaction, as the journal recorded it: none for a first install.
    bool recorded;
    bool own;
  };
  const Case cases[] = {
      {"as configured, after a first install", {}, false, true},
      {"as configured, after an update", {}, true, true},
      {"the account in other letters", [](model::ScmConfig& c) { c.account = "LOCALSYSTEM"; },
       false, true},
      {"the account with a dot in front", [](model::ScmConfig& c) { c.account = ".\\LocalSystem"; },
       false, false},
      {"the account of another service",
       [](model::ScmConfig& c) { c.account = "NT AUTHORITY\\LocalService"; }, false, false},
      {"the account one letter longer", [](model::ScmConfig& c) { c.account = "LocalSystems"; },
       false, false},
      {"a shared process", [](model::ScmConfig& c) { c.service_type = "share_process"; }, false,
       false},
      {"the image as the update recorded it",
       [](model::ScmConfig& c) { c.binary_path = kRecorded; }, true, true},
      {"that image after a first install, which recorded none",
       [](model::ScmConfig& c) { c.binary_path = kRecorded; }, false, false},
      {"another image",
       [](model::ScmConfig& c) { c.binary_path = "\"C:\\Other\\zelvor-service.exe\""; }, true,
       false},
      {"the configured image without its quotes",
       [](model::ScmConfig& c) {
         c.binary_path = "C:\\Apps\\Zelvor\\resources\\zelvor-service.exe";
       },
       true, false},
      // One file to Windows, whatever the letters the root was typed in.
      {"the configured image in other letters",
       [](model::ScmConfig& c) {
         c.binary_path = "\"c:\\apps\\ZELVOR\\Resources\\zelvor-service.exe\"";
       },
       false, true},
      {"the recorded image in other letters",
       [](model::ScmConfig& c) { c.binary_path = "c:\\OLD\\resources\\Zelvor-Service.exe"; }, true,
       true},
      {"the recorded image quoted, where it was bare",
       [](model::ScmConfig& c) { c.binary_path = "\"" + kRecorded + "\""; }, true, false},
      {"the configured image with an argument after it",
       [](model::ScmConfig& c) { c.binary_path = kConfigured + " --debug"; }, true, false},
      {"the configured image of a root beside it",
       [](model::ScmConfig& c) {
         c.binary_path = "\"C:\\Apps\\Zelvor2\\resources\\zelvor-service.exe\"";
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::ScmConfig config = model::desired_scm_config(kRoot);
    ASSERT_EQ(config.binary_path, kConfigured);
    config.start_type = "disabled";
    if (c.change) c.change(config);
    model::Journal journal;
    journal.root.path = kRoot;
    if (c.recorded) {
      journal.scm_before = model::desired_scm_config("C:\\Old");
      journal.scm_before->binary_path = kRecorded;
    }
    const auto checked = check_configured_as_own(config, journal);
    EXPECT_EQ(checked.ok(), c.own);
    if (!checked) {
      EXPECT_TRUE(managed_v3::identity::is_identity_rejected(checked.error()));
    }
  }
}

// A root whose name ends in a dot is configured in the verbatim form, which alone reaches it: the
// plain form of the same text names another folder ("C:\Apps\Zelvor"), so it is not the path the
// transaction configured, whatever its letters.
TEST(ServiceOwnership, AVerbatimImageIsOnlyEverItsVerbatimSelf) {
  model::Journal journal;
  journal.root.path = "\\\\?\\C:\\Apps\\Zelvor.";
  const model::ScmConfig configured = model::desired_scm_config(journal.root.path);
  ASSERT_EQ(configured.binary_path, "\"\\\\?\\C:\\Apps\\Zelvor.\\resources\\zelvor-service.exe\"");
  struct Case {
    const char* binary_path;
    bool own;
  };
  const Case cases[] = {
      {"\"\\\\?\\c:\\apps\\ZELVOR.\\resources\\zelvor-service.exe\"", true},
      {"\"C:\\Apps\\Zelvor.\\resources\\zelvor-service.exe\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary_path);
    model::ScmConfig config = configured;
    config.binary_path = c.binary_path;
    EXPECT_EQ(check_configured_as_own(config, journal).ok(), c.own);
  }
}

}  // namespace
}  // namespace txn::engine
