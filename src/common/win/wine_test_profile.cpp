// Compiled only into the windows-e2e build (ZELVOR_WINE_TEST_PROFILE).
#include "common/win/wine_test_profile.h"

#include <sddl.h>

#include "common/log.h"

#if !defined(ZELVOR_WINE_TEST_PROFILE)
#error "the Wine test profile must not be built into a release"
#endif

namespace common::win::wine_test_profile {
namespace {

constexpr const char* kMarker = "ZELVOR-WINE-TEST-PROFILE";
constexpr const wchar_t* kWineUser = L"S-1-5-21-0-0-0-1000";

void announce_once() {
  // A function-local static runs this lambda once even with concurrent callers, so the warning
  // appears once per process however many checks call in.
  static const bool announced = [] {
    common::log::warn(std::string("built with the wine test profile: ") + kMarker);
    return true;
  }();
  (void)announced;
}

// Converts the string SID on each call and compares. A null or malformed SID never matches, and a
// failed conversion answers no.
bool is_wine_user(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  PSID wine = nullptr;
  if (!::ConvertStringSidToSidW(kWineUser, &wine)) return false;
  // The converted SID is freed only after the comparison has been taken into a local.
  const bool same = ::EqualSid(sid, wine) != FALSE;
  ::LocalFree(wine);
  return same;
}

}  // namespace

const char* marker() {
  return kMarker;
}

void announce() {
  announce_once();
}

bool stands_in_for_local_system(PSID sid) {
  announce_once();
  return is_wine_user(sid);
}

bool stands_in_for_trusted_owner(PSID sid) {
  announce_once();
  return is_wine_user(sid);
}

bool skip_file_dacl_check() {
  announce_once();
  // Answers yes unconditionally, like the other switches below; each logs the announcement first.
  return true;
}

// Only a reported owner of 0 stands in; any other pid must still pass the caller's real test.
bool stands_in_for_tcp_owner(DWORD reported_pid) {
  announce_once();
  return reported_pid == 0;
}

bool reads_tcp_table_without_owners() {
  announce_once();
  return true;
}

bool skips_query_access_grant() {
  announce_once();
  return true;
}

bool uses_classic_rename_class() {
  announce_once();
  return true;
}

bool uses_classic_disposition_class() {
  announce_once();
  return true;
}

bool stands_in_for_volume_support() {
  announce_once();
  return true;
}

bool skips_volume_flush() {
  announce_once();
  return true;
}

bool restores_final_name_ends() {
  announce_once();
  return true;
}

}  // namespace common::win::wine_test_profile
