// The query-access grant against the real system under Wine (release build: no stand-ins),
// with descriptors built from SDDL and real process and token objects.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "managed_v3/identity/current_query_access/win/query_access.h"
#include "managed_v3/identity/rejection.h"
#include "tests/common/win/granted_access.h"
#include "tests/common/win/start_process.h"

namespace managed_v3::identity::current_query_access {
namespace {

using common::win::LocalMemory;
using common::win::UniqueHandle;

// Wine is detected by ntdll exporting wine_get_version. Tests that rely on Wine's token user skip
// when that export is absent.
bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Turns SDDL into a descriptor held by LocalMemory. A bad string fails the test but still returns
// the empty holder, so the caller receives a null descriptor rather than crashing here.
LocalMemory<void> descriptor(const std::wstring& sddl) {
  LocalMemory<void> d;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     d.put(), nullptr))
      << "bad SDDL in the test";
  return d;
}

// Gives the S-1-... text of a SID, or "?" when conversion fails. Copying each wchar_t into a char
// is enough because SID strings contain only "S", digits and hyphens.
std::string text_of(const SidBytes& sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &text)) return "?";
  std::string out;
  for (const wchar_t* p = text; *p; ++p) out.push_back(static_cast<char>(*p));
  ::LocalFree(text);
  return out;
}

// "A 0x101000 S-1-5-4" per entry (D for deny, I appended for inherited).
std::vector<std::string> render(const std::vector<AceRecord>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%x", e.mask);
    // Type 0 renders as "A" and any other type as "D". Any nonzero flags byte adds "I". For
    // example, an inherited deny of 0x1 to Everyone renders as "DI 0x1 S-1-1-0".
    out.push_back(std::string(e.type == 0 ? "A" : "D") + (e.flags ? "I " : " ") + mask + " " +
                  text_of(e.sid));
  }
  return out;
}

// A failure to get the SID fails the test but still returns an empty SidBytes, so the calling test
// keeps running and reports its own mismatches.
SidBytes interactive() {
  auto sid = interactive_sid();
  EXPECT_TRUE(sid.ok());
  return sid.ok() ? *sid : SidBytes{};
}

// Reads the owner and DACL of a kernel object as SDDL text. Tests compare this text before and
// after a grant to show nothing was written. It returns "?" when either the read or the conversion
// fails.
std::wstring security_text(HANDLE object) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &raw) != ERROR_SUCCESS) {
    return L"?";
  }
  // Takes ownership of the descriptor allocated by GetSecurityInfo, so it is freed on every return
  // path after this point.
  LocalMemory<void> owned(raw);
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      raw, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring out = text ? text : L"?";
  ::LocalFree(text);
  return out;
}

// Under Wine the process token's user is not LocalSystem. The result must be an identity
// rejection, not some other error.
TEST(RequireLocalSystem, WineProcessesAreNeverLocalSystem) {
  if (!running_under_wine()) GTEST_SKIP() << "Wine's token user only";
  auto system = require_local_system();
  ASSERT_FALSE(system.ok());
  EXPECT_TRUE(is_identity_rejected(system.error()));
}

// The refusal must carry os_error 0, because it is a rejection and not a failed system call. Both
// the process and the token must keep the exact owner and DACL text read beforehand.
TEST(GrantInteractiveQueryAccess, StopsAtTheAccountCheckAndChangesNothing) {
  if (!running_under_wine()) GTEST_SKIP() << "Wine's token user only";
  UniqueHandle token;
  // READ_CONTROL is all that security_text needs to read the token's owner and DACL.
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), READ_CONTROL, token.put()));
  const std::wstring process_before = security_text(::GetCurrentProcess());
  const std::wstring token_before = security_text(token.get());

  auto granted = grant_interactive_query_access();
  ASSERT_FALSE(granted.ok());
  EXPECT_TRUE(is_identity_rejected(granted.error()));
  EXPECT_EQ(granted.error().os_error, 0u);
  EXPECT_EQ(security_text(::GetCurrentProcess()), process_before);
  EXPECT_EQ(security_text(token.get()), token_before);
}

