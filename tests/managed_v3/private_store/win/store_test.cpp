#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "managed_v3/private_store/integrity.h"
#include "managed_v3/private_store/win/builtin_integrity.h"
#include "managed_v3/private_store/win/loopback_port.h"
#include "managed_v3/private_store/win/security.h"
#include "managed_v3/private_store/win/sha256.h"

namespace {

using namespace managed_v3::private_store;
using common::win::UniqueHandle;
using managed_v3::ErrorCode;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(bytes_of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex(bytes_of(million)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(BuiltinIntegrity, EveryDigestIsSixtyFourLowercaseHexDigits) {
  const IntegrityList list = builtin_integrity_list();
  EXPECT_TRUE(is_digest_text(list.core_executable.digest));
  for (const auto& file : list.data_files) EXPECT_TRUE(is_digest_text(file.digest));
}

// The core listens on the port on loopback; while something holds a port there, it is not given.
TEST(LoopbackPort, GivesAPortThatCanBeBound) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  auto first = free_loopback_port();
  ASSERT_TRUE(first);
  EXPECT_NE(*first, 0);
  const SOCKET holder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(holder, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*first);
  EXPECT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(holder, 1), 0);
  auto second = free_loopback_port();
  ::closesocket(holder);
  ::WSACleanup();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, 0);
  EXPECT_NE(*second, *first);
}

// What the fake socket-name call answers: its result, and the address's family and port (the
// port as the system gives it, in the network's byte order).
struct SocketNameAnswer {
  int result = 0;
  ADDRESS_FAMILY family = AF_INET;
  u_short network_port = 0;
};
SocketNameAnswer socket_name_answer;

int WSAAPI answering_socket_name(SOCKET, sockaddr* name, int* length) {
  if (*length < static_cast<int>(sizeof(sockaddr_in))) return SOCKET_ERROR;
  sockaddr_in address{};
  address.sin_family = socket_name_answer.family;
  address.sin_port = socket_name_answer.network_port;
  std::memcpy(name, &address, sizeof address);
  *length = sizeof address;
  return socket_name_answer.result;
}

// The core's controller binds the number given here: a port read in the network's byte order
// would name another port, one that was never found free. Either order gives a free port almost
// always, so the system's answer is made here.
TEST(LoopbackPort, ThePortIsReadInTheHostsByteOrder) {
  struct Case {
    const char* name;
    SocketNameAnswer answer;
    std::optional<std::uint16_t> port;  // nullopt: core_failed
  };
  const Case cases[] = {
      {"port 8080", {0, AF_INET, htons(8080)}, 8080},
      {"port 49153", {0, AF_INET, htons(49153)}, 49153},
      {"port 0", {0, AF_INET, 0}, std::nullopt},
      {"another family", {0, AF_INET6, htons(8080)}, std::nullopt},
      {"the call fails", {SOCKET_ERROR, AF_INET, htons(8080)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socket_name_answer = c.answer;
    auto port = detail::free_loopback_port_with(&answering_socket_name);
    if (c.port) {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error(), ErrorCode::CoreFailed);
    }
  }
}

struct DescriptorCase {
  const char* name;
  const wchar_t* sddl;
  bool private_passes;
  bool shared_read_passes;
};

TEST(SecurityDescriptors, ModeRulesOnDescriptorsBuiltFromSddl) {
  const DescriptorCase cases[] = {
      {"private", kPrivateSddl, true, true},
      {"shared-read", kSharedReadSddl, false, true},
      {"owned by administrators", L"O:BAG:SYD:P(A;OICI;FA;;;SY)", true, true},
      {"owned by users", L"O:BUG:SYD:P(A;OICI;FA;;;SY)", false, false},
      {"owned by trusted installer",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:P(A;;FA;;;SY)",
       false, false},
      {"no owner", L"G:SYD:P(A;OICI;FA;;;SY)", false, false},
      {"no dacl at all", L"O:SYG:SY", false, false},
      {"empty dacl", L"O:SYG:SYD:P", true, true},
      {"users write", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;FW;;;BU)", false, false},
      {"users add file", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;0x2;;;BU)", false, false},
      {"users delete", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;SD;;;BU)", false, false},
      {"users write dac", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;WD;;;BU)", false, false},
      {"users read and execute", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BU)", false, true},
      {"inherit-only creator owner full control", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)",
       false, true},
      {"deny for users", L"O:SYG:SYD:P(D;;FA;;;BU)(A;OICI;FA;;;SY)", false, false},
      {"everyone read", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;GR;;;WD)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto descriptor = security_from_sddl(c.sddl);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(check_security_descriptor(descriptor->get(), AclMode::private_only).ok(),
              c.private_passes);
    EXPECT_EQ(check_security_descriptor(descriptor->get(), AclMode::shared_read).ok(),
              c.shared_read_passes);
    // The same through a handle, as the store reads its folders and files: Wine keeps the
    // descriptor an event is made with (a file's it does not keep).
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    UniqueHandle event(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid()) << ::GetLastError();
    EXPECT_EQ(check_owner_and_acl(event.get(), AclMode::private_only).ok(), c.private_passes);
    EXPECT_EQ(check_owner_and_acl(event.get(), AclMode::shared_read).ok(), c.shared_read_passes);
  }
}

