#pragma once
// The known clients that send owner operations, each with the last operation number it used, so
// that a repeated or reordered request is refused. Kept under the runtime's state lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "managed_v3/protocol/error_code.h"
#include "managed_v3/runtime/client.h"

namespace managed_v3::runtime {

class ClientTable {
 public:
  // Entries kept before a new client is added; the table holds at most one more.
  static constexpr std::size_t kEntriesBeforeAdd = 15;

  struct Entry {
    std::shared_ptr<const Client> client;
    std::uint64_t last_owner_op = 0;
  };

  // The first entry of the same client already used owner_op or a later number.
  bool is_stale(const Client& caller, std::uint64_t owner_op) const;

  // Records owner_op for the caller: stale_operation when it is not above the caller's last one;
  // busy when the table is full of live clients (the caller is then not added). Adding a client
  // first prunes every client whose process has exited.
  common::Result<void, ErrorCode> record_owner_op(const std::shared_ptr<const Client>& caller,
                                                  std::uint64_t owner_op);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  Entry* find(const Client& caller);
  const Entry* find(const Client& caller) const;

  std::vector<Entry> entries_;
};

}  // namespace managed_v3::runtime
