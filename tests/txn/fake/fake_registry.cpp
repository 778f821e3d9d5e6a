/*
 * Keeps a case-insensitive registry. `keys_` maps ASCII-folded paths to a Key holding its path as
 * first written and its values, which are themselves stored under folded names. `create_key` and
 * `open_key` hand out numbered handles that remember the folded path and access. The value calls
 * and `delete_tree` resolve these handles through `handle_for`, which checks that the handle is
 * known, that its key still exists and that it has enough access. Calls are logged in `calls_`,
 * and injections matched on call and folded key can make them fail a set number of times. Helpers
 * at the end build REG_MULTI_SZ data for pending file renames.
 */
#include "tests/txn/fake/fake_registry.h"

#include <algorithm>

#include "txn/sys/win32_error.h"

namespace txn::fake {

namespace {

// Returned for a handle whose key was deleted after the handle was opened.
constexpr std::uint32_t kErrorKeyDeleted = 1018;

// Only ASCII A to Z are lowered, so other letters still compare case-sensitively.
std::u16string folded(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& unit : out) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + (u'a' - u'A'));
  }
  return out;
}

common::IoError code_error(std::uint32_t code) {
  return sys::win32_error(code);
}

// An empty side gives the other side unchanged, so `delete_tree` with an empty subkey targets the
// handle's own key.
std::u16string join(const std::u16string& parent, const std::u16string& child) {
  if (parent.empty()) return child;
  if (child.empty()) return parent;
  return parent + u'\\' + child;
}

// The unit right after the prefix must be a backslash, so "a\bc" is not below "a\b", and a folder
// is not below itself.
bool is_below(const std::u16string& path, const std::u16string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == u'\\';
}

}  // namespace

// The first injection matching both call and folded key fires, and its count drops; it is erased
// at zero or below, so an injection set to 2 times fails two calls and then lets them through.
std::optional<std::uint32_t> FakeRegistry::injected(Call call, const std::u16string& key) {
  const std::u16string target = folded(key);
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    if (it->call != call || it->key != target) continue;
    const std::uint32_t code = it->code;
    if (--it->times <= 0) injections_.erase(it);
    return code;
  }
  return std::nullopt;
}

sys::RegistryKey FakeRegistry::hand_out(const std::u16string& folded_path, std::uint32_t access) {
  const std::uintptr_t value = next_handle_++;
  handles_[value] = Handle{folded_path, access};
  return sys::RegistryKey(this, value);
}

// An invalid or unknown handle gives invalid parameter, and a key deleted since the open gives the
// key-deleted code; only then is access checked.
common::IoResult<const FakeRegistry::Handle*> FakeRegistry::handle_for(const sys::RegistryKey& key,
                                                                       std::uint32_t needs) {
  const auto found = handles_.find(key.value());
  if (!key.valid() || found == handles_.end()) {
    return common::fail(code_error(sys::kErrorInvalidParameter));
  }
  if (!keys_.contains(found->second.key)) return common::fail(code_error(kErrorKeyDeleted));
  if ((found->second.access & needs) != needs) {
    return common::fail(code_error(sys::kErrorAccessDenied));
  }
  return &found->second;
}

// Logs the call with the key's written path, or an empty path when the handle fails, and applies
// an injection only for a usable handle. Value-call injections therefore match the key the handle
// names, never the value name.
common::IoResult<const FakeRegistry::Handle*> FakeRegistry::value_call(Call call,
                                                                       const sys::RegistryKey& key,
                                                                       const std::u16string& name,
                                                                       std::uint32_t needs) {
  auto handle = handle_for(key, needs);
  const std::u16string path = handle ? keys_.at((*handle)->key).path : std::u16string{};
  calls_.push_back({call, path, name, 0});
  if (handle) {
    if (auto code = injected(call, path)) return common::fail(code_error(*code));
  }
  return handle;
}

