#pragma once
// One machine over the fakes, driven through the installer's entry with its real commands: the
// stage of kStage beside kRoot, a verification that writes into the root as a started service
// would, and what a run leaves behind read back for comparison (the root's entries, the service,
// the registry, the stage's journal, its backups and every engine record).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/installer/install_main.h"
#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/journal_file.h"
#include "txn/model/journal_json.h"

namespace install::test {

namespace ts = txn::test_support;
using txn::sys::Path;

inline const Path kRepairCopy = ts::kRoot + u"\\resources\\zelvor-service-install.exe";
inline const Path kStagedInstaller = ts::kStage + u"\\zelvor-service-install.exe";

struct EntryMachine {
  EntryMachine()
      : verifier(fake.service_verifier, [this] { ts::write_as_the_service(fake.files); }) {
    fake.program.set_module_file_name(kStagedInstaller);
  }

  int run(std::vector<Path> arguments) {
    return install::main(system, arguments, install::installed_commands());
  }
  int apply(const Path& root = ts::kRoot) { return run({u"--apply", u"--root", root}); }
  int remove(const Path& root = ts::kRoot) {
    return run({u"--remove", u"--root", root, u"--purge-session-vault"});
  }
  int recover(const Path& root = ts::kRoot) { return run({u"--recover", u"--root", root}); }
  // Run as the installed copy in the root's "resources" folder, as a repair must be.
  int repair(const Path& root = ts::kRoot) {
    fake.program.set_module_file_name(kRepairCopy);
    const int code = run({u"--repair", u"--root", root});
    fake.program.set_module_file_name(kStagedInstaller);
    return code;
  }

  // An install made by the installer itself, its stage kept for a removal.
  void install() {
    ts::make_stage(fake);
    ASSERT_EQ(apply(), 0);
    fake.services.calls.clear();
  }

#if defined(ZELVOR_CRASH_POINTS)
  // The run stopped at the point as by a power cut.
  template <class Run>
  void cut_at(const std::string& point, Run run) {
    txn::fake::ArmedCrashPoint armed(point);
    ASSERT_THROW(run(), txn::fake::CrashedAt) << point;
  }
#endif

  std::optional<std::string> journal_text() const {
    return fake.files.contents(txn::engine::journal_file_path(ts::kStage));
  }

  std::optional<txn::model::Journal> journal() const {
    auto text = journal_text();
    if (!text) return std::nullopt;
    auto journal = txn::model::read_journal(*text);
    if (!journal) return std::nullopt;
    return *journal;
  }

  // Every file of the diagnostics folder by name, with its contents.
  std::map<Path, std::string> records() const {
    std::map<Path, std::string> out;
    for (const Path& name : fake.files.names_in(ts::kDiagnostics)) {
      out[name] = fake.files.contents(ts::kDiagnostics + u"\\" + name).value_or("<folder>");
    }
    return out;
  }

  // The stage's journal and backups, entry by entry (kind, id, contents).
  std::map<Path, std::string> stage_state() const {
    std::map<Path, std::string> out;
    for (const Path& folder : {Path(u"journal"), Path(u"rollback")}) {
      for (auto& [rel, entry] : ts::tree_of(fake.files, ts::kStage + u"\\" + folder)) {
        out[folder + u"\\" + rel] = entry;
      }
    }
    return out;
  }

  bool released() {
    return fake.files.open_handles() == 0 && fake.services.open_handles() == 0 &&
           fake.registry.open_keys() == 0 && fake.program.open_handles() == 0;
  }

  txn::fake::FakeSystem fake;
  ts::HookedVerifier verifier;
  txn::sys::System system = ts::hooked_system(fake, verifier);
};

}  // namespace install::test
