#include "tests/txn/fake/fake_restart_manager.h"

#include <algorithm>

#include "common/utf16.h"
#include "txn/sys/win32_error.h"

namespace txn::fake {

common::IoResult<sys::RmSession> FakeRestartManager::start_session() {
  calls_.push_back("start");
  // No session is made on an injected failure, so open_sessions() is unchanged, though the log
  // shows the start.
  if (start_error) return common::fail(sys::win32_error(*start_error));
  const std::uintptr_t session = next_session_++;
  sessions_[session] = {};
  return sys::RmSession(this, session);
}

common::IoResult<void> FakeRestartManager::register_file(const sys::RmSession& session,
                                                         const sys::Path& file) {
  calls_.push_back("register " + common::utf16_to_utf8_lossy(file));
  if (register_error) return common::fail(sys::win32_error(*register_error));
  const auto found = sessions_.find(session.value());
  if (found == sessions_.end()) return common::fail(sys::win32_error(sys::kErrorInvalidParameter));
  // Stored without the verbatim prefix so it matches the plain paths that key `holders`:
  // "\\?\C:\a.dll" is kept as "C:\a.dll".
  found->second.push_back(file.starts_with(u"\\\\?\\") ? file.substr(4) : file);
  return {};
}

sys::RmList FakeRestartManager::get_list(const sys::RmSession& session, std::uint32_t capacity) {
  calls_.push_back("list " + std::to_string(capacity));
  sys::RmList list;
  // Each list call takes one queued code; a 0 is used up but falls through to the normal answer.
  if (!list_errors.empty()) {
    list.status = list_errors.front();
    list_errors.pop_front();
    if (list.status != 0) return list;
  }
  const auto found = sessions_.find(session.value());
  if (found == sessions_.end()) {
    list.status = sys::kErrorInvalidParameter;
    return list;
  }
  // The batch is added to the holders of every file in this session and stays there, so later list
  // calls see those processes too.
  if (!newcomers.empty()) {
    for (const sys::Path& file : found->second) {
      auto& pids = holders[file];
      pids.insert(pids.end(), newcomers.front().begin(), newcomers.front().end());
    }
    newcomers.pop_front();
  }
  std::vector<std::uint32_t> pids;
  for (const sys::Path& file : found->second) {
    if (const auto held = holders.find(file); held != holders.end()) {
      pids.insert(pids.end(), held->second.begin(), held->second.end());
    }
  }
  // `needed` is set even when capacity is too small, so the caller can retry. For example, 3 pids
  // and capacity 2 give kErrorMoreData, needed 3 and an empty process_ids.
  list.needed = static_cast<std::uint32_t>(pids.size());
  if (pids.size() > capacity) {
    list.status = sys::kErrorMoreData;
    return list;
  }
  list.process_ids = std::move(pids);
  return list;
}

common::IoResult<void> FakeRestartManager::end_session(sys::RmSession session) {
  calls_.push_back("end");
  // The session is erased before end_error is checked, so a failed end still leaves no open
  // session.
  sessions_.erase(session.release());
  if (end_error) return common::fail(sys::win32_error(*end_error));
  return {};
}

common::IoResult<sys::Path> FakeRestartManager::process_image(std::uint32_t process_id) {
  calls_.push_back("image " + std::to_string(process_id));
  // image_errors is checked before images, so an injected error wins over a known image.
  if (const auto error = image_errors.find(process_id); error != image_errors.end()) {
    return common::fail(sys::win32_error(error->second));
  }
  const auto image = images.find(process_id);
  if (image == images.end()) return common::fail(sys::win32_error(sys::kErrorInvalidParameter));
  return image->second;
}

// Reached when a session is dropped without end_session; it is logged apart from "end".
void FakeRestartManager::close(std::uintptr_t value) {
  calls_.push_back("end (dropped)");
  sessions_.erase(value);
}

}  // namespace txn::fake