// Under Wine the grant stops at its account check; the handles it would work on are opened
// here. Each may read and rewrite its DACL and be queried, and nothing more.
TEST(OpenOwnObjects, OnlyToReadAndRewriteTheirDacls) {
  auto own = open_own_objects();
  ASSERT_TRUE(own.ok());
  // The expected masks are the exact grants described above for the process and the token handle.
  // Any extra right requested by open_own_objects makes these equalities fail.
  EXPECT_EQ(test_support::granted_access(own->process.get()), 0x00061000u);
  EXPECT_EQ(test_support::granted_access(own->token.get()), 0x00060008u);
  EXPECT_EQ(::GetProcessId(own->process.get()), ::GetCurrentProcessId());
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(own->process.get(), &flags));
  // The process handle must not be inheritable, so child processes do not receive it.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(Sids, InteractiveAndConversions) {
  const SidBytes grantee = interactive();
  // The interactive SID is 1 revision byte, 1 count byte, 6 authority bytes and one 4-byte
  // subauthority, which adds up to 12 bytes.
  EXPECT_EQ(grantee.size(), 12u);
  EXPECT_EQ(text_of(grantee), "S-1-5-4");
  auto system = sid_from_string(L"S-1-5-18");
  ASSERT_TRUE(system.ok());
  auto copied = copy_sid(system->get());
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(text_of(*copied), "S-1-5-18");
  EXPECT_FALSE(sid_from_string(L"not a sid").ok());
  // The length 11 keeps the embedded NUL and "-1" in the string. A parser that stopped at the NUL
  // would accept "S-1-5-18", so this checks that the whole input is read.
  EXPECT_FALSE(sid_from_string(std::wstring(L"S-1-5-18\0-1", 11)).ok());
  EXPECT_FALSE(copy_sid(nullptr).ok());
}

// The table fixes which shapes are accepted. Accepted: owner SY or BA, a non-empty DACL with
// explicit denies ahead of allows, and for tokens only a query grant to Everyone. Rejected: other
// owners, a missing owner or DACL, an empty DACL, a memory-read grant to Everyone, inherited
// entries, an allow before a deny, Wine's own shapes, and a token grant of 0x28.
TEST(ParseSecurityDescriptor, OwnerAndDaclShape) {
  struct Case {
    const char* name;
    std::wstring sddl;
    Mode mode;
    bool accepted;
  };
  const Case cases[] = {
      {"system owner, system and administrators", L"O:SYD:(A;;0x1fffff;;;SY)(A;;0x1fffff;;;BA)",
       Mode::process, true},
      {"administrators owner and a deny first",
       L"O:BAD:(D;;0x1;;;WD)(A;;0x1fffff;;;SY)(A;;0x1fffff;;;BA)", Mode::process, true},
      {"owned by users", L"O:BUD:(A;;0x1fffff;;;SY)", Mode::process, false},
      {"no owner", L"D:(A;;0x1fffff;;;SY)", Mode::process, false},
      {"no DACL", L"O:SY", Mode::process, false},
      {"empty DACL", L"O:SYD:", Mode::process, false},
      {"everyone may read memory", L"O:SYD:(A;;0x10;;;WD)(A;;0x1fffff;;;SY)", Mode::process, false},
      {"interactive inherited", L"O:SYD:(A;ID;0x101000;;;IU)", Mode::process, false},
      {"allow before deny", L"O:SYD:(A;;0x1fffff;;;SY)(D;;0x1;;;WD)", Mode::process, false},
      {"inherited deny of synchronize", L"O:SYD:(A;;0x1fffff;;;SY)(D;ID;0x100000;;;WD)",
       Mode::process, false},
      {"Wine's own process DACL", L"O:BAD:(A;CIIO;GR;;;S-1-5-21-0-0-0-513)(A;;0x1fffff;;;BA)",
       Mode::process, false},
      {"token: system all, everyone query", L"O:SYD:(A;;GA;;;SY)(A;;0x8;;;WD)", Mode::token, true},
      {"token: everyone may adjust", L"O:SYD:(A;;GA;;;SY)(A;;0x28;;;WD)", Mode::token, false},
      {"token: Wine's token owner", L"O:S-1-5-21-0-0-0-513D:(A;;GA;;;SY)", Mode::token, false},
  };
  const SidBytes grantee = interactive();
  for (const auto& c : cases) {
    auto d = descriptor(c.sddl);
    auto security = parse_security_descriptor(d.get(), c.mode, grantee);
    EXPECT_EQ(security.ok(), c.accepted) << c.name;
    // Every refusal must be an identity rejection, not a generic error, so callers can tell a
    // wrong shape from a failed call.
    if (!security.ok()) {
      EXPECT_TRUE(is_identity_rejected(security.error())) << c.name;
    }
  }
  // A null descriptor is refused rather than dereferenced.
  EXPECT_FALSE(parse_security_descriptor(nullptr, Mode::process, grantee).ok());
}

