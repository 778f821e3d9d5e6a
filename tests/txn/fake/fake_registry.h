#pragma once
// An in-memory registry for the installer's tests: keys named case-insensitively (ASCII), values
// with their type and bytes, owned key handles with the access they were opened with, and the
// Windows codes a real registry answers (2 for a missing key or value, 5 for a call the handle's
// access does not allow, 1018 for a key deleted while open). Tests inject failures per call and
// key, change a value right after it was set (to show a read-back mismatch), and give values
// that are computed on every read (the pending file renames of a fake file system).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/txn/fake/fake_file_system.h"
#include "txn/sys/registry.h"

namespace txn::fake {

class FakeRegistry final : public sys::Registry {
 public:
  enum class Call { create_key, open_key, query_value, set_value, delete_value, delete_tree };

  struct CallRecord {
    Call call;
    std::u16string key;   // the key's path (for delete_tree, the deleted sub-key's path)
    std::u16string name;  // the value name, empty for key calls
    std::uint32_t access = 0;
  };

  common::IoResult<sys::RegistryKey> create_key(sys::Hive hive, const std::u16string& path,
                                                std::uint32_t access) override;
  common::IoResult<sys::RegistryKey> open_key(sys::Hive hive, const std::u16string& path,
                                              std::uint32_t access) override;
  common::IoResult<sys::RegistryValue> query_value(const sys::RegistryKey& key,
                                                   const std::u16string& name) override;
  common::IoResult<void> set_value(const sys::RegistryKey& key, const std::u16string& name,
                                   std::uint32_t type, std::span<const std::uint8_t> data) override;
  common::IoResult<void> delete_value(const sys::RegistryKey& key,
                                      const std::u16string& name) override;
  common::IoResult<void> delete_tree(const sys::RegistryKey& key,
                                     const std::u16string& subkey) override;

  // Direct access for tests (no call is logged).
  void put(const std::u16string& key, const std::u16string& name, sys::RegistryValue value);
  std::optional<sys::RegistryValue> value(const std::u16string& key,
                                          const std::u16string& name) const;
  bool has_key(const std::u16string& key) const;
  // Every key path, as created, in folded order.
  std::vector<std::u16string> keys() const;
  // Every stored value by key path and value name (as created), for comparing whole registries;
  // computed values are left out.
  std::map<std::u16string, std::map<std::u16string, sys::RegistryValue>> stored() const;

  // The next `times` calls of this kind on this key fail with the code.
  void inject(Call call, const std::u16string& key, std::uint32_t code, int times = 1);
  // Runs after every successful set_value, with the key's path and the value name.
  std::function<void(FakeRegistry&, const std::u16string& key, const std::u16string& name)>
      after_set;
  // A value computed on every read (none: the value is missing); set_value does not touch it.
  void compute(const std::u16string& key, const std::u16string& name,
               std::function<std::optional<sys::RegistryValue>()> value);

  const std::vector<CallRecord>& calls() const { return calls_; }
  std::size_t open_keys() const { return handles_.size(); }

 protected:
  void close(std::uintptr_t value) override;

 private:
  struct Value {
    std::u16string name;
    sys::RegistryValue value;
  };
  struct Key {
    std::u16string path;
    std::map<std::u16string, Value> values;  // by folded name
  };
  struct Handle {
    std::u16string key;  // folded path
    std::uint32_t access = 0;
  };
  struct Injection {
    Call call;
    std::u16string key;  // folded
    std::uint32_t code;
    int times;
  };

  std::optional<std::uint32_t> injected(Call call, const std::u16string& key);
  common::IoResult<const Handle*> handle_for(const sys::RegistryKey& key, std::uint32_t needs);
  // Logs a call on a value of the key and finds the key's handle; fails as the call answers when
  // the handle cannot do it or a failure was injected.
  common::IoResult<const Handle*> value_call(Call call, const sys::RegistryKey& key,
                                             const std::u16string& name, std::uint32_t needs);
  void ensure_key(const std::u16string& path);
  sys::RegistryKey hand_out(const std::u16string& folded, std::uint32_t access);

  std::map<std::u16string, Key> keys_;  // by folded path
  std::map<std::uintptr_t, Handle> handles_;
  std::map<std::pair<std::u16string, std::u16string>,
           std::function<std::optional<sys::RegistryValue>()>>
      computed_;
  std::vector<Injection> injections_;
  std::vector<CallRecord> calls_;
  std::uintptr_t next_handle_ = 1;
};

// The pending file renames of restart-scheduled moves, as MoveFileExW records them: "\\??\\" before
// each path, "!" before a target that replaces; none when there are none (the value is missing).
std::optional<sys::RegistryValue> pending_renames_of(const std::vector<ScheduledMove>& moves);

// The REG_MULTI_SZ data of pending renames as the system stores them: source and target of each
// pair, each ended by a NUL unit, and one more NUL unit at the end.
sys::RegistryValue pending_renames_value(
    const std::vector<std::pair<std::u16string, std::u16string>>& pairs);

}  // namespace txn::fake
