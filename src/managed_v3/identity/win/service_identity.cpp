/*
 * Proves the installed service. The expected binary is opened through trusted folders, and the
 * service's stored configuration is read from a bounded buffer and checked. The configured binary
 * must be the same file, with the same final path, as the expected one. The running service
 * process is proved last. inspect_installed_service runs these steps in order and keeps every
 * handle in one ServiceIdentity. Its service handle later lets service_process_unchanged and
 * service_process_gone recheck the process. Most refusals are identity_rejected;
 * check_service_binary reports the unsafe-installation text, and helper errors are passed up.
 */
#include "managed_v3/identity/win/service_identity.h"

#include <cstdint>
#include <span>
#include <vector>

#include "managed_v3/identity/buffer_text.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/service_rules.h"
#include "managed_v3/identity/trusted_entry_rules.h"
#include "managed_v3/identity/win/file_identity.h"
#include "managed_v3/identity/win/trusted_path.h"

namespace managed_v3::identity {
namespace {

// Bounds on the size that the first QueryServiceConfigW call reports; any size outside them is
// refused before allocation.
constexpr DWORD kMinConfigSize = 64;
constexpr DWORD kMaxConfigSize = 65536;

common::Failure<common::IoError> rejected() {
  return common::fail(identity_rejected());
}

std::u16string units_of(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

// QueryServiceConfigW asked for its size first, then read into a zero-filled buffer of whole
// 8-byte words.
common::IoResult<std::vector<std::uint64_t>> read_service_config(SC_HANDLE service) {
  DWORD needed = 0;
  // The size probe must fail with ERROR_INSUFFICIENT_BUFFER. A success with no buffer, or any
  // other error, is refused.
  if (::QueryServiceConfigW(service, nullptr, 0, &needed) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < kMinConfigSize ||
      needed > kMaxConfigSize) {
    return rejected();
  }
  // Rounded up to whole words. Example: 100 bytes needs 13 words, which gives a 104-byte buffer.
  std::vector<std::uint64_t> words((needed + 7) / 8, 0);
  DWORD size = static_cast<DWORD>(words.size() * 8);
  if (!::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(words.data()), size,
                             &needed)) {
    return rejected();
  }
  return words;
}

// Both chains name the same file by identity and by final path, and that file is no folder.
common::IoResult<void> same_binary(const HandleChain& expected, const HandleChain& configured) {
  // An empty chain has no last handle to compare.
  if (expected.empty() || configured.empty()) return rejected();
  auto same = same_file(expected.back(), configured.back());
  if (!same) return common::fail(std::move(same).error());
  if (!*same) return rejected();
  auto expected_final = final_path_of_handle(expected.back());
  auto configured_final = final_path_of_handle(configured.back());
  if (!expected_final || !configured_final || *expected_final != *configured_final) {
    return rejected();
  }
  auto info = file_information_of(expected.back());
  // Only expected is checked for a folder, because same_file has already shown that both handles
  // are one file.
  if (!info || (info->dwFileAttributes & kFileAttributeDirectory) != 0) return rejected();
  return {};
}

}  // namespace

common::Result<ServiceBinaryPaths, BinaryRefusal> service_binary_paths(std::wstring_view path) {
  // The name is checked before any file is opened.
  if (!has_service_binary_name(units_of(path))) return common::fail(BinaryRefusal::unsafe);
  auto chain = open_trusted_path(path);
  // check_service_binary maps untrusted to identity_rejected and unsafe to the unsafe-installation
  // text.
  if (!chain) return common::fail(BinaryRefusal::untrusted);
  // The root, the binary's folder and the binary at the least: the install root (the folder's
  // parent) is never a volume's root folder's parent.
  if (chain->size() < 3) return common::fail(BinaryRefusal::unsafe);
  return ServiceBinaryPaths{std::move(*chain), std::wstring(path)};
}

common::IoResult<ServiceBinaryPaths> check_service_binary(std::wstring_view path) {
  auto paths = service_binary_paths(path);
  if (paths) return std::move(*paths);
  // Only the unsafe refusal carries its own text; every other refusal becomes identity_rejected.
  if (paths.error() == BinaryRefusal::unsafe) {
    return common::fail(common::io_error(common::IoErrorKind::other, kUnsafeInstallationText));
  }
  return rejected();
}

common::IoResult<SERVICE_STATUS_PROCESS> query_service_process(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // The query fills a fixed SERVICE_STATUS_PROCESS, and any service type other than its own
  // process is refused.
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) ||
      status.dwServiceType != SERVICE_WIN32_OWN_PROCESS) {
    return rejected();
  }
  return status;
}

