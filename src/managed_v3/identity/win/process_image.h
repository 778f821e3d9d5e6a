#pragma once
// Proves that a process runs the expected executable, reached through trusted folders.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "managed_v3/identity/win/handle_chain.h"

namespace managed_v3::identity {

// The trusted chain of the expected path with the process's open image file appended; the
// image must be the same file as the expected one with the same final path, unit for unit.
// Any refusal is "service_identity_rejected" and closes every handle opened here.
common::IoResult<HandleChain> verify_process_image(std::wstring_view expected_path, HANDLE process);

namespace detail {
// verify_process_image with the image path supplied, asked for where the process would be.
common::IoResult<HandleChain> verify_image_path(
    std::wstring_view expected_path,
    const std::function<common::IoResult<std::wstring>()>& image_path);
}  // namespace detail

}  // namespace managed_v3::identity
