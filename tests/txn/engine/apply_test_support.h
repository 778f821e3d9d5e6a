#pragma once
// What the apply's tests share: an install root beside a stage folder on the fake file system,
// the trees of an old install and of a new payload, a run context for that stage, and a tree read
// back as text (kind, file id, contents of every entry) to show that a rollback restores it
// byte for byte and id for id.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/run_context.h"
#include "txn/engine/scan_and_plan.h"
#include "txn/engine/service_steps.h"
#include "txn/fs/file_id.h"
#include "txn/model/scm_config.h"
#include "txn/registry/entries.h"
#include "txn/registry/registry.h"
#include "txn/scm/service_query.h"
#include "txn/sys/service_verifier.h"

namespace txn::test_support {

inline const sys::Path kApps = u"C:\\Apps";
inline const sys::Path kRoot = u"C:\\Apps\\Zelvor";
inline const std::string kTxid = "0123456789abcdef0123456789abcdef";
inline const sys::Path kStage = u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
inline const sys::Path kPayload = kStage + u"\\payload";
inline const sys::Path kDiagnostics = u"C:\\Apps\\Zelvor-Install-Diagnostics";

// ASCII text as a wide string.
inline sys::Path wide(std::string_view text) {
  return sys::Path(text.begin(), text.end());
}

// Relative paths and contents; a path ending in "\" is a folder. Parents are made as needed.
using TreeSpec = std::vector<std::pair<std::u16string, std::string>>;

inline void put_tree(fake::FakeFileSystem& files, const sys::Path& folder, const TreeSpec& spec) {
  files.add_directories(folder);
  for (const auto& [rel, contents] : spec) {
    const sys::Path path = folder + u"\\" + rel;
    if (rel.ends_with(u'\\')) {
      files.add_directories(path.substr(0, path.size() - 1));
      continue;
    }
    const auto slash = path.rfind(u'\\');
    files.add_directories(path.substr(0, slash));
    files.add_file(path, contents);
  }
}

// Another process deletes the file and puts a new one (another file id) at its name.
inline void swap_file(fake::FakeFileSystem& files, const sys::Path& path, std::string_view text) {
  auto handle =
      files.create_file(path, sys::kDelete, sys::kShareAll, sys::kOpenExisting, sys::kNoFollow);
  if (!handle ||
      !files.set_disposition(*handle, sys::kDispositionDelete | sys::kDispositionPosixSemantics)) {
    throw std::logic_error("cannot swap the file");
  }
  handle->reset();
  files.add_file(path, text);
}

// Every entry below the folder by relative path: its kind, id and contents (or link target).
inline std::map<sys::Path, std::string> tree_of(const fake::FakeFileSystem& files,
                                                const sys::Path& folder) {
  std::map<sys::Path, std::string> tree;
  std::vector<sys::Path> pending = {u""};
  while (!pending.empty()) {
    const sys::Path rel = pending.back();
    pending.pop_back();
    for (const sys::Path& name : files.names_in(rel.empty() ? folder : folder + u"\\" + rel)) {
      const sys::Path child = rel.empty() ? name : rel + u"\\" + name;
      const auto info = files.entry(folder + u"\\" + child);
      if (!info) continue;
      std::string text = std::to_string(static_cast<int>(info->kind)) + ":" + fs::to_hex(info->id);
      if (info->kind == fake::FakeKind::file) text += ":" + info->contents;
      if (info->kind == fake::FakeKind::directory) pending.push_back(child);
      if (info->kind == fake::FakeKind::symlink || info->kind == fake::FakeKind::junction) {
        text += "->" + std::string(info->target.begin(), info->target.end());
      }
      tree.emplace(child, std::move(text));
    }
  }
  return tree;
}

// An install as an earlier apply left it, with a folder the update drops, a file it retires, and
// what the service wrote into its own folders.
inline const TreeSpec kOldInstall = {
    {u"resources\\zelvor-service.exe", "service v1"},
    {u"resources\\zelvor-service-install.exe", "installer v1"},
    {u"zelvor-mihomo.exe", "core v1"},
    {u"zelvor-client.exe", "client v1"},
    {u"uninstall.exe", "uninstall v1"},
    {u"notes.txt", "dropped file"},
    {u"old\\lib\\g.dat", "dropped folder"},
    {u".zelvor-service-v3\\generation-0000000000000001\\managed.yaml", "generation"},
};

// The payload of the update (and of a first install).
inline const TreeSpec kNewPayload = {
    {u"resources\\zelvor-service.exe", "service v2"},
    {u"resources\\zelvor-service-install.exe", "installer v2"},
    {u"zelvor-mihomo.exe", "core v2"},
    {u"zelvor-client.exe", "client v2"},
    {u"uninstall.exe", "uninstall v2"},
    {u"new\\data\\x.dat", "added"},
    {u"readme.txt", "added too"},
};

// What an apply may change and a rollback must put back: the entries under the root (kind, id
// and contents; without ids, kind and contents alone), the service as configured and running or
// not, and the registry.
struct World {
  std::map<sys::Path, std::string> root;
  bool root_exists = false;
  std::optional<scm::InstalledService> service;
  std::map<std::u16string, std::map<std::u16string, sys::RegistryValue>> registry;
  bool operator==(const World& other) const {
    const auto same_service = [](const auto& a, const auto& b) {
      return a.has_value() == b.has_value() &&
             (!a || (a->config == b->config && a->state == b->state));
    };
    return root == other.root && root_exists == other.root_exists &&
           same_service(service, other.service) && registry == other.registry;
  }
};

inline World world_of(fake::FakeSystem& f, bool with_ids = true) {
  World world;
  world.root_exists = f.files.exists(kRoot);
  world.root = tree_of(f.files, kRoot);
  if (!with_ids) {
    // Ids are the fake's counter, which differs between runs that did different work.
    for (auto& [rel, entry] : world.root) {
      const auto first = entry.find(':');
      const auto second = entry.find(':', first + 1);
      entry = entry.substr(0, first) +
              (second == std::string::npos ? std::string() : entry.substr(second));
    }
  }
  auto service = scm::query_config(f.services);
  if (service && *service) world.service = **service;
  world.registry = f.registry.stored();
  return world;
}

// What the uninstall entry tells as the install's size: the payload's bytes in KiB, rounded up.
inline std::optional<sys::RegistryValue> estimated_size(const fake::FakeSystem& f) {
  return f.registry.value(std::u16string(registry::kUninstallKey), u"EstimatedSize");
}
inline sys::RegistryValue kibibytes(std::uint32_t count) {
  return {sys::kRegDword, registry::reg_dword(count)};
}

// The previous install's service: the same program, configured a little differently.
inline model::ScmConfig old_config() {
  model::ScmConfig config = model::desired_scm_config("C:\\Apps\\Zelvor");
  config.start_type = "demand";
  config.description = "an older description";
  return config;
}

// The stage of an apply: the new payload, the staged installer, and the diagnostics folder.
inline void make_stage(fake::FakeSystem& f) {
  f.files.add_directories(kDiagnostics);
  put_tree(f.files, kPayload, kNewPayload);
  f.files.add_file(kStage + u"\\zelvor-service-install.exe", "installer v2");
}

// An earlier install: its tree, its running service and its registry entries.
inline void install_old(fake::FakeSystem& f) {
  put_tree(f.files, kRoot, kOldInstall);
  sys::System s = f.system();
  ASSERT_TRUE(engine::ensure_service(s, old_config(), true));
  ASSERT_TRUE(registry::write_entries(registry::machine_registry(f.registry), kRoot, 4096));
  f.service_verifier.calls.clear();
}

// What a new service does in the root when it starts: its log, its private store, and a file in a
// folder the apply created.
inline void write_as_the_service(fake::FakeFileSystem& files) {
  files.add_directories(kRoot + u"\\service-logs");
  if (!files.exists(kRoot + u"\\service-logs\\lifecycle-v3.log")) {
    files.add_file(kRoot + u"\\service-logs\\lifecycle-v3.log", "log");
  }
  files.add_directories(kRoot + u"\\.zelvor-service-v3");
  if (!files.exists(kRoot + u"\\new\\data\\cache.bin")) {
    files.add_file(kRoot + u"\\new\\data\\cache.bin", "cache");
  }
}

// A verification that first lets the test act (as the started service, or as the system between
// two steps), then answers as the inner verification does.
class HookedVerifier final : public sys::ServiceVerifier {
 public:
  HookedVerifier(sys::ServiceVerifier& inner, std::function<void()> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  common::IoResult<void> verify_started_service(const sys::Path& expected_binary,
                                                Duration budget) override {
    if (hook_) hook_();
    return inner_.verify_started_service(expected_binary, budget);
  }

 private:
  sys::ServiceVerifier& inner_;
  std::function<void()> hook_;
};

// The fake system with its verification hooked.
inline sys::System hooked_system(fake::FakeSystem& f, HookedVerifier& verifier) {
  const sys::System s = f.system();
  return sys::System{s.files,    s.clock,           s.program,   s.services, verifier,
                     s.registry, s.restart_manager, s.processes, s.children};
}

// The context of the run from kStage for kRoot.
inline engine::RunContext apply_context() {
  engine::RunContext context;
  context.root = kRoot;
  context.stage = kStage;
  context.txid = kTxid;
  context.diagnostics_dir = kDiagnostics;
  return context;
}

// The old install in the root and the new payload in the stage.
inline void put_update(fake::FakeFileSystem& files) {
  put_tree(files, kRoot, kOldInstall);
  put_tree(files, kPayload, kNewPayload);
}

// An update planned on a fake system of its own: the journal (with the mark planned) in the
// context, nothing placed yet.
struct PlannedUpdate {
  PlannedUpdate() {
    put_update(fake.files);
    // A plan that fails ends the test here, before anything reads the journal.
    ::test_support::value_of(engine::scan_and_plan(system, context, std::nullopt));
  }
  fake::FakeSystem fake;
  sys::System system = fake.system();
  engine::RunContext context = apply_context();
};

}  // namespace txn::test_support
