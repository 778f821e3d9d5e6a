/*
 * Drives the Win32 service control manager. Text going in becomes NUL-terminated wide strings, and
 * text holding an inner NUL is refused with ERROR_INVALID_PARAMETER before any call. Text coming
 * out of the buffers that QueryServiceConfigW and QueryServiceConfig2W fill is read through
 * text_in_buffer against that buffer's own bounds. Handles are SC_HANDLEs carried as integers in
 * ServiceHandle and freed by close. prove_installed_service passes the binary to the identity code
 * and wraps the identity it returns in a ServiceProof.
 */
#include "txn/sys/win/win_service_control.h"

#include <windows.h>

#include <cstddef>
#include <span>
#include <vector>

#include "managed_v3/identity/buffer_text.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/service_identity.h"
#include "txn/sys/win32_error.h"

namespace txn::sys {
namespace {

using managed_v3::identity::BufferTextFailure;

// QueryServiceConfigW reads into 8 KiB; a larger record is the call's own error.
constexpr std::size_t kConfigBufferBytes = 8192;
// Upper bound for the description size; a larger reported size fails before anything is allocated.
constexpr DWORD kMaxDescriptionBytes = 65536;

common::Failure<common::IoError> last_error() {
  return common::fail(win32_error(::GetLastError()));
}

common::Failure<common::IoError> invalid_parameter() {
  return common::fail(win32_error(kErrorInvalidParameter));
}

SC_HANDLE native(const ServiceHandle& handle) {
  return reinterpret_cast<SC_HANDLE>(handle.value());
}

// A text as a NUL-terminated wide string; none when it holds a NUL (it would be cut short).
std::optional<std::wstring> terminated(const std::u16string& text) {
  if (text.find(u'\0') != std::u16string::npos) return std::nullopt;
  return std::wstring(text.begin(), text.end());
}

// Every entry followed by its NUL, then one more NUL (an empty list is two NULs). An entry that
// is empty or holds a NUL would end the list early: none.
std::optional<std::vector<wchar_t>> dependency_list(const std::vector<std::u16string>& entries) {
  // For entries Tcpip and Afd the list is Tcpip, NUL, Afd, NUL, NUL.
  std::vector<wchar_t> list;
  for (const std::u16string& entry : entries) {
    if (entry.empty() || entry.find(u'\0') != std::u16string::npos) return std::nullopt;
    list.insert(list.end(), entry.begin(), entry.end());
    list.push_back(L'\0');
  }
  list.push_back(L'\0');
  if (entries.empty()) list.push_back(L'\0');
  return list;
}

// A record's text: empty for a null pointer; a pointer or text the buffer does not hold is an
// unreadable value.
common::IoResult<std::u16string> record_text(std::span<const std::byte> buffer,
                                             const wchar_t* text) {
  // A null field reads as empty text.
  if (text == nullptr) return std::u16string();
  auto found =
      managed_v3::identity::text_in_buffer(buffer, reinterpret_cast<std::uintptr_t>(buffer.data()),
                                           reinterpret_cast<std::uintptr_t>(text));
  if (!found) {
    // Every text_in_buffer failure becomes the same invalid_data error here.
    return common::fail(
        common::io_error(common::IoErrorKind::invalid_data, "non-Unicode SCM value"));
  }
  return std::move(*found);
}

// The double-NUL-terminated dependency list, entry by entry.
common::IoResult<std::vector<std::u16string>> record_list(std::span<const std::byte> buffer,
                                                          const wchar_t* list) {
  std::vector<std::u16string> entries;
  if (list == nullptr) return entries;
  // For A, NUL, BC, NUL, NUL: A moves at by 2 to BC, BC moves it by 3 to the last NUL, whose empty
  // entry ends the list; each step rereads through record_text, so a list that runs off the buffer
  // fails instead.
  for (const wchar_t* at = list;;) {
    auto entry = record_text(buffer, at);
    if (!entry) return common::fail(std::move(entry).error());
    if (entry->empty()) return entries;
    at += entry->size() + 1;
    entries.push_back(std::move(*entry));
  }
}

// Keeps the identity found when the service was proven, and answers both checks by passing that
// stored identity to the identity code.
class WinServiceProof final : public ServiceProof {
 public:
  explicit WinServiceProof(managed_v3::identity::ServiceIdentity identity)
      : identity_(std::move(identity)) {}
  common::IoResult<void> process_unchanged() override {
    return managed_v3::identity::service_process_unchanged(identity_);
  }
  common::IoResult<void> process_gone() override {
    return managed_v3::identity::service_process_gone(identity_);
  }

