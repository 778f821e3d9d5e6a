/*
 * Serializes a journal to JSON and reads it back. write_journal refuses a journal that fails the
 * consistency rule or holds ill-formed UTF-8, then writes the fields in a fixed key order.
 * read_journal parses the whole document, takes the top-level members by name, checks the format
 * before anything else, reads each field with its own reader and finally applies the same
 * consistency rule. Every reading failure is corrupt, except a format other than 1, which is
 * unsupported.
 */
#include "txn/model/journal_json.h"

#include <array>
#include <limits>

#include "common/utf16.h"
#include "managed_v3/json/document.h"
#include "managed_v3/json/writer.h"
#include "txn/model/hex.h"
#include "txn/model/json_reading.h"
#include "txn/model/relative_path.h"

namespace txn::model {

namespace json = managed_v3::json;

namespace {

using Writer = json::Writer<json::StringSink>;

// --- Writing -----------------------------------------------------------------------------------

bool write_text(Writer& w, std::string_view key, std::string_view value) {
  return w.key(key) && w.write_str(value);
}

bool write_anchor(Writer& w, std::string_view key, const Anchor& anchor) {
  // volume_serial becomes 16 hex digits and file_id 32 hex digits, or null for an anchor taken
  // before its folder existed; read_anchor accepts exactly these forms.
  return w.key(key) && w.begin_map() && write_text(w, "path", anchor.path) &&
         write_text(w, "volume_serial", hex64(anchor.volume_serial)) && w.key("file_id") &&
         (anchor.file_id ? w.write_str(fs::to_hex(*anchor.file_id)) : w.write_null()) &&
         w.end_map();
}

bool write_texts(Writer& w, const std::vector<std::string>& texts) {
  // An empty list is announced at begin_seq, and each text is preceded by begin_element.
  if (!w.begin_seq(texts.empty())) return false;
  for (const std::string& text : texts) {
    if (!w.begin_element() || !w.write_str(text)) return false;
  }
  return w.end_seq();
}

bool write_scm_config(Writer& w, const std::optional<ScmConfig>& config) {
  if (!w.key("scm_before")) return false;
  // A config that is absent is written as null, which deserialize_scm_config reads back as none.
  if (!config) return w.write_null();
  return w.begin_map() && write_text(w, "service_type", config->service_type) &&
         write_text(w, "start_type", config->start_type) &&
         write_text(w, "error_control", config->error_control) &&
         write_text(w, "binary_path", config->binary_path) && w.key("dependencies") &&
         write_texts(w, config->dependencies) && write_text(w, "account", config->account) &&
         write_text(w, "display_name", config->display_name) && w.key("description") &&
         (config->description ? w.write_str(*config->description) : w.write_null()) && w.end_map();
}

bool write_op(Writer& w, const Op& op) {
  static constexpr std::array<std::string_view, 4> kTags = {"replace", "add", "retire", "mkdir"};
  // The tag is chosen by the variant's alternative index, so kTags follows the order of Op's
  // alternatives. "op", "seq" and "rel" are written for every kind, before the kind's own fields.
  if (!w.begin_map() || !write_text(w, "op", kTags[op.value.index()]) || !w.key("seq") ||
      !w.write_u32(op.seq()) || !write_text(w, "rel", op.rel())) {
    return false;
  }
  // Replace writes both ids, Add writes the new one, and Retire writes the old one and whether it
  // was a file or a reparse point; the last alternative writes nothing more.
  const bool fields = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Op::Replace>) {
          return write_text(w, "old", fs::to_hex(v.old_id)) &&
                 write_text(w, "new", fs::to_hex(v.new_id));
        } else if constexpr (std::is_same_v<T, Op::Add>) {
          return write_text(w, "new", fs::to_hex(v.new_id));
        } else if constexpr (std::is_same_v<T, Op::Retire>) {
          return write_text(w, "old", fs::to_hex(v.old_id)) &&
                 write_text(w, "kind", v.kind == RetireKind::file ? "file" : "reparse");
        } else {
          return true;
        }
      },
      op.value);
  return fields && w.end_map();
}

// Every text the journal holds, for the UTF-8 check.
bool texts_are_utf8(const Journal& j) {
  // Marks are not checked here: their texts come from the fixed table and hex digits.
  const auto ok = [](std::string_view text) { return common::is_valid_utf8(text); };
  if (!ok(j.txid) || !ok(j.engine_version) || !ok(j.root.path) || !ok(j.stage.path)) {
    return false;
  }
  if (j.scm_before) {
    const ScmConfig& c = *j.scm_before;
    for (std::string_view text :
         {std::string_view(c.service_type), std::string_view(c.start_type),
          std::string_view(c.error_control), std::string_view(c.binary_path),
          std::string_view(c.account), std::string_view(c.display_name)}) {
      if (!ok(text)) return false;
    }
    if (c.description && !ok(*c.description)) return false;
    for (const std::string& d : c.dependencies) {
      if (!ok(d)) return false;
    }
  }
  for (const std::string& rel : j.generated_before) {
    if (!ok(rel)) return false;
  }
  for (const Op& op : j.ops) {
    if (!ok(op.rel())) return false;
  }
  return true;
}

