#include "txn/engine/service_ownership.h"

#include "common/utf16.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/service_rules.h"

namespace txn::engine {

namespace {

bool local_system(const std::string& account) {
  auto wide = common::utf8_to_utf16(account);
  return wide && managed_v3::identity::is_local_system_account(*wide);
}

// The image paths this transaction wrote or found, as the service control manager keeps them.
bool recorded_or_configured(const std::string& binary_path, const model::Journal& journal,
                            const sys::Path& root) {
  if (journal.scm_before && journal.scm_before->binary_path == binary_path) return true;
  auto root_text = common::utf16_to_utf8(root);
  return root_text && model::desired_scm_config(*root_text).binary_path == binary_path;
}

}  // namespace

common::IoResult<void> check_configured_as_own(const model::ScmConfig& config,
                                               const model::Journal& journal,
                                               const sys::Path& root) {
  if (config.service_type != "own_process" || !local_system(config.account) ||
      !recorded_or_configured(config.binary_path, journal, root)) {
    return common::fail(managed_v3::identity::identity_rejected());
  }
  return {};
}

}  // namespace txn::engine
