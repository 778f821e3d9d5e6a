// The identity layer against the real system under Wine (release build: no stand-ins).
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <map>
#include <string>
#include <vector>

#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/trusted_walk.h"
#include "managed_v3/identity/win/client_identity.h"
#include "managed_v3/identity/win/file_identity.h"
#include "managed_v3/identity/win/live_process.h"
#include "managed_v3/identity/win/process_image.h"
#include "managed_v3/identity/win/trusted_path.h"
#include "managed_v3/identity/win/trusted_walk_system.h"
#include "test_support.h"
#include "tests/common/checked.h"
#include "tests/common/win/granted_access.h"
#include "tests/common/win/recorded_calls.h"
#include "tests/common/win/start_process.h"

namespace managed_v3::identity {
namespace {

using common::win::UniqueHandle;
using test_support::value_of;

// Runs the real trusted walk and returns its refusal value. A path that unexpectedly passes fails
// the EXPECT here and yields 0xFFFFFFFF, so the caller's EXPECT_EQ fails too instead of comparing
// against a real code.
std::uint32_t refusal_of(std::wstring_view path) {
  auto chain = open_trusted_path(path);
  EXPECT_FALSE(chain.ok());
  return chain.ok() ? 0xFFFFFFFF : chain.error().value();
}

// Skipped off Wine because the expected values depend on Wine reporting its one user as every
// owner; on a real system these paths could pass.
TEST(OpenTrustedPath, WineFileOwnersAreRefused) {
  if (!test_support::running_under_wine()) GTEST_SKIP() << "Wine's owners only";
  // Wine reports its one user as the owner of every file: the walk stops at the root.
  EXPECT_EQ(refusal_of(L"C:\\"), 0x010D0000u);
  EXPECT_EQ(refusal_of(L"C:\\windows\\system32\\kernel32.dll"), 0x010D0000u);
  // Forward slashes and a doubled separator give the same value as the plain paths, so this
  // spelling is not refused as a path form and still reaches the root.
  EXPECT_EQ(refusal_of(L"c:/windows//system32/"), 0x010D0000u);
}

TEST(OpenTrustedPath, RefusesPathFormsBeforeOpeningAnything) {
  // Drive-only, drive-relative and drive-less rooted paths share one value, while device-prefixed
  // and UNC paths share another, so a maintainer can tell the two path-form refusals apart.
  EXPECT_EQ(refusal_of(L"C:"), 0x00000000u);
  EXPECT_EQ(refusal_of(L"C:relative"), 0x00000000u);
  EXPECT_EQ(refusal_of(L"\\windows"), 0x00000000u);
  EXPECT_EQ(refusal_of(L"\\\\?\\C:\\windows"), 0x00010000u);
  EXPECT_EQ(refusal_of(L"\\\\server\\share\\x"), 0x00010000u);
}

TEST(OpenTrustedPath, MissingDriveFailsToOpenTheRoot) {
  const auto value = refusal_of(L"Q:\\nothing\\here");
  // Only the high half of the value is pinned; the low half must be nonzero but its exact value is
  // left open.
  EXPECT_EQ(value & 0xFFFF0000u, 0x01050000u) << std::hex << value;
  EXPECT_NE(value & 0xFFFFu, 0u);
}

// What the walk's opens of components handed to the system.
std::vector<test_support::RecordedOpen> component_opens;

// Records the open and refuses it with a sharing violation.
HANDLE WINAPI recording_open(LPCWSTR name, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                             HANDLE template_file) {
  // Keeps a copy of every argument so the test can inspect them after the walk's open returns.
  component_opens.push_back(test_support::recorded_open(name, access, share, attributes,
                                                        disposition, flags, template_file));
  ::SetLastError(ERROR_SHARING_VIOLATION);
  // Returning INVALID_HANDLE_VALUE with a sharing violation set lets the caller see exactly which
  // last error open_component_with passes on.
  return INVALID_HANDLE_VALUE;
}

TEST(OpenTrustedPath, NulNeverReachesTheSystem) {
  WinTrustedWalkSystem system;
  // The explicit length of 12 keeps the embedded NUL; without it the string would end at the NUL
  // and the test would only check a harmless path.
  auto opened = system.open(std::u16string(u"C:\\windows\0x", 12));
  ASSERT_FALSE(opened.ok());
  // Error 0 marks a refusal made before any system call, unlike the sharing violation
  // recording_open would produce.
  EXPECT_EQ(opened.error(), 0u);
  // component_opens is global and shared with other tests, so it is emptied before counting this
  // call's opens.
  component_opens.clear();
  auto recorded = detail::open_component_with(&recording_open, std::u16string(u"C:\\a\0x", 6));
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), 0u);
  // Nothing recorded proves the NUL-containing path was refused before the open function was
  // called.
  EXPECT_TRUE(component_opens.empty());
}

