#include "managed_v3/identity/win/process_image.h"

#include <string>
#include <vector>

#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/trusted_entry_rules.h"
#include "managed_v3/identity/trusted_path_rules.h"
#include "managed_v3/identity/win/file_identity.h"
#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/trusted_path.h"

namespace managed_v3::identity {
namespace {

constexpr DWORD kImageAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;  // 0x00020080

}  // namespace

common::IoResult<HandleChain> verify_process_image(std::wstring_view expected_path,
                                                   HANDLE process) {
  return detail::verify_image_path(expected_path,
                                   [process] { return process_image_path(process); });
}

namespace detail {

common::IoResult<HandleChain> verify_image_path(
    std::wstring_view expected_path,
    const std::function<common::IoResult<std::wstring>()>& image_path_source) {
  auto chain = open_trusted_path(expected_path);
  if (!chain || chain->empty()) return common::fail(identity_rejected());
  const HANDLE expected = chain->back();
  auto info = file_information_of(expected);
  if (!info || (info->dwFileAttributes & kFileAttributeDirectory) != 0) {
    return common::fail(identity_rejected());
  }

  auto image_path = image_path_source();
  if (!image_path) return common::fail(std::move(image_path).error());
  // Any interactive user's process reports an image path of its choosing. Only a plain
  // drive-letter path is opened: a network path would make the service authenticate to a
  // foreign host with the machine account and block its only thread, and the trusted expected
  // file is itself reached by a drive-letter path.
  const std::u16string image_units(image_path->begin(), image_path->end());
  if (!is_drive_letter_path(image_units) || image_path->find(L'\0') != std::wstring::npos) {
    return common::fail(identity_rejected());
  }
  common::win::UniqueHandle image(::CreateFileW(image_path->c_str(), kImageAccess, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING,
                                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!image) return common::fail(identity_rejected());

  auto same = same_file(expected, image.get());
  if (!same || !*same) return common::fail(identity_rejected());
  auto expected_final = final_path_of_handle(expected);
  auto image_final = final_path_of_handle(image.get());
  if (!expected_final || !image_final || *expected_final != *image_final) {
    return common::fail(identity_rejected());
  }
  chain->push_back(std::move(image));
  return std::move(*chain);
}

}  // namespace detail

}  // namespace managed_v3::identity