// --- Reading -----------------------------------------------------------------------------------

enum TopKey : std::size_t {
  kTopFormat,
  kTopKind,
  kTopTxid,
  kTopEngineVersion,
  kTopRoot,
  kTopStage,
  kTopScmBefore,
  kTopServiceRunningBefore,
  kTopGeneratedBefore,
  kTopOptions,
  kTopOps,
  kTopMarks,
  kTopKeyCount
};
// Indexed by TopKey, so each name sits at the position of its enum value; read_journal refers to
// members by those values.
constexpr std::array<std::string_view, kTopKeyCount> kTopKeys = {"format",
                                                                 "kind",
                                                                 "txid",
                                                                 "engine_version",
                                                                 "root",
                                                                 "stage",
                                                                 "scm_before",
                                                                 "service_running_before",
                                                                 "generated_before",
                                                                 "options",
                                                                 "ops",
                                                                 "marks"};

// Accepts any string unchanged, for lists whose items need no further check.
std::optional<std::string> any_text(std::string_view text) {
  return std::string(text);
}

bool read_text(json::Reader& r, std::string& out) {
  return r.read_string(out);
}

bool read_texts(json::Reader& r, std::vector<std::string>& out) {
  // Used for the service's dependencies; generated_before is read with a relative-path check
  // instead.
  return read_list(r, out, [](json::Reader& e) { return read_parsed_text(e, any_text); });
}

bool read_anchor(json::Reader& r, Anchor& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"path", "volume_serial", "file_id"};
  JsonMembers m;
  // The anchor object is refused if JsonMembers reports a key other than path, volume_serial or
  // file_id, or reports that not all three are present.
  if (!m.read(r, kKeys) || m.unknown_key() || !m.complete()) return false;
  return m.get(r, 0, [&](json::Reader& v) {
    return v.read_string(out.path);
  }) && m.get(r, 1, [&](json::Reader& v) {
    std::string_view text;
    if (!v.read_string_view(text)) return false;
    // The serial must be exactly 16 lowercase hex digits; "00000000000000FF" fails here.
    const auto serial = parse_hex64(text);
    if (!serial) return false;
    out.volume_serial = *serial;
    return true;
  }) && m.get(r, 2, [&](json::Reader& v) {
    if (v.read_null()) {
      out.file_id.reset();
      return true;
    }
    std::string_view text;
    if (!v.read_string_view(text)) return false;
    // A string that is not 32 lowercase hex digits leaves file_id empty and so fails the read,
    // unlike an explicit null.
    out.file_id = parse_hex128(text);
    return out.file_id.has_value();
  });
}

bool deserialize_scm_config(json::Reader& r, std::optional<ScmConfig>& out) {
  // null means there was no service config before; out is reset to none.
  if (r.read_null()) {
    out.reset();
    return true;
  }
  static constexpr std::array<std::string_view, 8> kKeys = {
      "service_type", "start_type", "error_control", "binary_path",
      "dependencies", "account",    "display_name",  "description"};
  JsonMembers m;
  if (!m.read(r, kKeys) || m.unknown_key()) return false;
  // The first seven keys are required. description, key 7, may be absent or null, and either way
  // it gives none.
  for (std::size_t i = 0; i < 7; ++i) {
    if (!m.has(i)) return false;
  }
  // The fields fill a local config that replaces out only when every read succeeds, so a failed
  // read leaves out as it was.
  ScmConfig config;
  const auto text = [&](std::size_t key, std::string& target) {
    return m.get(r, key, [&](json::Reader& v) { return read_text(v, target); });
  };
  const bool ok =
      text(0, config.service_type) && text(1, config.start_type) && text(2, config.error_control) &&
      text(3, config.binary_path) &&
      m.get(r, 4, [&](json::Reader& v) { return read_texts(v, config.dependencies); }) &&
      text(5, config.account) && text(6, config.display_name) &&
      (!m.has(7) || m.get(r, 7, [&](json::Reader& v) {
        if (v.read_null()) return true;
        config.description.emplace();
        return v.read_string(*config.description);
      }));
  if (!ok) return false;
  out = std::move(config);
  return true;
}

bool read_options(json::Reader& r, Options& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"purge_session_vault"};
  JsonMembers m;
  // The options object must hold exactly purge_session_vault, read as a bool.
  if (!m.read(r, kKeys) || m.unknown_key() || !m.complete()) return false;
  return m.get(r, 0, [&](json::Reader& v) { return v.read_bool(out.purge_session_vault); });
}

bool parse_marks(json::Reader& r, std::vector<JournalMark>& out) {
  // Each mark must match parse_mark exactly; a single unknown mark text fails the whole list.
  return read_list(r, out, [](json::Reader& e) { return read_parsed_text(e, parse_mark); });
}

bool read_kind(json::Reader& r, JournalKind& out) {
  static constexpr std::array<std::string_view, 2> kKinds = {"apply", "remove"};
  std::size_t index = 0;
  if (!read_name(r, kKinds, index)) return false;
  // The index in kKinds is the JournalKind value: "apply" is 0 and "remove" is 1.
  out = static_cast<JournalKind>(index);
  return true;
}

}  // namespace

