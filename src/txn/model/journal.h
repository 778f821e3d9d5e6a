#pragma once
// The durable record of one installer transaction, "txn.json" in the stage folder's "journal"
// folder: what kind of transaction it is, where it works (the root and the stage folder, pinned
// by volume serial and file id), the service as it was before, the planned file operations, and
// the progress marks reached so far, oldest first. Marks are only appended; the file is rewritten
// whole after each one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "txn/fs/file_id.h"
#include "txn/model/op.h"
#include "txn/model/scm_config.h"

namespace txn::model {

inline constexpr std::uint32_t kJournalFormat = 1;
inline constexpr const char* kEngineVersion = "3.0.3";

enum class JournalKind : std::uint8_t { apply, remove };

// The identity of a folder: its path as the engine names it, its volume's serial and, unless
// taken before the folder existed, its file id.
struct Anchor {
  std::string path;
  std::uint64_t volume_serial = 0;
  std::optional<fs::FileId> file_id;
  bool operator==(const Anchor&) const = default;
};

struct Options {
  bool purge_session_vault = false;
  bool operator==(const Options&) const = default;
};

// The progress marks, in declaration order; their texts are the names below.
enum class MarkKind : std::uint8_t {
  planned,
  root_created,  // carries the id of the root folder the apply created
  fenced,
  placing,
  configured,
  committed,
  finalizing,
  finalized,
  rolling_back,
  rolled_back,
  service_deleted,
  service_delete_pending,
  runtime_retired,
  maintenance_done,
  tree_done,
  registry_done,
  uninstall_key_deleted,
  root_done,
  aborted,
};

struct JournalMark {
  MarkKind kind = MarkKind::planned;
  fs::FileId root_id{};  // root_created only

  JournalMark() = default;
  constexpr JournalMark(MarkKind mark) : kind(mark) {}  // NOLINT: a plain mark is its kind
  static JournalMark root_created(fs::FileId id) {
    JournalMark mark(MarkKind::root_created);
    mark.root_id = id;
    return mark;
  }
  bool operator==(const JournalMark&) const = default;
};

// A transaction id: exactly 32 characters from 0-9 and a-f.
bool is_txid(std::string_view text);

// The mark's text in the file: its name, or "root_created:" and the id's 32 hex digits.
std::string mark_text(const JournalMark& mark);
// The mark a text names exactly (case included); none for anything else.
std::optional<JournalMark> parse_mark(std::string_view text);

struct Journal {
  std::uint32_t format = kJournalFormat;
  JournalKind kind = JournalKind::apply;
  std::string txid;
  std::string engine_version = kEngineVersion;
  Anchor root;
  Anchor stage;
  std::optional<ScmConfig> scm_before;
  bool service_running_before = false;
  std::vector<std::string> generated_before;
  Options options;
  std::vector<Op> ops;
  std::vector<JournalMark> marks;

  bool operator==(const Journal&) const = default;
};

// Why a journal cannot be read or written: a format other than 1, or anything else.
enum class JournalError : std::uint8_t { unsupported, corrupt };

// The consistency rule, in order: format 1 (else unsupported); txid of 32 lowercase hex digits;
// the stage anchor has a file id; purge_session_vault only in a remove journal; op i has seq i.
// Nothing else (not the version, the paths, the marks or their order) is tested.
std::optional<JournalError> validate_journal(const Journal& journal);

// An apply journal is finished once any mark is finalized or rolled_back; a remove journal once
// any mark is finalized or aborted.
bool is_finished(const Journal& journal);

}  // namespace txn::model