TEST(ParseSecurityDescriptor, KeepsOwnerAndRawDacl) {
  auto d = descriptor(L"O:BAD:(D;;0x1;;;WD)(A;;0x1fffff;;;SY)");
  auto security = parse_security_descriptor(d.get(), Mode::process, interactive());
  ASSERT_TRUE(security.ok());
  EXPECT_EQ(text_of(security->owner), "S-1-5-32-544");
  // dacl_words holds the DACL's raw bytes. It is viewed through the ACL header here to check that
  // the stored byte count and entry count match that header.
  const auto* acl = reinterpret_cast<const ACL*>(security->dacl_words.data());
  EXPECT_EQ(security->dacl_bytes().size(), acl->AclSize);
  EXPECT_EQ(acl->AceCount, 2);
  EXPECT_EQ(render(security->entries),
            (std::vector<std::string>{"D 0x1 S-1-1-0", "A 0x1fffff S-1-5-18"}));
}

// Each case gives the DACL and the entries expected after the grant. The grantee's allow goes
// after the explicit denies and ahead of the other explicit allows, and inherited entries stay
// last. An exact existing grant is not duplicated, but a partial one (synchronize only) gets a
// full entry placed ahead of it. In token mode the grant is 0x8.
TEST(BuildDaclWithAce, PlacesTheGranteeAfterTheExplicitDenies) {
  struct Case {
    const char* name;
    std::wstring sddl;
    Mode mode;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"deny, system, administrators",
       L"O:SYD:(D;;0x1;;;WD)(A;;0x1fffff;;;SY)(A;;0x1fffff;;;BA)",
       Mode::process,
       {"D 0x1 S-1-1-0", "A 0x101000 S-1-5-4", "A 0x1fffff S-1-5-18", "A 0x1fffff S-1-5-32-544"}},
      {"interactive already has exactly the rights",
       L"O:SYD:(A;;0x101000;;;IU)(A;;0x1fffff;;;SY)",
       Mode::process,
       {"A 0x101000 S-1-5-4", "A 0x1fffff S-1-5-18"}},
      {"interactive has synchronize only",
       L"O:SYD:(A;;0x100000;;;IU)(A;;0x1fffff;;;SY)",
       Mode::process,
       {"A 0x101000 S-1-5-4", "A 0x100000 S-1-5-4", "A 0x1fffff S-1-5-18"}},
      {"explicit denies only",
       L"O:SYD:(D;;0x1;;;WD)(D;;0x10;;;BU)",
       Mode::process,
       {"D 0x1 S-1-1-0", "D 0x10 S-1-5-32-545", "A 0x101000 S-1-5-4"}},
      {"inherited entries follow",
       L"O:SYD:(A;;0x1fffff;;;SY)(D;ID;0x1;;;WD)(A;ID;0x1fffff;;;BA)",
       Mode::process,
       {"A 0x101000 S-1-5-4", "A 0x1fffff S-1-5-18", "DI 0x1 S-1-1-0", "AI 0x1fffff S-1-5-32-544"}},
      {"token",
       L"O:SYD:(A;;0xf01ff;;;SY)(A;;0xf01ff;;;BA)",
       Mode::token,
       {"A 0x8 S-1-5-4", "A 0xf01ff S-1-5-18", "A 0xf01ff S-1-5-32-544"}},
  };
  const SidBytes grantee = interactive();
  for (const auto& c : cases) {
    auto d = descriptor(c.sddl);
    auto security = parse_security_descriptor(d.get(), c.mode, grantee);
    ASSERT_TRUE(security.ok()) << c.name;
    auto dacl = build_dacl_with_ace(*security, c.mode, grantee);
    ASSERT_TRUE(dacl.ok()) << c.name;
    // The built DACL is parsed again with the same rules, so the output must itself be a shape
    // parse_acl accepts.
    auto entries = parse_acl(dacl->get(), c.mode, grantee);
    ASSERT_TRUE(entries.ok()) << c.name;
    EXPECT_EQ(render(*entries), c.entries) << c.name;
    // An added entry costs 20 bytes: a 4-byte header, a 4-byte mask and the 12-byte interactive
    // SID. In the "exactly the rights" case both lists hold 2 entries, so growth is 0 and the size
    // must not change.
    const std::size_t growth = c.entries.size() > security->entries.size() ? 20 : 0;
    EXPECT_EQ(dacl->get()->AclSize, security->dacl_bytes().size() + growth) << c.name;
  }
}

// A suspended child with a process DACL of the service's shape and a token owned by
// LocalSystem, standing in for the service's own objects.
struct Child {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle token;