 private:
  managed_v3::identity::ServiceIdentity identity_;
};

}  // namespace

void WinServiceControl::close(std::uintptr_t value) {
  ::CloseServiceHandle(reinterpret_cast<SC_HANDLE>(value));
}

// Null machine and database names open the default database on the local machine.
common::IoResult<ServiceHandle> WinServiceControl::open_manager(std::uint32_t access) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
  if (manager == nullptr) return last_error();
  return ServiceHandle(this, reinterpret_cast<std::uintptr_t>(manager));
}

common::IoResult<ServiceHandle> WinServiceControl::open_service(const ServiceHandle& manager,
                                                                const std::u16string& name,
                                                                std::uint32_t access) {
  const auto wide_name = terminated(name);
  if (!wide_name) return invalid_parameter();
  SC_HANDLE service = ::OpenServiceW(native(manager), wide_name->c_str(), access);
  if (service == nullptr) return last_error();
  return ServiceHandle(this, reinterpret_cast<std::uintptr_t>(service));
}

common::IoResult<ServiceHandle> WinServiceControl::create_service(const ServiceHandle& manager,
                                                                  const std::u16string& name,
                                                                  const ServiceCreation& creation) {
  const auto wide_name = terminated(name);
  const auto display_name = terminated(creation.display_name);
  const auto binary_path = terminated(creation.binary_path);
  const auto account = terminated(creation.account);
  const auto dependencies = dependency_list(creation.dependencies);
  // All five texts are converted first, so one bad text fails the call before any service is
  // created.
  if (!wide_name || !display_name || !binary_path || !account || !dependencies) {
    return invalid_parameter();
  }
  // Load order group, tag ID and password are passed as null.
  SC_HANDLE service = ::CreateServiceW(native(manager), wide_name->c_str(), display_name->c_str(),
                                       creation.access, creation.service_type, creation.start_type,
                                       creation.error_control, binary_path->c_str(), nullptr,
                                       nullptr, dependencies->data(), account->c_str(), nullptr);
  if (service == nullptr) return last_error();
  return ServiceHandle(this, reinterpret_cast<std::uintptr_t>(service));
}

common::IoResult<ServiceConfigRecord> WinServiceControl::query_config(
    const ServiceHandle& service) {
  // Uint64 storage gives the QUERY_SERVICE_CONFIGW record 8-byte alignment; 8192 bytes is 1024
  // words.
  std::vector<std::uint64_t> words(kConfigBufferBytes / 8, 0);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(words.data());
  if (!::QueryServiceConfigW(native(service), config, kConfigBufferBytes, &needed)) {
    return last_error();
  }
  // The span covers the whole 8192 bytes, so each string pointer is accepted only where it lands
  // inside them.
  const std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(words.data()),
                                          kConfigBufferBytes);
  ServiceConfigRecord record;
  record.service_type = config->dwServiceType;
  record.start_type = config->dwStartType;
  record.error_control = config->dwErrorControl;
  auto binary_path = record_text(buffer, config->lpBinaryPathName);
  if (!binary_path) return common::fail(std::move(binary_path).error());
  record.binary_path = std::move(*binary_path);
  auto dependencies = record_list(buffer, config->lpDependencies);
  if (!dependencies) return common::fail(std::move(dependencies).error());
  record.dependencies = std::move(*dependencies);
  // A null start name leaves record.account as ServiceConfigRecord default-constructs it.
  if (config->lpServiceStartName != nullptr) {
    auto account = record_text(buffer, config->lpServiceStartName);
    if (!account) return common::fail(std::move(account).error());
    record.account = std::move(*account);
  }
  auto display_name = record_text(buffer, config->lpDisplayName);
  if (!display_name) return common::fail(std::move(display_name).error());
  record.display_name = std::move(*display_name);
  return record;
}

common::IoResult<std::optional<std::u16string>> WinServiceControl::query_description(
    const ServiceHandle& service) {
  DWORD needed = 0;
  // Probe with no buffer to learn the needed size; the call is expected to fail while still
  // setting needed.
  const BOOL asked =
      ::QueryServiceConfig2W(native(service), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  // Captured at once, before any later call can overwrite the last error.
  const DWORD asked_error = asked ? ERROR_SUCCESS : ::GetLastError();
  // A probe that succeeded with needed 0 fails with ERROR_INVALID_DATA; a size above 65536 fails
  // with the probe's own error.
  if (needed == 0 || needed > kMaxDescriptionBytes) {
    return common::fail(
        win32_error(asked_error != ERROR_SUCCESS ? asked_error : ERROR_INVALID_DATA));
  }
  // Rounds up to whole words: needed 13 gives 2 words, so size is 16.
  std::vector<std::uint64_t> words((needed + 7) / 8, 0);
  const DWORD size = static_cast<DWORD>(words.size() * 8);
  if (!::QueryServiceConfig2W(native(service), SERVICE_CONFIG_DESCRIPTION,
                              reinterpret_cast<BYTE*>(words.data()), size, &needed)) {
    return last_error();
  }
  const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(words.data());
  // A null description pointer means none is set and yields an empty optional, distinct from empty
  // text.
  if (description->lpDescription == nullptr) return std::optional<std::u16string>();
  const std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(words.data()), size);
  auto text = managed_v3::identity::text_in_buffer(
      buffer, reinterpret_cast<std::uintptr_t>(words.data()),
      reinterpret_cast<std::uintptr_t>(description->lpDescription));
  if (!text) {
    const bool unterminated = text.error() == BufferTextFailure::unterminated;
    return common::fail(common::io_error(
        common::IoErrorKind::invalid_data,
        unterminated ? "unterminated SCM description" : "invalid SCM description"));
  }
  return std::optional<std::u16string>(std::move(*text));
}