// The hive is ignored, so all hives share one tree. The injection is checked before the path, so
// an injected code wins even for an empty path.
common::IoResult<sys::RegistryKey> FakeRegistry::create_key(sys::Hive, const std::u16string& path,
                                                            std::uint32_t access) {
  calls_.push_back({Call::create_key, path, {}, access});
  if (auto code = injected(Call::create_key, path)) return common::fail(code_error(*code));
  if (path.empty()) return common::fail(code_error(sys::kErrorInvalidParameter));
  ensure_key(path);
  return hand_out(folded(path), access);
}

common::IoResult<sys::RegistryKey> FakeRegistry::open_key(sys::Hive, const std::u16string& path,
                                                          std::uint32_t access) {
  calls_.push_back({Call::open_key, path, {}, access});
  if (auto code = injected(Call::open_key, path)) return common::fail(code_error(*code));
  // A missing key fails with file not found; the requested access is stored for later checks, not
  // checked here.
  if (!keys_.contains(folded(path))) return common::fail(code_error(sys::kErrorFileNotFound));
  return hand_out(folded(path), access);
}

common::IoResult<sys::RegistryValue> FakeRegistry::query_value(const sys::RegistryKey& key,
                                                               const std::u16string& name) {
  auto handle = value_call(Call::query_value, key, name, sys::kKeyQueryValue);
  if (!handle) return common::fail(std::move(handle).error());
  // A computed value overrides a stored one with the same name; its function runs on every query,
  // and an empty result reads as file not found.
  if (const auto computed = computed_.find({(*handle)->key, folded(name)});
      computed != computed_.end()) {
    auto value = computed->second();
    if (!value) return common::fail(code_error(sys::kErrorFileNotFound));
    return *value;
  }
  const Key& node = keys_.at((*handle)->key);
  const auto found = node.values.find(folded(name));
  if (found == node.values.end()) return common::fail(code_error(sys::kErrorFileNotFound));
  return found->second.value;
}

common::IoResult<void> FakeRegistry::set_value(const sys::RegistryKey& key,
                                               const std::u16string& name, std::uint32_t type,
                                               std::span<const std::uint8_t> data) {
  auto handle = value_call(Call::set_value, key, name, sys::kKeySetValue);
  if (!handle) return common::fail(std::move(handle).error());
  Key& node = keys_.at((*handle)->key);
  // The value is found by its folded name, but keeps the name as it was written this time.
  node.values[folded(name)] = Value{name, sys::RegistryValue{type, {data.begin(), data.end()}}};
  // The hook runs after the store, given the key's written path and the name as passed, so a test
  // can change the registry between calls.
  if (after_set) after_set(*this, node.path, name);
  return {};
}

common::IoResult<void> FakeRegistry::delete_value(const sys::RegistryKey& key,
                                                  const std::u16string& name) {
  auto handle = value_call(Call::delete_value, key, name, sys::kKeySetValue);
  if (!handle) return common::fail(std::move(handle).error());
  if (keys_.at((*handle)->key).values.erase(folded(name)) == 0) {
    return common::fail(code_error(sys::kErrorFileNotFound));
  }
  return {};
}

common::IoResult<void> FakeRegistry::delete_tree(const sys::RegistryKey& key,
                                                 const std::u16string& subkey) {
  constexpr std::uint32_t kNeeds =
      sys::kKeyDelete | sys::kKeyEnumerateSubKeys | sys::kKeyQueryValue;
  auto handle = handle_for(key, kNeeds);
  // When the handle fails, the logged path is just the subkey.
  const std::u16string path = handle ? join(keys_.at((*handle)->key).path, subkey) : subkey;
  calls_.push_back({Call::delete_tree, path, {}, 0});
  if (!handle) return common::fail(std::move(handle).error());
  if (auto code = injected(Call::delete_tree, path)) return common::fail(code_error(*code));
  const std::u16string target = folded(path);
  if (!keys_.contains(target)) return common::fail(code_error(sys::kErrorFileNotFound));
  std::erase_if(keys_, [&](const auto& entry) {
    // Without a sub-key the key itself stays and only its contents go.
    return is_below(entry.first, target) || (!subkey.empty() && entry.first == target);
  });
  if (subkey.empty()) keys_.at(target).values.clear();
  return {};
}