// A component is opened as itself, never as what a junction or link there points to, so that the
// walk sees the reparse point and refuses it. Wine follows a host link whatever the flags, so they
// are read from the open's arguments.
TEST(OpenTrustedPath, AComponentIsOpenedWithoutFollowingAReparsePoint) {
  // Cleared first so the size check below counts only this call's open.
  component_opens.clear();
  auto opened = detail::open_component_with(&recording_open, u"C:\\a\\b");
  ASSERT_FALSE(opened.ok());
  // The error is the last error recording_open set, passed through unchanged.
  EXPECT_EQ(opened.error(), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(component_opens.size(), 1u);
  const test_support::RecordedOpen& open = component_opens[0];
  EXPECT_EQ(open.name, L"C:\\a\\b");
  // Read the owner, the DACL and the attributes, and let others read but not change it meanwhile.
  EXPECT_EQ(open.access, 0x00020080u);
  EXPECT_EQ(open.share, static_cast<DWORD>(FILE_SHARE_READ));
  // No security attributes, so the handle is not inheritable.
  EXPECT_FALSE(open.has_attributes);
  EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
  // Backup semantics (a folder can be opened) and no reparse follow.
  EXPECT_EQ(open.flags, 0x02200000u);
  EXPECT_FALSE(open.has_template);
}

// Wine's SDDL reads "D:NO_ACCESS_CONTROL" as an empty DACL: a NULL DACL is made by hand.
constexpr const wchar_t* kNullDacl = L"<owner SY, NULL DACL>";

// Builds an absolute descriptor owned by the system SID with a present but null DACL, then copies
// it to self-relative LocalAlloc memory that FileSecurity can own.
common::win::LocalMemory<void> null_dacl_descriptor() {
  SECURITY_DESCRIPTOR absolute{};
  common::win::LocalMemory<void> system_sid;
  EXPECT_TRUE(::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", system_sid.put()));
  EXPECT_TRUE(::SetSecurityDescriptorOwner(&absolute, system_sid.get(), FALSE));
  // TRUE with a null pointer makes the DACL present but null, which differs from the absent DACL
  // that "O:SY" gives; both cases appear in the table.
  EXPECT_TRUE(::SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
  DWORD size = 0;
  ::MakeSelfRelativeSD(&absolute, nullptr, &size);
  common::win::LocalMemory<void> relative(::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size));
  // The absolute descriptor points into system_sid, which dies on return; the self-relative copy
  // holds its own owner bytes and outlives both.
  EXPECT_TRUE(::MakeSelfRelativeSD(&absolute, relative.get(), &size));
  return relative;
}

// The walk with real descriptors made from SDDL and the real trusted SIDs; components are
// fakes that only name themselves.
struct SddlSystem {
  // A fake handle only carries its path, so information and security can look the component up.
  struct Handle {
    std::u16string path;
  };
  using Sids = TrustedSids;
  // The default "O:SYD:" is a system owner with an empty DACL, which the table shows passes.
  std::map<std::u16string, std::wstring> sddl;  // per component; missing: "O:SYD:"
  // Unlisted components get FileFacts{0x10, 1}; the test gives the leaf C:\a\f its own
  // FileFacts{0x20, 1}.
  std::map<std::u16string, FileFacts> facts;
  WinTrustedWalkSystem real;

  // Opening never fails, so every refusal in the table comes from the facts, the descriptor or the
  // trusted SIDs.
  common::Result<Handle, std::uint32_t> open(const std::u16string& path) { return Handle{path}; }
  common::Result<FileFacts, std::uint32_t> information(const Handle& h) {
    auto it = facts.find(h.path);
    return it == facts.end() ? FileFacts{0x10, 1} : it->second;
  }
  FileSecurity security(const Handle& h) {
    auto it = sddl.find(h.path);
    const std::wstring text = it == sddl.end() ? L"O:SYD:" : it->second;
    // kNullDacl is a marker, not SDDL, and is matched before parsing.
    if (text == kNullDacl) return FileSecurity::from_descriptor(null_dacl_descriptor());
    common::win::LocalMemory<void> descriptor;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        text.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr))
        << "bad SDDL in the test";
    return FileSecurity::from_descriptor(std::move(descriptor));
  }
  // Delegated to the real system so owners are judged against this machine's actual trusted SIDs.
  common::Result<Sids, std::uint32_t> trusted_sids() { return real.trusted_sids(); }
  bool is_trusted(const Sids& sids, std::span<const std::uint8_t> sid) {
    return real.is_trusted(sids, sid);
  }
};

