#pragma once
// The Wine test profile: the one place where end-to-end test builds substitute platform facts
// that Wine 8 does not provide. It is compiled only with ZELVOR_WINE_TEST_PROFILE (the
// windows-e2e preset); in every other build each substitution below is an inline "no" and the
// checks that call it behave exactly as on Windows.
//
// Each substitution answers one question the real check asks in addition to its own test, so a
// caller reads: `real_fact || wine_test_profile::...(...)`.

#include <windows.h>

namespace common::win::wine_test_profile {

#if defined(ZELVOR_WINE_TEST_PROFILE)

inline constexpr bool kEnabled = true;

// The text that marks a build with the profile (tests look for it in the built executables).
const char* marker();

// Logs once that this build substitutes platform facts.
void announce();

// Wine runs every process with the token user S-1-5-21-0-0-0-1000 and never as LocalSystem
// (S-1-5-18): that user stands in for LocalSystem.
bool stands_in_for_local_system(PSID sid);

// Wine cannot set a file's owner (it always reads back as the Wine user): the Wine user stands in
// as a trusted owner of files and folders.
bool stands_in_for_trusted_owner(PSID sid);

// Wine cannot set or read back a file's DACL: the DACL part of a file check is passed over.
bool skip_file_dacl_check();

// Wine's TCP table reports owning pid 0 for every row: 0 stands in for the expected owner.
bool stands_in_for_tcp_owner(DWORD reported_pid);

// Wine fills the owner column of the TCP table with 0 (see stands_in_for_tcp_owner) and spends
// about a third of a second per owner-table call scanning every process: as long as the whole
// ownership window of a controller connection. The table is read without the owner column, and
// every row carries the 0 that Wine would have reported.
bool reads_tcp_table_without_owners();

// The grant of query access on the service's own process and token cannot pass under Wine: no
// process runs as LocalSystem, and Wine's process and token descriptors are owned by
// S-1-5-21-0-0-0-513 with inherit-only entries, a shape the grant refuses. Start-up passes the
// grant over; nothing else skips it.
bool skips_query_access_grant();

// Wine refuses SetFileInformationByHandle with FileRenameInfoEx (87): a rename by handle uses the
// classic FileRenameInfo class, which keeps the replace request but not the POSIX semantics or
// the read-only override.
bool uses_classic_rename_class();

// Wine refuses SetFileInformationByHandle with FileDispositionInfoEx (87): a delete by handle
// uses the classic FileDispositionInfo class, whose name stays until the last handle to the
// entry closes (no POSIX semantics).
bool uses_classic_disposition_class();

// Wine's volumes report neither FILE_SUPPORTS_HARD_LINKS nor FILE_SUPPORTS_POSIX_UNLINK_RENAME,
// although its hard links work: the installer's volume support test answers yes.
bool stands_in_for_volume_support();

// Wine cannot flush a volume handle ("\\.\C:"): the volume flush is passed over.
bool skips_volume_flush();

// Wine's final path of an entry drops the trailing dots and spaces of its last name (it gives
// "\\?\C:\x\a" for the file "a."), although the entry keeps them. A handle that reached its
// entry by a last name without them, not through a reparse point, shows that nothing was
// dropped (a lookup of "a" never reaches "a."): its final path stands at no cost, as long as no
// entry was renamed through another handle or moved by path since. Otherwise the last name
// is taken from the parent folder's listing, where the entry is found by its file index, so that
// "a." is never taken for an "a" beside it.
bool restores_final_name_ends();

#else

inline constexpr bool kEnabled = false;
inline void announce() {}
inline bool stands_in_for_local_system(PSID) {
  return false;
}
inline bool stands_in_for_trusted_owner(PSID) {
  return false;
}
inline bool skip_file_dacl_check() {
  return false;
}
inline bool stands_in_for_tcp_owner(DWORD) {
  return false;
}
inline bool reads_tcp_table_without_owners() {
  return false;
}
inline bool skips_query_access_grant() {
  return false;
}
inline bool uses_classic_rename_class() {
  return false;
}
inline bool uses_classic_disposition_class() {
  return false;
}
inline bool stands_in_for_volume_support() {
  return false;
}
inline bool skips_volume_flush() {
  return false;
}
inline bool restores_final_name_ends() {
  return false;
}

#endif

}  // namespace common::win::wine_test_profile