  // An empty string leaves lpSecurityDescriptor null, so the child gets the default process
  // security. CREATE_SUSPENDED keeps cmd.exe from running and exiting while its objects are
  // examined.
  explicit Child(const std::wstring& process_sddl) {
    LocalMemory<void> d;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!process_sddl.empty()) {
      // d must outlive the create_process call, because attributes only points into it.
      d = descriptor(process_sddl);
      attributes.lpSecurityDescriptor = d.get();
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    wchar_t command[] = L"cmd.exe /c exit 0";
    EXPECT_TRUE(test_support::create_process(nullptr, command, &attributes, FALSE,
                                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                             &startup, &info));
    process.reset(info.hProcess);
    thread.reset(info.hThread);
    // WRITE_OWNER as well as WRITE_DAC is requested because set_token_security replaces the
    // token's owner along with its DACL.
    EXPECT_TRUE(::OpenProcessToken(
        process.get(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | TOKEN_QUERY, token.put()));
  }
  // Overwrites both the owner and the DACL of the child's token. This lets each test choose the
  // token shape that the grant sees.
  void set_token_security(const std::wstring& sddl) {
    auto d = descriptor(sddl);
    EXPECT_TRUE(::SetKernelObjectSecurity(
        token.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, d.get()));
  }
  // Terminates the suspended child and waits up to 10 seconds for it to exit. The handle members
  // are closed only after this body runs, so the wait still has a valid process handle.
  ~Child() {
    if (process) {
      ::TerminateProcess(process.get(), 0);
      ::WaitForSingleObject(process.get(), 10000);
    }
  }
};

TEST(GrantQueryAccess, WritesBothDaclsAndReadsThemBack) {
  Child child(L"O:BAD:(D;;0x1;;;WD)(A;;0x1fffff;;;SY)(A;;0x1fffff;;;BA)");
  child.set_token_security(L"O:SYD:(A;;0xf01ff;;;SY)(A;;0xf01ff;;;BA)");
  const SidBytes grantee = interactive();

  // The grantee's entry must appear in both DACLs while every other entry and both owners stay as
  // they were.
  ASSERT_TRUE(grant_query_access(child.process.get(), child.token.get(), grantee).ok());
  auto process = read_object_security(child.process.get(), Mode::process, grantee);
  auto token = read_object_security(child.token.get(), Mode::token, grantee);
  ASSERT_TRUE(process.ok() && token.ok());
  EXPECT_EQ(render(process->entries),
            (std::vector<std::string>{"D 0x1 S-1-1-0", "A 0x101000 S-1-5-4", "A 0x1fffff S-1-5-18",
                                      "A 0x1fffff S-1-5-32-544"}));
  EXPECT_EQ(render(token->entries), (std::vector<std::string>{"A 0x8 S-1-5-4", "A 0xf01ff S-1-5-18",
                                                              "A 0xf01ff S-1-5-32-544"}));
  EXPECT_EQ(text_of(process->owner), "S-1-5-32-544");
  EXPECT_EQ(text_of(token->owner), "S-1-5-18");

  // A second grant finds the rights in place, writes the same DACLs back and verifies them.
  ASSERT_TRUE(grant_query_access(child.process.get(), child.token.get(), grantee).ok());
  // The second grant must leave the entries equal to the first read, so repeating the grant adds
  // no duplicate entry.
  auto again = read_object_security(child.process.get(), Mode::process, grantee);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries, process->entries);
}

TEST(GrantQueryAccess, AProcessDaclOfAnotherShapeChangesNothing) {
  // Because the process DACL has the wrong shape, the grant must refuse before writing anything.
  // The token text checked below shows the token was not touched either.
  Child child(L"O:BAD:(A;;0x10;;;WD)(A;;0x1fffff;;;SY)");  // everyone may read its memory
  child.set_token_security(L"O:SYD:(A;;0xf01ff;;;SY)");
  const std::wstring process_before = security_text(child.process.get());
  const std::wstring token_before = security_text(child.token.get());
  auto granted = grant_query_access(child.process.get(), child.token.get(), interactive());
  ASSERT_FALSE(granted.ok());
  EXPECT_TRUE(is_identity_rejected(granted.error()));
  EXPECT_EQ(security_text(child.process.get()), process_before);
  EXPECT_EQ(security_text(child.token.get()), token_before);
}

TEST(GrantQueryAccess, ATokenOwnedByAnotherAccountChangesNothing) {
  Child child(L"O:BAD:(A;;0x1fffff;;;SY)(A;;0x1fffff;;;BA)");
  // A token owned by Users is refused. The unchanged process text shows the process DACL is not
  // written before the token has passed its check.
  child.set_token_security(L"O:BUD:(A;;0xf01ff;;;SY)");
  const std::wstring process_before = security_text(child.process.get());
  auto granted = grant_query_access(child.process.get(), child.token.get(), interactive());
  ASSERT_FALSE(granted.ok());
  EXPECT_EQ(security_text(child.process.get()), process_before);
}

}  // namespace
}  // namespace managed_v3::identity::current_query_access