void FakeRegistry::ensure_key(const std::u16string& path) {
  // Every missing key on the way is created too, as RegCreateKeyExW does.
  for (std::size_t end = 0; end != std::u16string::npos;) {
    end = path.find(u'\\', end + 1);
    const std::u16string part = path.substr(0, end);
    keys_.try_emplace(folded(part), Key{part, {}});
  }
}

void FakeRegistry::close(std::uintptr_t value) {
  // Only the handle goes; the key and its values stay.
  handles_.erase(value);
}

// Seeds data directly, without handles, logging or injections, and creates any missing parent
// keys.
void FakeRegistry::put(const std::u16string& key, const std::u16string& name,
                       sys::RegistryValue value) {
  ensure_key(key);
  keys_.at(folded(key)).values[folded(name)] = Value{name, std::move(value)};
}

// Reads stored data directly, bypassing computed values and the call log.
std::optional<sys::RegistryValue> FakeRegistry::value(const std::u16string& key,
                                                      const std::u16string& name) const {
  const auto node = keys_.find(folded(key));
  if (node == keys_.end()) return std::nullopt;
  const auto found = node->second.values.find(folded(name));
  if (found == node->second.values.end()) return std::nullopt;
  return found->second.value;
}

bool FakeRegistry::has_key(const std::u16string& key) const {
  return keys_.contains(folded(key));
}

std::vector<std::u16string> FakeRegistry::keys() const {
  std::vector<std::u16string> out;
  // Paths come out as first written, in the order of their folded forms.
  for (const auto& [_, key] : keys_) out.push_back(key.path);
  return out;
}

std::map<std::u16string, std::map<std::u16string, sys::RegistryValue>> FakeRegistry::stored()
    const {
  std::map<std::u16string, std::map<std::u16string, sys::RegistryValue>> out;
  for (const auto& [_, key] : keys_) {
    auto& values = out[key.path];
    for (const auto& [__, value] : key.values) values.emplace(value.name, value.value);
  }
  return out;
}

void FakeRegistry::inject(Call call, const std::u16string& key, std::uint32_t code, int times) {
  injections_.push_back({call, folded(key), code, times});
}

// The key is created, so `open_key` on it succeeds even when it holds no stored values.
void FakeRegistry::compute(const std::u16string& key, const std::u16string& name,
                           std::function<std::optional<sys::RegistryValue>()> value) {
  ensure_key(key);
  computed_[{folded(key), folded(name)}] = std::move(value);
}

// Each pair becomes source, NUL, target, NUL, and one more NUL ends the list; an empty list gets
// two NULs. Each unit is stored as two bytes, low byte first, so one pair ("a", "") gives four
// units and eight bytes.
sys::RegistryValue pending_renames_value(
    const std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
  std::u16string units;
  for (const auto& [source, target] : pairs) {
    units += source;
    units += u'\0';
    units += target;
    units += u'\0';
  }
  units += u'\0';
  if (pairs.empty()) units += u'\0';
  sys::RegistryValue value{sys::kRegMultiSz, {}};
  for (const char16_t unit : units) {
    value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return value;
}

namespace {

// The NT form MoveFileExW records: "\??\" before the path, in place of a verbatim "\\?\".
std::u16string nt_path(std::u16string_view path) {
  if (path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  return u"\\??\\" + std::u16string(path);
}

}  // namespace

// No moves gives no value at all, rather than an empty list. A move without a destination keeps an
// empty target, the form that records a deletion, and the replace flag puts "!" before the
// destination.
std::optional<sys::RegistryValue> pending_renames_of(const std::vector<ScheduledMove>& moves) {
  if (moves.empty()) return std::nullopt;
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  for (const ScheduledMove& move : moves) {
    std::u16string target;
    if (move.to) {
      target = (move.flags & sys::kMoveReplaceExisting) != 0 ? u"!" : u"";
      target += nt_path(*move.to);
    }
    pairs.emplace_back(nt_path(move.from), std::move(target));
  }
  return pending_renames_value(pairs);
}

}  // namespace txn::fake