// Each case sets the descriptor of one component of C:\a\f; the others keep the default that
// passes.
TEST(TrustedWalkWithDescriptors, OwnersAndEntries) {
  struct Case {
    const char* name;
    std::u16string component;
    std::wstring sddl;
    std::uint32_t value;  // 0 for success
  };
  const std::wstring ti = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  // Several cases grant users rights yet pass (adding files to the root, inherit-only creator
  // owner, a deny entry) while near neighbours fail, so each entry pins which rights and entry
  // kinds count.
  const Case cases[] = {
      {"system owner, system and everyone read", u"C:\\a",
       L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)", 0},
      {"administrators owner", u"C:\\a", L"O:BAD:(A;;FA;;;BA)", 0},
      {"trusted installer owner", u"C:\\a\\f", L"O:" + ti + L"D:(A;;FA;;;" + ti + L")", 0},
      {"owned by users", u"C:\\a", L"O:BUD:(A;;FA;;;SY)", 0x020D0000},
      {"owned by everyone on the root", u"C:\\", L"O:WDD:(A;;FA;;;SY)", 0x010D0000},
      {"null DACL", u"C:\\a", kNullDacl, 0x020C0000},
      {"no DACL at all", u"C:\\a", L"O:SY", 0x020C0000},
      {"no owner", u"C:\\a", L"D:(A;;FA;;;SY)", 0x020D0000},
      {"empty DACL", u"C:\\a", L"O:SYD:", 0},
      {"users may add files to a folder", u"C:\\a", L"O:SYD:(A;;0x2;;;BU)", 0x020F0000},
      {"users may add files and folders to the root", u"C:\\", L"O:SYD:(A;OICI;0x1200af;;;BU)", 0},
      {"users may delete children of the root", u"C:\\", L"O:SYD:(A;;0x40;;;BU)", 0x010F0000},
      {"users may write the file", u"C:\\a\\f", L"O:SYD:(A;;FW;;;BU)", 0x030F0000},
      {"authenticated users modify, inherited", u"C:\\a", L"O:SYD:(A;ID;0x1301bf;;;AU)",
       0x020F0000},
      {"inherit-only creator owner full control", u"C:\\a", L"O:SYD:(A;OICIIO;GA;;;CO)", 0},
      {"deny everyone everything", u"C:\\a", L"O:SYD:(D;;GA;;;WD)", 0},
  };
  for (const auto& c : cases) {
    // A fresh system per case so one case's descriptor never leaks into the next.
    SddlSystem system;
    system.sddl[c.component] = c.sddl;
    system.facts[u"C:\\a\\f"] = FileFacts{0x20, 1};
    auto chain = walk_trusted_path(system, u"C:\\a\\f");
    const std::uint32_t value = chain.ok() ? 0 : chain.error().value();
    EXPECT_EQ(value, c.value) << c.name << ": " << std::hex << value;
  }
}