common::IoResult<ServiceStatusRecord> WinServiceControl::query_status(
    const ServiceHandle& service) {
  // The status record has a fixed size, so one call with a stack buffer suffices.
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(native(service), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    return last_error();
  }
  return ServiceStatusRecord{status.dwServiceType,
                             status.dwCurrentState,
                             status.dwControlsAccepted,
                             status.dwWin32ExitCode,
                             status.dwServiceSpecificExitCode,
                             status.dwCheckPoint,
                             status.dwWaitHint,
                             status.dwProcessId,
                             status.dwServiceFlags};
}

common::IoResult<void> WinServiceControl::change_config(const ServiceHandle& service,
                                                        const ServiceConfigChange& change) {
  std::optional<std::wstring> binary_path, account, display_name;
  std::optional<std::vector<wchar_t>> dependencies;
  // Converts each text that is present; one that is absent stays nullopt and is passed as null,
  // which leaves that setting unchanged.
  for (auto [text, out] :
       {std::pair{&change.binary_path, &binary_path}, std::pair{&change.account, &account},
        std::pair{&change.display_name, &display_name}}) {
    if (!*text) continue;
    *out = terminated(**text);
    if (!*out) return invalid_parameter();
  }
  if (change.dependencies) {
    dependencies = dependency_list(*change.dependencies);
    if (!dependencies) return invalid_parameter();
  }
  const auto pointer = [](const std::optional<std::wstring>& text) {
    return text ? text->c_str() : nullptr;
  };
  // Load order group, tag ID and password are passed as null and left unchanged.
  if (!::ChangeServiceConfigW(native(service), change.service_type, change.start_type,
                              change.error_control, pointer(binary_path), nullptr, nullptr,
                              dependencies ? dependencies->data() : nullptr, pointer(account),
                              nullptr, pointer(display_name))) {
    return last_error();
  }
  return {};
}

common::IoResult<void> WinServiceControl::change_description(const ServiceHandle& service,
                                                             const std::u16string& description) {
  auto text = terminated(description);
  if (!text) return invalid_parameter();
  // SERVICE_DESCRIPTIONW holds a non-const pointer, hence data() of the local copy; an empty text
  // deletes the existing description.
  SERVICE_DESCRIPTIONW record{text->data()};
  if (!::ChangeServiceConfig2W(native(service), SERVICE_CONFIG_DESCRIPTION, &record)) {
    return last_error();
  }
  return {};
}

common::IoResult<void> WinServiceControl::start(const ServiceHandle& service) {
  // Starts with no service arguments.
  if (!::StartServiceW(native(service), 0, nullptr)) return last_error();
  return {};
}

common::IoResult<void> WinServiceControl::control_stop(const ServiceHandle& service) {
  SERVICE_STATUS status{};
  // The status ControlService writes back is not returned.
  if (!::ControlService(native(service), SERVICE_CONTROL_STOP, &status)) return last_error();
  return {};
}

common::IoResult<void> WinServiceControl::delete_service(const ServiceHandle& service) {
  // DeleteService only marks the service for deletion; it goes once its handles are closed.
  if (!::DeleteService(native(service))) return last_error();
  return {};
}

common::IoResult<std::unique_ptr<ServiceProof>> WinServiceControl::prove_installed_service(
    const Path& binary_path) {
  const auto path = terminated(binary_path);
  // A path holding a NUL is an identity rejection, not a parameter error.
  if (!path) return common::fail(managed_v3::identity::identity_rejected());
  auto paths = managed_v3::identity::check_service_binary(*path);
  if (!paths) return common::fail(std::move(paths).error());
  auto identity = managed_v3::identity::inspect_installed_service(std::move(*paths));
  if (!identity) return common::fail(std::move(identity).error());
  // Converted to the interface type so the result matches the declared return.
  return std::unique_ptr<ServiceProof>(std::make_unique<WinServiceProof>(std::move(*identity)));
}

}  // namespace txn::sys