common::Result<std::string, JournalError> write_journal(const Journal& j) {
  // The consistency rule runs before writing, so a journal that reading would refuse is never
  // written; its error (unsupported for a format other than 1, otherwise corrupt) is returned.
  if (auto refused = validate_journal(j)) return common::fail(*refused);
  // Any text checked by texts_are_utf8 that is not well-formed UTF-8 makes the journal corrupt;
  // nothing is replaced.
  if (!texts_are_utf8(j)) return common::fail(JournalError::corrupt);
  std::string text;
  json::StringSink sink{text};
  Writer w(sink);
  bool ok = w.begin_map() && w.key("format") && w.write_u32(j.format) &&
            write_text(w, "kind", j.kind == JournalKind::apply ? "apply" : "remove") &&
            write_text(w, "txid", j.txid) && write_text(w, "engine_version", j.engine_version) &&
            write_anchor(w, "root", j.root) && write_anchor(w, "stage", j.stage) &&
            write_scm_config(w, j.scm_before) && w.key("service_running_before") &&
            w.write_bool(j.service_running_before) && w.key("generated_before") &&
            write_texts(w, j.generated_before) && w.key("options") && w.begin_map() &&
            w.key("purge_session_vault") && w.write_bool(j.options.purge_session_vault) &&
            w.end_map() && w.key("ops") && w.begin_seq(j.ops.empty());
  // Once ok is false, && skips every further write, so a single refusal leaves the rest unwritten
  // and the result corrupt.
  for (const Op& op : j.ops) ok = ok && w.begin_element() && write_op(w, op);
  ok = ok && w.end_seq() && w.key("marks") && w.begin_seq(j.marks.empty());
  for (const JournalMark& mark : j.marks) {
    ok = ok && w.begin_element() && w.write_str(mark_text(mark));
  }
  // complete() is checked last as well, and any writer failure is reported as corrupt.
  ok = ok && w.end_seq() && w.end_map() && w.complete();
  if (!ok) return common::fail(JournalError::corrupt);
  return text;
}

common::Result<Journal, JournalError> read_journal(std::string_view bytes) {
  const auto corrupt = common::fail(JournalError::corrupt);
  // Text that does not parse as JSON at all is corrupt.
  const auto document = json::Document::parse(bytes);
  if (!document) return corrupt;
  json::Reader r(*document, json::Options{});
  JsonMembers top;
  // The journal is corrupt when the reader is not at its end after the top-level members, or when
  // a top-level key is repeated.
  if (!top.read(r, kTopKeys) || !r.at_end() || top.repeated_key()) return corrupt;

  // The format decides before anything else.
  std::uint64_t format = 0;
  // format is read as u64 so that a value too large for 32 bits can be told apart: 4294967296 is
  // corrupt, while 2 is unsupported.
  if (!top.get(r, kTopFormat, [&](json::Reader& v) { return v.read_u64(format); })) return corrupt;
  if (format > std::numeric_limits<std::uint32_t>::max()) return corrupt;
  // The format is judged before unknown or missing keys, so a format-2 journal with a different
  // shape is still unsupported rather than corrupt.
  if (format != kJournalFormat) return common::fail(JournalError::unsupported);
  if (top.unknown_key() || !top.complete()) return corrupt;

  Journal j;
  j.format = static_cast<std::uint32_t>(format);
  const auto field = [&](std::size_t key, auto&& read) { return top.get(r, key, read); };
  // The fields are read in key order, and the first failing reader stops the rest.
  const bool ok =
      field(kTopKind, [&](json::Reader& v) { return read_kind(v, j.kind); }) &&
      field(kTopTxid, [&](json::Reader& v) { return read_text(v, j.txid); }) &&
      field(kTopEngineVersion, [&](json::Reader& v) { return read_text(v, j.engine_version); }) &&
      field(kTopRoot, [&](json::Reader& v) { return read_anchor(v, j.root); }) &&
      field(kTopStage, [&](json::Reader& v) { return read_anchor(v, j.stage); }) &&
      field(kTopScmBefore,
            [&](json::Reader& v) { return deserialize_scm_config(v, j.scm_before); }) &&
      field(kTopServiceRunningBefore,
            [&](json::Reader& v) { return v.read_bool(j.service_running_before); }) &&
      field(kTopGeneratedBefore,
            [&](json::Reader& v) {
              return read_list(v, j.generated_before, [](json::Reader& e) {
                return read_parsed_text(e, parse_relative_path);
              });
            }) &&
      field(kTopOptions, [&](json::Reader& v) { return read_options(v, j.options); }) &&
      field(kTopOps, [&](json::Reader& v) { return read_list(v, j.ops, deserialize_op); }) &&
      field(kTopMarks, [&](json::Reader& v) { return parse_marks(v, j.marks); });
  // The consistency rule runs again on what was read. Any failure here is corrupt, since the
  // format is already known to be 1.
  if (!ok || validate_journal(j)) return corrupt;
  return j;
}

}  // namespace txn::model
