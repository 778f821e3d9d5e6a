/*
 * Decides from a stopped service's configuration alone whether it is the install's own: the
 * process type, the account and the image path must all match. Strings arrive as UTF-8 and are
 * converted to UTF-16 before the comparisons made on the Windows side, and a conversion that fails
 * counts as a mismatch.
 */
#include "txn/engine/service_ownership.h"

#include "common/utf16.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/service_rules.h"
#include "txn/engine/image_path.h"

namespace txn::engine {

namespace {

bool local_system(const std::string& account) {
  auto wide = common::utf8_to_utf16(account);
  return wide && managed_v3::identity::is_local_system_account(*wide);
}

// The image paths this transaction found or wrote, as the service control manager keeps them.
bool recorded_or_configured(const std::string& binary_path, const model::Journal& journal) {
  const auto found = common::utf8_to_utf16(binary_path);
  if (!found) return false;
  const auto same_as = [&](const std::string& written) {
    const auto wide = common::utf8_to_utf16(written);
    return wide && same_image_path(*found, *wide);
  };
  // The path from before the transaction is tried first; a journal with no earlier service falls
  // through to the desired configuration for the recorded root.
  if (journal.scm_before && same_as(journal.scm_before->binary_path)) return true;
  return same_as(model::desired_scm_config(journal.root.path).binary_path);
}

}  // namespace

common::IoResult<void> check_configured_as_own(const model::ScmConfig& config,
                                               const model::Journal& journal) {
  if (config.service_type != "own_process" || !local_system(config.account) ||
      !recorded_or_configured(config.binary_path, journal)) {
    return common::fail(managed_v3::identity::identity_rejected());
  }
  return {};
}

}  // namespace txn::engine
