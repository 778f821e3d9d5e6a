/*
 * Derives every registry text from the install root and writes or removes the entries through the
 * checked calls of registry.h. root_texts validates the root once and yields the root as given,
 * the root without trailing backslashes, and the client's path built from the trimmed root. The
 * command that write_entries stores and the one remove_protocol_keys compares both come from
 * open_command, so they cannot drift apart. Writes stop at the first failure; removals treat
 * missing keys and values as done.
 */
#include "txn/registry/entries.h"

#include <array>
#include <vector>

#include "common/utf16.h"
#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {

namespace {

common::IoError invalid(common::IoErrorKind kind, std::string_view text) {
  return common::io_error(kind, text);
}

// The texts every entry derives from the root.
struct RootTexts {
  std::u16string root;
  std::u16string trimmed;
  std::u16string client;
};

common::IoResult<RootTexts> root_texts(const sys::Path& root) {
  if (!common::is_valid_utf16(root)) {
    return common::fail(invalid(common::IoErrorKind::invalid_input, "non-Unicode path"));
  }
  // Refused here, before the first entry is written, rather than at the first entry naming it.
  if (auto checked = fs::check_wide_path(root); !checked) return common::fail(checked.error());
  RootTexts texts{root, root, {}};
  while (!texts.trimmed.empty() && texts.trimmed.back() == u'\\') texts.trimmed.pop_back();
  texts.client = texts.trimmed + u"\\zelvor-client.exe";
  return texts;
}

std::u16string quoted(std::u16string_view text) {
  return u"\"" + std::u16string(text) + u"\"";
}

// The open command's data: the client in quotes, a space, "%1" in quotes.
std::u16string open_command(const RootTexts& texts) {
  // Example: with a trimmed root of C:\App this is the client path in quotes, a space, then "%1"
  // in quotes.
  return quoted(texts.client) + u" " + quoted(u"%1");
}

struct TextEntry {
  std::u16string_view key;
  std::u16string_view name;
  std::u16string data;
};

// The text becomes REG_SZ bytes first, so a text with an embedded NUL fails before the key is
// created.
common::IoResult<void> write_text(const Registry& registry, const TextEntry& entry) {
  auto data = reg_sz(entry.data);
  if (!data) return common::fail(std::move(data).error());
  return set_value_checked(registry, entry.key, entry.name, sys::kRegSz, *data);
}

common::IoResult<void> write_dword(const Registry& registry, std::u16string_view name,
                                   std::uint32_t value) {
  // Each DWORD is four little-endian bytes, read back like the texts.
  return set_value_checked(registry, kUninstallKey, name, sys::kRegDword, reg_dword(value));
}

bool not_found(const common::IoError& error) {
  const auto code = sys::win32_code(error);
  return code && sys::is_not_found(*code);
}

// Deletes the protocol keys when the open command is this root's; missing keys leave them.
common::IoResult<void> remove_protocol_keys(const Registry& registry, const RootTexts& texts) {
  std::u16string expected = open_command(texts);
  // The stored REG_SZ data carries its terminating NUL, so the expected text gets one too.
  // Example: a command of 20 units plus the NUL must match exactly 42 bytes.
  expected.push_back(u'\0');
  auto key = open_key(registry, kCommandKey, false, sys::kKeyQueryValue);
  // A missing command key leaves nothing of this root to remove, so it is success.
  if (!key) return not_found(key.error()) ? common::IoResult<void>{} : common::fail(key.error());
  auto value = registry.system.query_value(*key, u"");
  if (!value) {
    return not_found(value.error()) ? common::IoResult<void>{} : common::fail(value.error());
  }
  // The command key is reset before the protocol tree that contains it is deleted.
  key->reset();
  // A command of another type, length or text (beyond ASCII case) is not this root's, so the
  // protocol keys stay.
  if (value->type != sys::kRegSz || value->data.size() != 2 * expected.size() ||
      !eq_ignore_ascii_case_wide(units_of(value->data), expected)) {
    return {};
  }
  return delete_key_tree(registry, kProtocolKey);
}

}  // namespace