// Compares two distinct files, a hard link to the first, and the first under another letter case.
TEST(FileIdentity, SameFileAndFinalPaths) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring folder =
      std::wstring(temp) + L"zid-files-" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring first = folder + L"\\First.txt";
  const std::wstring second = folder + L"\\second.txt";
  const std::wstring link = folder + L"\\link.txt";
  for (const auto& path : {first, second}) {
    // Created and closed at once so the later opens, which share only read and delete, are not
    // blocked.
    UniqueHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(f.valid());
  }
  ASSERT_TRUE(::CreateHardLinkW(link.c_str(), first.c_str(), nullptr));
  const auto open = [](const std::wstring& path) {
    return UniqueHandle(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  {
    auto a = open(first);
    // The same file by a differently cased name, to show identity does not depend on spelling.
    auto a_again = open(folder + L"\\FIRST.TXT");
    auto b = open(second);
    auto a_link = open(link);
    ASSERT_TRUE(a.valid() && a_again.valid() && b.valid() && a_link.valid());

    EXPECT_TRUE(value_of(same_file(a.get(), a_again.get())));
    // A hard link is the same file for same_file even though its final path differs below.
    EXPECT_TRUE(value_of(same_file(a.get(), a_link.get())));
    EXPECT_FALSE(value_of(same_file(a.get(), b.get())));

    // The same file opened with other letter case has the same normalised final path; a second
    // link to it does not.
    EXPECT_EQ(value_of(final_path_of_handle(a.get())),
              value_of(final_path_of_handle(a_again.get())));
    EXPECT_NE(value_of(final_path_of_handle(a.get())),
              value_of(final_path_of_handle(a_link.get())));
    // The final path keeps the case the file was created with.
    EXPECT_NE(value_of(final_path_of_handle(a.get())).find(L"First.txt"), std::wstring::npos);

    // An invalid handle is reported as an identity rejection, not passed through as a plain I/O
    // error.
    auto broken = same_file(a.get(), INVALID_HANDLE_VALUE);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(is_identity_rejected(broken.error()));
    auto no_path = final_path_of_handle(INVALID_HANDLE_VALUE);
    ASSERT_FALSE(no_path.ok());
    EXPECT_TRUE(is_identity_rejected(no_path.error()));
  }
  // The handles closed with the block above, so the files can be deleted here.
  for (const auto& path : {first, second, link}) ::DeleteFileW(path.c_str());
  ::RemoveDirectoryW(folder.c_str());
}

TEST(DuplicateLiveProcess, OnlyARunningChild) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  wchar_t command[] = L"cmd.exe /c exit 0";
  // Started suspended so the short-lived command cannot exit before the live-process checks.
  ASSERT_TRUE(test_support::create_process(nullptr, command, FALSE,
                                           CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                           &startup, &info));
  UniqueHandle child(info.hProcess);
  UniqueHandle thread(info.hThread);

  auto copy = duplicate_live_process(child.get());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->process_id, info.dwProcessId);
  // A distinct handle, so the caller may close the original without affecting the copy.
  EXPECT_NE(copy->handle.get(), child.get());
  // A zero-timeout wait that times out shows the child is still running.
  EXPECT_EQ(::WaitForSingleObject(copy->handle.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The copy has the child handle's rights, and no process the service starts later inherits it.
  EXPECT_EQ(test_support::granted_access(copy->handle.get()),
            test_support::granted_access(child.get()));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(copy->handle.get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  ::TerminateProcess(child.get(), 1);
  ::WaitForSingleObject(child.get(), 10000);
  // Once the child has ended, duplicating its handle is refused as a rejection.
  auto after_exit = duplicate_live_process(child.get());
  ASSERT_FALSE(after_exit.ok());
  EXPECT_TRUE(is_identity_rejected(after_exit.error()));

  // A child whose exit was collected has no handle left to give.
  EXPECT_FALSE(duplicate_live_process(nullptr).ok());
  // INVALID_HANDLE_VALUE has the same value as the current-process pseudo-handle, yet it is
  // refused and not taken for this process.
  EXPECT_FALSE(duplicate_live_process(INVALID_HANDLE_VALUE).ok());
}

TEST(ExpectedClientPath, BesideTheProgramsFolder) {
  auto expected = expected_client_path();
  ASSERT_TRUE(expected.ok());
  std::wstring folder = test_support::own_folder();
  // Drops the trailing backslash so find_last_of finds the parent's separator: "C:\t\bin\" becomes
  // "C:\t\bin", root "C:\t\", expected "C:\t\zelvor-client.exe".
  folder.pop_back();
  const std::wstring root = folder.substr(0, folder.find_last_of(L'\\') + 1);
  EXPECT_EQ(*expected, root + L"zelvor-client.exe");
}

TEST(IdentifyPipeClient, SecondProcessIsSeenAndRefusedForItsUntrustedImage) {
  auto client = test_support::start_client(test_support::helper_path());
  ASSERT_TRUE(client.connected());

  ULONG reported = 0;
  // Confirms the pipe reports the helper as its client before identity is checked.
  ASSERT_TRUE(::GetNamedPipeClientProcessId(client.server.get(), &reported));
  EXPECT_EQ(reported, client.process_id);

  int asked = 0;
  auto identity =
      identify_pipe_client(client.server.get(), [&]() -> common::IoResult<std::wstring> {
        ++asked;
        return test_support::helper_path();
      });
  // Process, times, token and session were read; the image's path is not trusted under Wine.
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(is_identity_rejected(identity.error()));

  // The overload without a supplier is refused too.
  auto default_path = identify_pipe_client(client.server.get());
  ASSERT_FALSE(default_path.ok());
  EXPECT_TRUE(is_identity_rejected(default_path.error()));
  client.finish();
}

TEST(IdentifyPipeClient, OwnPathFailureIsReportedAsItIs) {
  auto client = test_support::start_client(test_support::helper_path());
  ASSERT_TRUE(client.connected());
  auto identity = identify_pipe_client(client.server.get(), []() -> common::IoResult<std::wstring> {
    return common::fail(common::io_error(common::IoErrorKind::other, "current_exe", 122));
  });
  ASSERT_FALSE(identity.ok());
  // A supplier's failure comes back with its text and os_error as given, not turned into a
  // rejection.
  EXPECT_EQ(identity.error().text, "current_exe");
  EXPECT_EQ(identity.error().os_error, 122u);
  client.finish();
}

TEST(IdentifyPipeClient, NoClientOrAGoneClientIsRefusedEarly) {
  const std::wstring name = test_support::unique_pipe_name(L"empty");
  // A server end with no client ever connected.
  UniqueHandle unconnected(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                              4096, 4096, 0, nullptr));
  ASSERT_TRUE(unconnected.valid());
  int asked = 0;
  const auto path = [&]() -> common::IoResult<std::wstring> {
    ++asked;
    return test_support::helper_path();
  };
  auto identity = identify_pipe_client(unconnected.get(), path);
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(is_identity_rejected(identity.error()));

  auto client = test_support::start_client(test_support::helper_path());
  ASSERT_TRUE(client.connected());
  ::TerminateProcess(client.process.get(), 1);
  ::WaitForSingleObject(client.process.get(), 10000);
  // The helper is dead but the server end is still open.
  auto gone = identify_pipe_client(client.server.get(), path);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(is_identity_rejected(gone.error()));
  // Both refusals happen before the expected path is asked for.
  EXPECT_EQ(asked, 0);
}

TEST(VerifyProcessImage, RefusedWhenTheExpectedPathIsNotTrusted) {
  // The pseudo-handle of this test process is checked against the helper's path.
  auto chain = verify_process_image(test_support::helper_path(), ::GetCurrentProcess());
  ASSERT_FALSE(chain.ok());
  EXPECT_TRUE(is_identity_rejected(chain.error()));
}

}  // namespace
}  // namespace managed_v3::identity
