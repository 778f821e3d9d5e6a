// The installer's journal reader on any bytes: it never crashes, and a journal it accepts is
// written back into a text that reads as the same journal, byte for byte the same text again.
// The engine record writer, with pieces of the input in its text fields, always writes JSON the
// strict parser takes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "managed_v3/json/document.h"
#include "support/check.h"
#include "txn/model/diagnostics_record.h"
#include "txn/model/journal_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto journal = txn::model::read_journal(bytes);
  if (journal) {
    const auto text = txn::model::write_journal(*journal);
    fuzz::check(text.ok(), "an accepted journal can be written");
    const auto again = txn::model::read_journal(*text);
    fuzz::check(again.ok() && *again == *journal, "the written journal reads back equal");
    fuzz::check(txn::model::write_journal(*again).value() == *text, "writing is stable");
  }
  // Arbitrary texts in every text field of a record still make valid JSON. The input is cut
  // into one piece per field, not copied whole into each: every field is written by the same
  // code, and six copies made each input cost about three times as much for no new path.
  constexpr std::size_t kFields = 6;
  const auto piece = [&](std::size_t i) {
    return std::string(
        bytes.substr(size * i / kFields, size * (i + 1) / kFields - size * i / kFields));
  };
  auto record = txn::model::DiagnosticsRecord::start(txn::model::Command::remove, piece(0),
                                                     txn::model::InstallOutcome::refused);
  record.primary = txn::model::EngineFault{txn::model::InstallStage::remove_tree,
                                           txn::model::FailureReason::unsafe_object, 5, piece(1)};
  record.holders.processes.push_back({7, piece(2)});
  record.maintenance.push_back({piece(3), -1, piece(4)});
  record.reboot_pending.push_back(piece(5));
  fuzz::check(managed_v3::json::Document::parse(txn::model::write_record(record)).has_value(),
              "a record is valid JSON");
  return 0;
}