common::IoResult<void> write_entries(const Registry& registry, const sys::Path& root,
                                     std::uint64_t payload_size) {
  auto texts = root_texts(root);
  if (!texts) return common::fail(std::move(texts).error());
  // The array order is the write order: protocol, icon and command keys, then the client key, then
  // the Uninstall values. InstallLocation stores the root as given in quotes, which
  // read_install_location later returns unchanged, while the uninstall string names the
  // uninstaller in the trimmed root.
  const std::array<TextEntry, 12> entries{{
      {kProtocolKey, u"", u"URL:" + std::u16string(kClientApplicationId) + u" protocol"},
      {kProtocolKey, u"URL Protocol", u""},
      {kIconKey, u"", quoted(texts->client) + u",0"},
      {kCommandKey, u"", open_command(*texts)},
      {kClientKey, u"", texts->root},
      {kUninstallKey, u"MainBinaryName", u"zelvor-client.exe"},
      {kUninstallKey, u"DisplayName", u"Zelvor"},
      {kUninstallKey, u"DisplayIcon", quoted(texts->client)},
      {kUninstallKey, u"DisplayVersion", u"3.0.3"},
      {kUninstallKey, u"Publisher", u"Zelvor"},
      {kUninstallKey, u"InstallLocation", quoted(texts->root)},
      {kUninstallKey, u"UninstallString", quoted(texts->trimmed + u"\\uninstall.exe")},
  }};
  for (const TextEntry& entry : entries) {
    if (auto written = write_text(registry, entry); !written) return written;
  }
  if (auto written = write_dword(registry, u"NoModify", 1); !written) return written;
  if (auto written = write_dword(registry, u"NoRepair", 1); !written) return written;
  // Rounds up to whole KiB: 1024 bytes give 1, 1025 give 2, and 0 gives 0.
  const std::uint64_t kib = payload_size / 1024 + (payload_size % 1024 != 0 ? 1 : 0);
  // Checked after NoModify and NoRepair are written, so this failure leaves them in place.
  if (kib > 0xFFFFFFFFull) {
    return common::fail(invalid(common::IoErrorKind::invalid_input, "payload too large"));
  }
  return write_dword(registry, u"EstimatedSize", static_cast<std::uint32_t>(kib));
}

common::IoResult<std::optional<std::u16string>> read_install_location(const Registry& registry) {
  using Location = std::optional<std::u16string>;
  auto key = open_key(registry, kUninstallKey, false, sys::kKeyQueryValue);
  if (!key) {
    // A missing key or value is no location rather than an error, so callers can tell absent
    // entries from unreadable ones.
    if (not_found(key.error())) return Location{};
    return common::fail(std::move(key).error());
  }
  auto value = registry.system.query_value(*key, u"InstallLocation");
  if (!value) {
    if (not_found(value.error())) return Location{};
    return common::fail(std::move(value).error());
  }
  // REG_SZ data must be whole UTF-16 units ending in a NUL unit; that NUL is dropped and the rest,
  // quotes included, must be valid UTF-16.
  if (value->type != sys::kRegSz || value->data.size() % 2 != 0) {
    return common::fail(invalid(common::IoErrorKind::invalid_data, "invalid InstallLocation"));
  }
  std::u16string units = units_of(value->data);
  if (units.empty() || units.back() != u'\0') {
    return common::fail(invalid(common::IoErrorKind::invalid_data, "unterminated InstallLocation"));
  }
  units.pop_back();
  if (!common::is_valid_utf16(units)) {
    return common::fail(invalid(common::IoErrorKind::invalid_data, "invalid InstallLocation"));
  }
  return Location{std::move(units)};
}

common::IoResult<void> remove_client_keys(const Registry& registry, const sys::Path& root) {
  auto texts = root_texts(root);
  if (!texts) return common::fail(std::move(texts).error());
  // The protocol keys are checked and removed first; the client key's default value is then
  // deleted whether or not they matched.
  if (auto removed = remove_protocol_keys(registry, *texts); !removed) return removed;

  auto client = open_key(registry, kClientKey, false, sys::kKeySetValue);
  if (!client)
    return not_found(client.error()) ? common::IoResult<void>{} : common::fail(client.error());
  auto deleted = registry.system.delete_value(*client, u"");
  // A missing value counts as already removed.
  if (!deleted && !not_found(deleted.error())) return deleted;
  return {};
}

// Both machine-hive wrappers use the empty prefix, so the constant key paths are used unchanged.
common::IoResult<void> delete_uninstall_key(sys::Registry& system) {
  return delete_key_tree(machine_registry(system), kUninstallKey);
}

common::IoResult<void> remove_machine_client_keys(sys::Registry& system, const sys::Path& root) {
  return remove_client_keys(machine_registry(system), root);
}

}  // namespace txn::registry
