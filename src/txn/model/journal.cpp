/*
 * Converts journal marks to and from text, recognises transaction ids, checks a journal against
 * its consistency rule and tells whether it has reached an end mark. Mark texts come from a table
 * in MarkKind's declaration order, except root_created, which is written and read with the root's
 * id appended.
 */
#include "txn/model/journal.h"

#include <array>
#include <string_view>

#include "txn/model/hex.h"

namespace txn::model {

namespace {

constexpr std::array<std::string_view, 19> kMarkTexts = {
    "planned",
    "root_created",
    "fenced",
    "placing",
    "configured",
    "committed",
    "finalizing",
    "finalized",
    "rolling_back",
    "rolled_back",
    "service_deleted",
    "service_delete_pending",
    "runtime_retired",
    "maintenance_done",
    "tree_done",
    "registry_done",
    "uninstall_key_deleted",
    "root_done",
    "aborted",
};

constexpr std::string_view kRootCreatedPrefix = "root_created:";

}  // namespace

bool is_txid(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string mark_text(const JournalMark& mark) {
  if (mark.kind == MarkKind::root_created) {
    return std::string(kRootCreatedPrefix) + fs::to_hex(mark.root_id);
  }
  return std::string(kMarkTexts[static_cast<std::size_t>(mark.kind)]);
}

std::optional<JournalMark> parse_mark(std::string_view text) {
  // The length test requires at least one unit after the prefix; the rest must then be exactly 32
  // hex digits, so "root_created:" followed by 31 digits is refused.
  if (text.size() > kRootCreatedPrefix.size() && text.starts_with(kRootCreatedPrefix)) {
    const auto id = parse_hex128(text.substr(kRootCreatedPrefix.size()));
    if (!id) return std::nullopt;
    return JournalMark::root_created(*id);
  }
  for (std::size_t i = 0; i < kMarkTexts.size(); ++i) {
    // The bare text "root_created" is never a mark: a root_created mark always carries an id.
    if (static_cast<MarkKind>(i) == MarkKind::root_created) continue;
    if (kMarkTexts[i] == text) return JournalMark(static_cast<MarkKind>(i));
  }
  return std::nullopt;
}

std::optional<JournalError> validate_journal(const Journal& journal) {
  if (journal.format != kJournalFormat) return JournalError::unsupported;
  if (!is_txid(journal.txid)) return JournalError::corrupt;
  if (!journal.stage.file_id) return JournalError::corrupt;
  if (journal.options.purge_session_vault && journal.kind != JournalKind::remove) {
    return JournalError::corrupt;
  }
  if (journal.ops.size() > 0xFFFFFFFFULL) return JournalError::corrupt;
  for (std::size_t i = 0; i < journal.ops.size(); ++i) {
    // Ops must be numbered 0, 1, 2 and so on in order: ops with seq 0 then 2 are corrupt at index
    // 1.
    if (journal.ops[i].seq() != i) return JournalError::corrupt;
  }
  return std::nullopt;
}

bool is_finished(const Journal& journal) {
  const MarkKind other_end =
      journal.kind == JournalKind::apply ? MarkKind::rolled_back : MarkKind::aborted;
  for (const JournalMark& mark : journal.marks) {
    if (mark.kind == MarkKind::finalized || mark.kind == other_end) return true;
  }
  return false;
}

}  // namespace txn::model
