#pragma once
// The trusted open itself, over a narrow interface to the system so that every refusal can be
// shown with a fake: open each component of a drive-letter path from the root down without
// following reparse points, and keep it only when nobody but the trusted accounts could have
// placed or changed it.
//
// The System type provides:
//   using Handle = ...;                       // move-only; dropping it closes the handle
//   Result<Handle, uint32_t> open(const std::u16string& path);            // error: system code
//   Result<FileFacts, uint32_t> information(const Handle&);
//   Security security(const Handle&);         // the owner and DACL query, never throws
//   Result<Sids, uint32_t> trusted_sids();    // LocalSystem, Administrators, TrustedInstaller
//   bool is_trusted(const Sids&, std::span<const uint8_t> sid);
// and Security provides:
//   uint32_t status() const;                  // the query's result, 0 for success
//   bool has_dacl() const;
//   std::optional<std::span<const uint8_t>> owner() const;
//   uint32_t entry_count() const;
//   Result<std::span<const uint8_t>, uint32_t> entry(uint32_t index) const;

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "managed_v3/identity/trust_failure.h"
#include "managed_v3/identity/trusted_entry_rules.h"
#include "managed_v3/identity/trusted_path_rules.h"

namespace managed_v3::identity {

template <class System>
common::Result<std::vector<typename System::Handle>, TrustFailure> walk_trusted_path(
    System& system, std::u16string_view path) {
  using Chain = std::vector<typename System::Handle>;
  auto split = split_trusted_path(path);
  if (!split) return common::fail(split.error());
  if (split->components.empty()) {
    return common::fail(TrustFailure::make(TrustPosition::path, TrustKind::no_drive_prefix));
  }

  // Every handle opened so far is closed when a refusal drops the chain.
  Chain chain;
  std::u16string built(split->prefix);
  for (const PathComponent& component : split->components) {
    const TrustPosition at = component.position;
    const auto refuse = [at](TrustKind kind, std::uint32_t system_error = 0) {
      return common::fail(TrustFailure::make(at, kind, system_error));
    };
    if (auto refused = check_component_name(component)) return common::fail(*refused);
    append_component(built, component);

    auto opened = system.open(built);
    if (!opened) return refuse(TrustKind::open_failed, opened.error());
    typename System::Handle handle = std::move(*opened);

    auto facts = system.information(handle);
    if (!facts) return refuse(TrustKind::information_failed, facts.error());
    if (auto kind = check_file_facts(*facts, at)) return refuse(*kind);

    const auto security = system.security(handle);
    auto sids = system.trusted_sids();
    if (!sids) return refuse(TrustKind::trusted_sid_failed, sids.error());
    if (security.status() != 0) return refuse(TrustKind::security_query_failed, security.status());
    if (!security.has_dacl()) return refuse(TrustKind::null_dacl);
    const auto owner = security.owner();
    if (!owner || !system.is_trusted(*sids, *owner)) return refuse(TrustKind::untrusted_owner);

    const std::uint32_t write_like = write_like_rights(at);
    const SidPredicate trusted = [&](std::span<const std::uint8_t> sid) {
      return system.is_trusted(*sids, sid);
    };
    for (std::uint32_t index = 0; index < security.entry_count(); ++index) {
      auto entry = security.entry(index);
      if (!entry) return refuse(TrustKind::unreadable_entry, entry.error());
      switch (examine_entry(*entry, write_like, trusted)) {
        case EntryVerdict::accepted:
        case EntryVerdict::skipped:
          break;
        case EntryVerdict::unreadable:
          return refuse(TrustKind::unreadable_entry);
        case EntryVerdict::grants_write:
          return refuse(TrustKind::write_access);
      }
    }
    chain.push_back(std::move(handle));
  }
  return chain;
}

}  // namespace managed_v3::identity
