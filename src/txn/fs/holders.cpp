/*
 * Lists the processes holding a file through one Restart Manager session: register the file, probe
 * the list size, fetch it once at that size, then name each process by its image file name. Every
 * failure is reduced to a Windows code, and the session is ended whatever the query returned.
 */
#include "txn/fs/holders.h"

#include <algorithm>

#include "common/utf16.h"
#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {

namespace {

// The code of a failed Restart Manager or process call (they always carry one).
std::uint32_t code_of(const common::IoError& error) {
  return sys::win32_code(error).value_or(sys::kErrorInvalidParameter);
}

std::string image_name(const sys::Path& image) {
  // For C:\Windows\explorer.exe only explorer.exe is kept; an image path with no separator is kept
  // whole.
  const auto last = image.find_last_of(u"\\/");
  return common::utf16_to_utf8_lossy(last == sys::Path::npos
                                         ? std::u16string_view(image)
                                         : std::u16string_view(image).substr(last + 1));
}

HolderQuery holders_in_session(sys::RestartManager& restart_manager, const sys::RmSession& session,
                               const sys::Path& path) {
  if (auto registered = restart_manager.register_file(session, path); !registered) {
    return common::fail(code_of(registered.error()));
  }
  const sys::RmList first = restart_manager.get_list(session, 0);
  // A zero status on the size-zero probe means no process holds the file; ERROR_MORE_DATA brings
  // the count needed.
  if (first.status == 0) return std::vector<Holder>{};
  if (first.status != sys::kErrorMoreData) return common::fail(first.status);
  // Processes that appear between the two calls make the second one fail too: no third try.
  const sys::RmList second = restart_manager.get_list(session, first.needed);
  if (second.status != 0) return common::fail(second.status);
  // Capping at the probed count keeps the list from naming more processes than the first call
  // announced.
  const std::size_t count = std::min<std::size_t>(second.process_ids.size(), first.needed);
  return process_images(restart_manager, std::span(second.process_ids).first(count));
}

}  // namespace

HolderQuery process_images(sys::RestartManager& restart_manager,
                           std::span<const std::uint32_t> process_ids) {
  std::vector<Holder> holders;
  holders.reserve(process_ids.size());
  for (const std::uint32_t pid : process_ids) {
    auto image = restart_manager.process_image(pid);
    if (!image) return common::fail(code_of(image.error()));
    holders.push_back({pid, image_name(*image)});
  }
  return holders;
}

HolderQuery query_holders(sys::RestartManager& restart_manager, const sys::Path& path) {
  if (!fs::check_wide_path(path)) return common::fail(sys::kErrorInvalidParameter);
  auto session = restart_manager.start_session();
  if (!session) return common::fail(code_of(session.error()));
  HolderQuery holders = holders_in_session(restart_manager, *session, path);
  auto ended = restart_manager.end_session(std::move(*session));
  if (holders && !ended) return common::fail(code_of(ended.error()));
  return holders;
}

}  // namespace txn::fs
