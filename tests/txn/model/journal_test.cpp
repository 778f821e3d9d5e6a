/*
 * Tests the journal's JSON text. It checks a write-and-read round trip, the exact compact text of
 * a small journal, the cases where write_journal refuses an inconsistent journal, and
 * read_journal's strictness one case at a time. It also checks is_finished against the terminal
 * marks of each kind, and the fixed mark texts. apply_journal and remove_journal give valid
 * starting points. Each case changes exactly one thing, either by editing a field or by
 * substituting text with replaced, so any failure can be traced to that single change.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "txn/model/journal.h"
#include "txn/model/journal_json.h"

namespace txn::model {
namespace {

// Thirty-two lower-case hex digits. Both the writer and the reader refuse this text in upper case
// or cut to 31 digits.
constexpr const char* kTxid = "0123456789abcdef0123456789abcdef";

// Builds a full apply journal that uses every op kind and a root_created mark carrying an id. Its
// service configuration holds a quote, a tab, a control byte and a backslash, all of which the
// writer must escape and the reader must restore.
Journal apply_journal() {
  Journal j;
  j.kind = JournalKind::apply;
  j.txid = kTxid;
  // The root has no file id. The writer must still emit "file_id":null, because a root whose
  // file_id key is absent reads as corrupt (see "root without file_id").
  j.root = Anchor{"C:\\Apps\\Zelvor", 0x00000000c0ffee01ULL, std::nullopt};
  // The stage must carry a file id. Clearing it makes the writer fail with corrupt ("stage without
  // id").
  j.stage = Anchor{"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef",
                   0x00000000c0ffee01ULL, fs::FileId{0x0000000000000001ULL, 0x00ab00cd00ef0002ULL}};
  ScmConfig scm = desired_scm_config("C:\\Apps\\Zelvor");
  // A dependency name outside ASCII checks that valid UTF-8 survives the round trip unchanged.
  scm.dependencies = {"Tcpip", "caf\xc3\xa9"};
  scm.display_name = "Zelvor \"Service\"\t\x01\\";
  scm.account = "NT AUTHORITY\\LocalService";
  j.scm_before = scm;
  j.service_running_before = true;
  j.generated_before = {".zelvor-service-v3", "service-logs"};
  // The seq values run 0 to 4 in list order. Erasing the first op makes them start at 1, and the
  // writer refuses that as "ops out of sequence".
  j.ops = {
      Op{Op::MkDir{0, "resources"}},
      Op{Op::Replace{1, "resources\\zelvor-service.exe", fs::FileId{0, 1}, fs::FileId{0, 2}}},
      Op{Op::Add{2, "zelvor-client.exe", fs::FileId{0xffffffffffffffffULL, 3}}},
      Op{Op::Retire{3, "old\\link", fs::FileId{0, 4}, RetireKind::reparse}},
      Op{Op::Retire{4, "old\\file with spaces \xc3\xa9", fs::FileId{0, 5}, RetireKind::file}},
  };
  // Plain mark kinds are mixed with root_created. root_created is written as "root_created:"
  // followed by the id's 32 hex digits, so this one ends in 10.
  j.marks = {MarkKind::planned, JournalMark::root_created(fs::FileId{0, 0x10}), MarkKind::fenced,
             MarkKind::placing};
  return j;
}

// Builds a removal journal. Both anchors have ids, purge_session_vault is set (legal only in a
// removal), and ops, scm_before and generated_before stay empty.
Journal remove_journal() {
  Journal j;
  j.kind = JournalKind::remove;
  j.txid = kTxid;
  j.root = Anchor{"C:\\Apps\\Zelvor", 1, fs::FileId{0, 9}};
  j.stage = Anchor{"C:\\Apps\\stage", 1, fs::FileId{0, 10}};
  j.options.purge_session_vault = true;
  j.marks = {MarkKind::planned};
  return j;
}

// Writes j and records a test failure if writing fails. In that case it returns an empty string,
// so the calling test keeps running and its later checks fail visibly.
std::string text_of(const Journal& j) {
  auto text = write_journal(j);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// Replaces only the first occurrence of from. The EXPECT_NE catches a fragment that no longer
// matches the written text; without it, that case would silently test the unchanged, valid
// journal.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Compact means no newline, no tab and no ": " separator, with braces as the first and last
// characters. Reading the text back must give an equal journal, so no field is lost either way.
TEST(JournalTest, WrittenCompactlyAndReadBackEqual) {
  for (const Journal& j : {apply_journal(), remove_journal()}) {
    const std::string text = text_of(j);
    EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    auto read = read_journal(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, j);
  }
}

// Pins down key order and value formats. Format comes first. A serial is 16 hex digits, so 1
// becomes "0000000000000001". A file id is its first field then its second, 16 digits each, so {0,
// 10} ends in "0a". An empty id or scm_before is written as null, and an empty list as [].
TEST(JournalTest, ExactTextOfASmallJournal) {
  Journal j = remove_journal();
  j.root.file_id.reset();
  j.marks.push_back(JournalMark::root_created(fs::FileId{0, 0xab}));
  EXPECT_EQ(text_of(j),
            "{\"format\":1,\"kind\":\"remove\",\"txid\":\"0123456789abcdef0123456789abcdef\","
            "\"engine_version\":\"3.0.3\","
            "\"root\":{\"path\":\"C:\\\\Apps\\\\Zelvor\",\"volume_serial\":\"0000000000000001\","
            "\"file_id\":null},"
            "\"stage\":{\"path\":\"C:\\\\Apps\\\\stage\",\"volume_serial\":\"0000000000000001\","
            "\"file_id\":\"0000000000000000000000000000000a\"},"
            "\"scm_before\":null,\"service_running_before\":false,\"generated_before\":[],"
            "\"options\":{\"purge_session_vault\":true},\"ops\":[],"
            "\"marks\":[\"planned\",\"root_created:000000000000000000000000000000ab\"]}");
}

// Each case changes one field of a valid apply journal and expects write_journal to fail with the
// listed error. Only a format other than 1 gives unsupported; every other broken rule gives
// corrupt.
TEST(JournalTest, TheWriterRefusesWhatBreaksTheConsistencyRule) {
  struct Case {
    const char* name;
    void (*change)(Journal&);
    JournalError error;
  };
  const Case cases[] = {
      {"format 2", [](Journal& j) { j.format = 2; }, JournalError::unsupported},
      {"upper-case txid", [](Journal& j) { j.txid = "0123456789ABCDEF0123456789ABCDEF"; },
       JournalError::corrupt},
      {"31-digit txid", [](Journal& j) { j.txid.pop_back(); }, JournalError::corrupt},
      {"stage without id", [](Journal& j) { j.stage.file_id.reset(); }, JournalError::corrupt},
      {"purge in an apply", [](Journal& j) { j.options.purge_session_vault = true; },
       JournalError::corrupt},
      {"ops out of sequence", [](Journal& j) { j.ops.erase(j.ops.begin()); },
       JournalError::corrupt},
      {"a text that is not UTF-8", [](Journal& j) { j.root.path = "C:\\\xff"; },
       JournalError::corrupt},
  };
  // Builds a fresh journal for each case, so changes never accumulate from one case to the next.
  for (const Case& c : cases) {
    Journal j = apply_journal();
    c.change(j);
    auto written = write_journal(j);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.error) << c.name;
  }
}

TEST(JournalTest, TheReaderIsStrict) {
  const std::string apply = text_of(apply_journal());
  const std::string remove = text_of(remove_journal());
  // op0 and op1_fields are the exact texts the writer gives for the first two ops. Cases swap them
  // out whole.
  const std::string op0 = "{\"op\":\"mkdir\",\"seq\":0,\"rel\":\"resources\"}";
  const std::string op1_fields =
      "\"seq\":1,\"rel\":\"resources\\\\zelvor-service.exe\","
      "\"old\":\"00000000000000000000000000000001\",\"new\":\"00000000000000000000000000000002\"";
  struct Case {
    std::string name;
    std::string text;
    std::optional<JournalError> error;  // none: read
  };
  // An empty optional means the text must read successfully.
  const std::optional<JournalError> ok;
  const auto corrupt = JournalError::corrupt;
  const auto unsupported = JournalError::unsupported;
  // Format is judged before anything else: format 2 followed by junk is unsupported, not corrupt.
  // Format is read as an unsigned 32-bit value, so 4294967295 is unsupported while 4294967296 is
  // corrupt. A repeated top-level key is corrupt, but inside an anchor or op the later value wins.
  // Mark order is not checked. Cases that replace a fragment with itself still confirm that the
  // fragment exists.
  const Case cases[] = {
      {"white space around", " \t\r\n" + apply + "\n ", ok},
      {"empty", "", corrupt},
      {"white space only", "  \n", corrupt},
      {"byte-order mark", "\xef\xbb\xbf" + apply, corrupt},
      {"text after the object", apply + "{}", corrupt},
      {"an array", "[" + apply + "]", corrupt},
      {"format 2 and nothing else", "{\"format\":2,\"x\":[1,{}]}", unsupported},
      {"format 2", replaced(apply, "\"format\":1", "\"format\":2"), unsupported},
      {"format 1.0", replaced(apply, "\"format\":1", "\"format\":1.0"), corrupt},
      {"format -1", replaced(apply, "\"format\":1", "\"format\":-1"), corrupt},
      {"format 2^32 - 1", replaced(apply, "\"format\":1", "\"format\":4294967295"), unsupported},
      {"format 2^32", replaced(apply, "\"format\":1", "\"format\":4294967296"), corrupt},
      {"format as text", replaced(apply, "\"format\":1", "\"format\":\"1\""), corrupt},
      {"format missing", replaced(apply, "\"format\":1,", ""), corrupt},
      {"format twice", replaced(apply, "\"format\":1", "\"format\":1,\"format\":1"), corrupt},
      {"format twice, once 2", replaced(apply, "\"format\":1", "\"format\":1,\"format\":2"),
       corrupt},
      {"txid twice", replaced(apply, "\"txid\"", "\"txid\":\"x\",\"txid\""), corrupt},
      {"an additional key", replaced(apply, "\"format\":1", "\"format\":1,\"extra\":0"), corrupt},
      {"additional key in an anchor", replaced(apply, "\"path\"", "\"x\":1,\"path\""), corrupt},
      {"additional key in the options",
       replaced(apply, "{\"purge_session_vault\":false", "{\"purge_session_vault\":false,\"x\":1"),
       corrupt},
      {"additional key in the service configuration",
       replaced(apply, "\"account\"", "\"x\":\"\",\"account\""), corrupt},
      {"additional key in an operation",
       replaced(apply, op0,
                "{\"op\":\"mkdir\",\"seq\":0,"
                "\"rel\":\"resources\",\"x\":1}"),
       corrupt},
      {"a key twice in an anchor: the later counts",
       replaced(apply, "\"path\":\"C:", "\"path\":\"elsewhere\",\"path\":\"C:"), ok},
      {"a key twice in an operation: the later counts",
       replaced(apply, op0,
                "{\"op\":\"add\",\"op\":\"mkdir\",\"seq\":7,\"seq\":0,\"rel\":\"resources\"}"),
       ok},
      {"scm_before missing", replaced(apply, "\"scm_before\":", "\"x\":"), corrupt},
      {"scm_before null", replaced(remove, "\"scm_before\":null", "\"scm_before\":null"), ok},
      {"description null",
       replaced(apply, "\"description\":\"Zelvor managed runtime v3\"", "\"description\":null"),
       ok},
      {"description absent", replaced(apply, ",\"description\":\"Zelvor managed runtime v3\"", ""),
       ok},
      {"account absent", replaced(apply, "\"account\":\"NT AUTHORITY\\\\LocalService\",", ""),
       corrupt},
      {"dependencies of numbers", replaced(apply, "[\"Tcpip\"", "[1"), corrupt},
      {"root without file_id", replaced(apply, ",\"file_id\":null", ""), corrupt},
      {"stage with a null file_id",
       replaced(apply, "\"file_id\":\"000000000000000100ab00cd00ef0002\"", "\"file_id\":null"),
       corrupt},
      {"serial of 15 digits", replaced(apply, "\"00000000c0ffee01\"", "\"0000000c0ffee01\""),
       corrupt},
      {"serial of 17 digits", replaced(apply, "\"00000000c0ffee01\"", "\"000000000c0ffee01\""),
       corrupt},
      {"upper-case serial", replaced(apply, "\"00000000c0ffee01\"", "\"00000000C0FFEE01\""),
       corrupt},
      {"serial with a digit past f",
       replaced(apply, "\"00000000c0ffee01\"", "\"00000000c0ffee0g\""), corrupt},
      {"serial as a number", replaced(apply, "\"00000000c0ffee01\"", "12"), corrupt},
      {"file id of 31 digits",
       replaced(apply, "\"000000000000000100ab00cd00ef0002\"",
                "\"00000000000000100ab00cd00ef0002\""),
       corrupt},
      {"file id of 33 digits",
       replaced(apply, "\"000000000000000100ab00cd00ef0002\"",
                "\"0000000000000000100ab00cd00ef0002\""),
       corrupt},
      {"root_created with 31 digits",
       replaced(apply, "root_created:00000000000000000000000000000010",
                "root_created:0000000000000000000000000000010"),
       corrupt},
      {"root_created in upper case",
       replaced(apply, "root_created:00000000000000000000000000000010",
                "root_created:0000000000000000000000000000001A"),
       corrupt},
      {"root_created alone",
       replaced(apply, "root_created:00000000000000000000000000000010", "root_created:"), corrupt},
      {"root_created without a colon",
       replaced(apply, "root_created:00000000000000000000000000000010", "root_created"), corrupt},
      {"Planned", replaced(apply, "\"planned\"", "\"Planned\""), corrupt},
      {"an empty mark", replaced(apply, "\"planned\"", "\"\""), corrupt},
      {"a mark that is not text", replaced(apply, "\"planned\"", "0"), corrupt},
      {"marks out of order are not tested",
       replaced(apply, "[\"planned\",", "[\"finalizing\",\"placing\",\"planned\","), ok},
      {"upper-case txid", replaced(apply, kTxid, "0123456789ABCDEF0123456789ABCDEF"), corrupt},
      {"31-digit txid", replaced(apply, kTxid, "0123456789abcdef0123456789abcde"), corrupt},
      {"txid with a digit past f", replaced(apply, kTxid, "0123456789abcdef0123456789abcdeg"),
       corrupt},
      {"purge in an apply",
       replaced(apply, "\"purge_session_vault\":false", "\"purge_session_vault\":true"), corrupt},
      {"purge in a removal", remove, ok},
      {"options without the flag", replaced(apply, "{\"purge_session_vault\":false}", "{}"),
       corrupt},
      {"kind in capitals", replaced(apply, "\"apply\"", "\"Apply\""), corrupt},
      {"kind as an object", replaced(apply, "\"kind\":\"apply\"", "\"kind\":{\"apply\":null}"),
       corrupt},
      {"an anchor as an array",
       replaced(apply,
                "{\"path\":\"C:\\\\Apps\\\\Zelvor\",\"volume_serial\":\"00000000c0ffee01\","
                "\"file_id\":null}",
                "[\"C:\\\\Apps\\\\Zelvor\",\"00000000c0ffee01\",null]"),
       corrupt},
      {"generated_before with a bad path",
       replaced(apply, "\"service-logs\"", "\"..\\\\service-logs\""), corrupt},
      {"ops numbered 0 and 2", replaced(apply, "\"seq\":1", "\"seq\":2"), corrupt},
      {"an empty ops list", replaced(remove, "\"ops\":[]", "\"ops\":[]"), ok},
      {"old is null",
       replaced(
           apply, op1_fields,
           replaced(op1_fields, "\"old\":\"00000000000000000000000000000001\"", "\"old\":null")),
       corrupt},
      {"seq 2^32", replaced(apply, "\"seq\":0", "\"seq\":4294967296"), corrupt},
      {"seq -1", replaced(apply, "\"seq\":0", "\"seq\":-1"), corrupt},
      {"seq 1.5", replaced(apply, "\"seq\":0", "\"seq\":1.5"), corrupt},
      {"tag in capitals", replaced(apply, "\"op\":\"mkdir\"", "\"op\":\"Mkdir\""), corrupt},
      {"kind File", replaced(apply, "\"kind\":\"file\"", "\"kind\":\"File\""), corrupt},
      {"a forward slash in rel", replaced(apply, "\"rel\":\"resources\"", "\"rel\":\"a/b\""),
       corrupt},
      {"retire without kind", replaced(apply, ",\"kind\":\"reparse\"", ""), corrupt},
      {"add with old",
       replaced(apply, "\"op\":\"add\",\"seq\":2,",
                "\"op\":\"add\",\"seq\":2,\"old\":\"00000000000000000000000000000001\","),
       corrupt},
      {"mkdir with new",
       replaced(apply, op0,
                "{\"op\":\"mkdir\",\"seq\":0,\"rel\":\"resources\","
                "\"new\":\"00000000000000000000000000000001\"}"),
       corrupt},
      {"an operation without op", replaced(apply, "\"op\":\"mkdir\",", ""), corrupt},
  };
  // Each error case must fail with exactly the listed error. The error is compared only when
  // reading actually failed.
  for (const Case& c : cases) {
    auto read = read_journal(c.text);
    if (c.error) {
      EXPECT_FALSE(read) << c.name;
      if (!read) {
        EXPECT_EQ(read.error(), *c.error) << c.name;
      }
    } else {
      EXPECT_TRUE(read) << c.name;
    }
  }
}

// With two "path" keys in the root anchor, the reader keeps the second one, D:\Later.
TEST(JournalTest, RepeatedNestedKeysKeepTheLaterValue) {
  const std::string text = replaced(text_of(apply_journal()), "\"path\":\"C:\\\\Apps\\\\Zelvor\"",
                                    "\"path\":\"C:\\\\Apps\\\\Zelvor\",\"path\":\"D:\\\\Later\"");
  auto read = read_journal(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->root.path, "D:\\Later");
}

// Whether a journal is finished depends on its kind. An apply finishes on rolled_back or
// finalized, even when another mark follows finalized, but not on aborted. A removal finishes on
// aborted or finalized, but not on rolled_back. An empty mark list is never finished.
TEST(JournalTest, FinishedByATerminalMarkOfItsKind) {
  struct Case {
    JournalKind kind;
    std::vector<JournalMark> marks;
    bool finished;
  };
  const Case cases[] = {
      {JournalKind::apply, {MarkKind::planned, MarkKind::rolled_back}, true},
      {JournalKind::apply, {MarkKind::finalized, MarkKind::placing}, true},
      {JournalKind::apply, {MarkKind::planned, MarkKind::aborted}, false},
      {JournalKind::apply, {MarkKind::planned, MarkKind::committed, MarkKind::finalizing}, false},
      {JournalKind::remove, {MarkKind::planned, MarkKind::aborted}, true},
      {JournalKind::remove, {MarkKind::planned, MarkKind::finalized}, true},
      {JournalKind::remove, {MarkKind::planned, MarkKind::rolled_back}, false},
      {JournalKind::remove, {}, false},
  };
  for (const Case& c : cases) {
    // Only kind and marks vary between cases, so they alone decide the result.
    Journal j = remove_journal();
    j.kind = c.kind;
    j.marks = c.marks;
    EXPECT_EQ(is_finished(j), c.finished);
  }
}

TEST(JournalTest, MarkTexts) {
  // The texts are the file's: a journal left by an earlier installer must read the same.
  const std::pair<MarkKind, std::string_view> texts[] = {
      {MarkKind::planned, "planned"},
      {MarkKind::fenced, "fenced"},
      {MarkKind::placing, "placing"},
      {MarkKind::configured, "configured"},
      {MarkKind::committed, "committed"},
      {MarkKind::finalizing, "finalizing"},
      {MarkKind::finalized, "finalized"},
      {MarkKind::rolling_back, "rolling_back"},
      {MarkKind::rolled_back, "rolled_back"},
      {MarkKind::service_deleted, "service_deleted"},
      {MarkKind::service_delete_pending, "service_delete_pending"},
      {MarkKind::runtime_retired, "runtime_retired"},
      {MarkKind::maintenance_done, "maintenance_done"},
      {MarkKind::tree_done, "tree_done"},
      {MarkKind::registry_done, "registry_done"},
      {MarkKind::uninstall_key_deleted, "uninstall_key_deleted"},
      {MarkKind::root_done, "root_done"},
      {MarkKind::aborted, "aborted"},
  };
  // Each text must map to its kind and back again, in both directions.
  for (const auto& [kind, text] : texts) {
    EXPECT_EQ(mark_text(kind), text);
    EXPECT_EQ(parse_mark(text), JournalMark(kind)) << text;
  }
  // The id is written as its first field then its second, 16 hex digits each. So {1, 2} gives 15
  // zeros and a 1, then 15 zeros and a 2.
  EXPECT_EQ(mark_text(JournalMark::root_created(fs::FileId{1, 2})),
            "root_created:00000000000000010000000000000002");
  // This loop relies on the enum values running contiguously from 0 up to aborted as the last one.
  // root_created has no text without an id, so it is built with one before the round trip.
  for (int i = 0; i <= static_cast<int>(MarkKind::aborted); ++i) {
    const JournalMark mark = static_cast<MarkKind>(i) == MarkKind::root_created
                                 ? JournalMark::root_created(fs::FileId{0, 7})
                                 : JournalMark(static_cast<MarkKind>(i));
    EXPECT_EQ(parse_mark(mark_text(mark)), mark);
  }
}

}  // namespace
}  // namespace txn::model