// Every trusted-walk failure becomes identity_rejected here.
common::IoResult<HandleChain> open_trusted_chain(std::wstring_view path) {
  auto chain = open_trusted_path(path);
  if (!chain) return rejected();
  return std::move(*chain);
}

common::IoResult<std::wstring> wide_string_in_buffer(const void* buffer, std::size_t size,
                                                     const wchar_t* text) {
  const std::span<const std::byte> bytes(static_cast<const std::byte*>(buffer), size);
  // The string's address is passed beside the buffer's own bytes and address, and any failure to
  // locate the string there is refused.
  auto found = text_in_buffer(bytes, reinterpret_cast<std::uintptr_t>(buffer),
                              reinterpret_cast<std::uintptr_t>(text));
  if (!found) return rejected();
  return std::wstring(found->begin(), found->end());
}

common::IoResult<ServiceIdentity> inspect_installed_service(ServiceBinaryPaths paths) {
  ServiceIdentity identity;
  {
    // The manager handle is needed only to open the service and closes at the end of this block.
    common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return rejected();
    identity.service.reset(
        ::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!identity.service) return rejected();
  }

  auto words = read_service_config(identity.service.get());
  if (!words) return common::fail(std::move(words).error());
  // The configuration struct sits at the start of the same word buffer, and its string pointers
  // are read only through wide_string_in_buffer.
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(words->data());
  const std::size_t size = words->size() * 8;
  auto account = wide_string_in_buffer(words->data(), size, config->lpServiceStartName);
  if (!account) return common::fail(std::move(account).error());
  auto stored_path = wide_string_in_buffer(words->data(), size, config->lpBinaryPathName);
  if (!stored_path) return common::fail(std::move(stored_path).error());
  auto configured_path =
      check_service_config(config->dwServiceType, units_of(*account), units_of(*stored_path));
  if (!configured_path) return common::fail(std::move(configured_path).error());

  // The expected path is opened again here, apart from the chain that service_binary_paths already
  // holds.
  auto expected = open_trusted_chain(paths.path);
  if (!expected) return common::fail(std::move(expected).error());
  auto configured =
      open_trusted_chain(std::wstring(configured_path->begin(), configured_path->end()));
  if (!configured) return common::fail(std::move(configured).error());
  if (auto same = same_binary(*expected, *configured); !same) {
    return common::fail(std::move(same).error());
  }
  // All three chains move into the identity so that their files stay open as long as it does.
  // append leaves each source chain empty.
  identity.handles.append(std::move(paths.chain));
  identity.handles.append(std::move(*expected));
  identity.handles.append(std::move(*configured));

  // The expected binary path goes to the process proof. The later rechecks build the same system
  // with an empty path.
  WinServiceProcessSystem system{identity.service.get(), paths.path};
  auto process = prove_service_process(system);
  if (!process) return common::fail(std::move(process).error());
  identity.process = std::move(*process);
  return identity;
}

common::IoResult<void> service_process_unchanged(const ServiceIdentity& identity) {
  WinServiceProcessSystem system{identity.service.get(), {}};
  // The check is against the process recorded when the service was inspected, through the same
  // service handle.
  return check_service_process_unchanged(system, identity.process);
}

common::IoResult<void> service_process_gone(const ServiceIdentity& identity) {
  WinServiceProcessSystem system{identity.service.get(), {}};
  return check_service_process_gone(system, identity.process);
}

}  // namespace managed_v3::identity
