/*
 * Wrappers over file-handle queries that turn any failure into identity_rejected. same_file
 * compares the volume serial number and the file index from file_information_of.
 * final_path_of_handle gives the normalised path that callers compare alongside it.
 */
#include "managed_v3/identity/win/file_identity.h"

#include <vector>

#include "managed_v3/identity/rejection.h"

namespace managed_v3::identity {
namespace {

constexpr DWORD kPathBufferUnits = 32768;

}  // namespace

common::IoResult<std::wstring> final_path_of_handle(HANDLE handle) {
  std::vector<wchar_t> buffer(kPathBufferUnits, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), kPathBufferUnits, 0);
  // A return of 0 is a failure, and a return at or above the buffer size is the size that would be
  // needed. Both are refused rather than read as a path.
  if (length < 1 || length >= kPathBufferUnits) return common::fail(identity_rejected());
  return std::wstring(buffer.data(), length);
}

common::IoResult<BY_HANDLE_FILE_INFORMATION> file_information_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return common::fail(identity_rejected());
  return info;
}

common::IoResult<bool> same_file(HANDLE first, HANDLE second) {
  auto a = file_information_of(first);
  if (!a) return common::fail(std::move(a).error());
  auto b = file_information_of(second);
  if (!b) return common::fail(std::move(b).error());
  // The volume serial number and both halves of the file index identify a file. Two names for one
  // file, such as hard links, compare equal.
  return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
         a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow;
}

}  // namespace managed_v3::identity
