/*
 * Keeps the highest owner operation number seen for each client process; find matches by
 * same_client, so one process has one entry. A new client is added only after pruning exited
 * processes and only while at most kEntriesBeforeAdd entries remain, so the table holds at most
 * kEntriesBeforeAdd + 1.
 */
#include "managed_v3/runtime/client_table.h"

#include <algorithm>

namespace managed_v3::runtime {

const ClientTable::Entry* ClientTable::find(const Client& caller) const {
  for (const auto& entry : entries_) {
    if (entry.client->same_client(caller)) return &entry;
  }
  return nullptr;
}

ClientTable::Entry* ClientTable::find(const Client& caller) {
  return const_cast<Entry*>(static_cast<const ClientTable*>(this)->find(caller));
}

bool ClientTable::is_stale(const Client& caller, std::uint64_t owner_op) const {
  const Entry* entry = find(caller);
  // An unknown client is never stale.
  return entry && entry->last_owner_op >= owner_op;
}

common::Result<void, ErrorCode> ClientTable::record_owner_op(
    const std::shared_ptr<const Client>& caller, std::uint64_t owner_op) {
  if (Entry* entry = find(*caller)) {
    if (entry->last_owner_op >= owner_op) return common::fail(ErrorCode::StaleOperation);
    entry->last_owner_op = owner_op;
    return {};
  }
  std::erase_if(entries_, [](const Entry& entry) { return !entry.client->is_alive(); });
  if (entries_.size() > kEntriesBeforeAdd) return common::fail(ErrorCode::Busy);
  entries_.push_back(Entry{caller, owner_op});
  return {};
}

}  // namespace managed_v3::runtime