// The store's folders take nothing from the folder above them: a DACL that were not protected
// would take in the parent's inheritable entries (on a root folder, Users may create and change
// files), which the owner and DACL check then refuses. And every entry passes on to what is made
// inside (the core's cache files get the folder's entries). Wine neither keeps a file's DACL nor
// computes inheritance, so this is shown on the descriptors as the system reads them.
TEST(SecurityDescriptors, TheStoresDescriptorsAreProtectedAndPassTheirEntriesOn) {
  for (const wchar_t* sddl : {kPrivateSddl, kSharedReadSddl}) {
    auto descriptor = security_from_sddl(sddl);
    ASSERT_TRUE(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor->get(), &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL takes in its parent's entries";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    EXPECT_GE(dacl->AceCount, 2);
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
      void* ace = nullptr;
      ASSERT_TRUE(::GetAce(dacl, index, &ace));
      EXPECT_EQ(static_cast<const ACE_HEADER*>(ace)->AceFlags,
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
          << "entry " << index;
    }
  }
}

// Built by hand: Wine's SDDL conversion turns NO_ACCESS_CONTROL into an empty DACL.
TEST(SecurityDescriptors, NullDaclFailsBothModes) {
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system_sid;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system_sid, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_FALSE(check_security_descriptor(&descriptor, AclMode::private_only));
  EXPECT_FALSE(check_security_descriptor(&descriptor, AclMode::shared_read));
  // The same descriptor with an empty DACL passes.
  ACL empty{};
  ASSERT_TRUE(::InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE));
  EXPECT_TRUE(check_security_descriptor(&descriptor, AclMode::private_only));
}

TEST(SecurityDescriptors, MalformedSddlIsUnsafeStorage) {
  auto descriptor = security_from_sddl(L"O:SYG:SYD:P(A;OICI;NOT_A_RIGHT;;;SY)");
  ASSERT_FALSE(descriptor);
  EXPECT_EQ(descriptor.error(), ErrorCode::UnsafeStorage);
  EXPECT_TRUE(private_security());
  EXPECT_TRUE(shared_read_security());
}

// Wine reports the Wine user as the owner of every file, and the DACL set at creation does not
// read back: the real check must refuse such a file.
TEST(CheckOwnerAndAcl, RefusesAFileOwnedByAnOrdinaryUser) {
  wchar_t folder[MAX_PATH];
  ASSERT_NE(::GetTempPathW(MAX_PATH, folder), 0u);
  const std::wstring path = std::wstring(folder) + L"zelvor-owner-check.tmp";
  auto descriptor = private_security();
  ASSERT_TRUE(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, &attributes,
                                  CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(file.valid());
  for (AclMode mode : {AclMode::private_only, AclMode::shared_read}) {
    auto checked = check_owner_and_acl(file.get(), mode);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ErrorCode::UnsafeStorage);
  }
}

// An object whose descriptor passes, reached through a handle that may not read it.
TEST(CheckOwnerAndAcl, RefusesAHandleWithoutReadControl) {
  auto descriptor = private_security();
  ASSERT_TRUE(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  UniqueHandle event(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  ASSERT_TRUE(check_owner_and_acl(event.get(), AclMode::private_only));
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy,
                                SYNCHRONIZE, FALSE, 0));
  UniqueHandle unreadable(copy);
  auto checked = check_owner_and_acl(unreadable.get(), AclMode::private_only);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), ErrorCode::UnsafeStorage);
}

}  // namespace
