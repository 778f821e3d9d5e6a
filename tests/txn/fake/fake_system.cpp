/*
 * Builds the fakes and binds the registry's pending renames value to a function of the file
 * system's current scheduled moves.
 */
#include "tests/txn/fake/fake_system.h"

#include "txn/registry/pending_renames.h"

namespace txn::fake {

FakeSystem::FakeSystem() {
  registry.compute(std::u16string(registry::kSessionManagerKey),
                   std::u16string(registry::kPendingRenamesValue),
                   [this] { return pending_renames_of(files.scheduled_moves()); });
}

}  // namespace txn::fake
