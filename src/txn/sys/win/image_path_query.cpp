/*
 * Asks Windows for an open process's full Win32 image path and returns it, or the call's Windows
 * error.
 */
#include "txn/sys/win/image_path_query.h"

#include <vector>

#include "txn/sys/win32_error.h"

namespace txn::sys {

common::IoResult<Path> query_image_path(HANDLE process) {
  // The size is in and out: it goes in as the buffer's capacity and comes back as the units
  // written without the NUL.
  std::vector<WCHAR> buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
    return common::fail(win32_error(::GetLastError()));
  }
  return Path(buffer.data(), buffer.data() + size);
}

}  // namespace txn::sys
