/*
 * Builds and checks CoreHandle values. create validates every argument before allocating, moves
 * the arguments into a private instance, and refuses a handle whose generation is already dead, so
 * a handle exists only for a core that was alive when it was created. check_alive and require_node
 * are the checks made per request.
 */
#include "managed_v3/controller/core_handle.h"

#include <algorithm>

#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/text_checks.h"

namespace managed_v3::controller {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

common::IoResult<std::shared_ptr<const CoreHandle>> CoreHandle::create(
    std::uint16_t port, std::shared_ptr<const CoreProcessView> process, std::string secret,
    GenerationFlag generation, std::vector<std::string> node_names,
    std::shared_ptr<common::async::Clock> clock) {
  if (port == 0) return common::fail(controller_failed());
  if (secret.size() != kSecretLength || !std::all_of(secret.begin(), secret.end(), is_hex_digit))
    return common::fail(controller_failed());
  if (node_names.empty() || node_names.size() > kMaxNodeNames)
    return common::fail(controller_failed());
  if (!std::all_of(node_names.begin(), node_names.end(),
                   [](const std::string& n) { return is_clean_name(n); }))
    return common::fail(controller_failed());
  // Duplicates are found by comparing sizes: ["a","b","a"] gives 3 listed names but 2 set entries,
  // so creation fails.
  const std::size_t listed = node_names.size();
  NodeNames names(std::make_move_iterator(node_names.begin()),
                  std::make_move_iterator(node_names.end()));
  if (names.size() != listed) return common::fail(controller_failed());
  if (!clock) return common::fail(controller_failed());

  // Uses new because the default constructor is private and make_shared cannot reach it.
  std::shared_ptr<CoreHandle> handle(new CoreHandle());
  handle->port_ = port;
  handle->secret_ = std::move(secret);
  handle->node_names_ = std::move(names);
  handle->process_ = std::move(process);
  handle->generation_ = std::move(generation);
  handle->clock_ = std::move(clock);
  // Runs last, after the fields are set, because check_alive reads generation_ and process_.
  if (auto alive = handle->check_alive(); !alive) return common::fail(std::move(alive).error());
  return std::shared_ptr<const CoreHandle>(std::move(handle));
}

common::IoResult<void> CoreHandle::check_alive() const {
  // A missing flag or process counts as cancelled, just like a cleared flag or an ended process.
  if (!generation_ || !generation_->load()) return common::fail(generation_cancelled());
  if (!process_ || !process_->is_running()) return common::fail(generation_cancelled());
  return {};
}

common::IoResult<void> CoreHandle::require_node(std::string_view name) const {
  if (!has_node(name)) return common::fail(controller_failed());
  return {};
}

}  // namespace managed_v3::controller
