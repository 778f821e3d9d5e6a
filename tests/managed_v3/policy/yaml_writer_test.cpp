/*
 * Tests YamlWriter's quoting and its block layout through exact output strings. Writer calls
 * return nothing: a bad text, malformed UTF-8, an unbalanced end or an entry in the wrong kind of
 * block shows up only when finish() returns empty. Quoting can also be checked on its own through
 * the static quote(), which fails the same way on bad UTF-8.
 */
#include "managed_v3/policy/yaml_writer.h"

#include <gtest/gtest.h>

namespace {

using managed_v3::policy::YamlWriter;

TEST(YamlWriter, QuotesEveryTextAndEscapesWhatYamlCannotCarry) {
  // Every non-empty text gets double quotes, even "plain", so no reader can take it for another
  // type. Control bytes become short escapes or \x with uppercase hex, while printable multibyte
  // characters such as the emoji stay raw.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "\"plain\""},
      {"true", "\"true\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"tab\tline\nfeed\rcr", "\"tab\\tline\\nfeed\\rcr\""},
      {"\x01\x1f\x7f", "\"\\x01\\x1F\\x7F\""},
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", "\"\\x80\\N\\x9F\xC2\xA0\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\L\\P\""},
      {"\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF", "\"\\uFEFF\\uFFFE\\uFFFF\""},
      {"\xF0\x9F\x98\x80 caf\xC3\xA9", "\"\xF0\x9F\x98\x80 caf\xC3\xA9\""},
  };
  for (const auto& [text, quoted] : cases) {
    // quote returns an empty optional on failure, so ASSERT_TRUE stops this case before
    // dereferencing it.
    auto got = YamlWriter::quote(text);
    ASSERT_TRUE(got) << quoted;
    EXPECT_EQ(*got, quoted);
  }
}

TEST(YamlWriter, RefusesMalformedUtf8) {
  // Covers a lone continuation byte, an overlong form, a surrogate, a code point above the Unicode
  // range and a text cut off inside a character.
  for (std::string bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82"}) {
    EXPECT_FALSE(YamlWriter::quote(bad));
    YamlWriter writer;
    // text() gives no result of its own; the same bad input must make the whole document fail at
    // finish().
    writer.text("k", bad);
    EXPECT_FALSE(std::move(writer).finish());
  }
}

TEST(YamlWriter, WritesNestedBlocksWithTheirIndentation) {
  YamlWriter w;
  // Scalars at the top level take no indent. Each nested mapping or sequence adds two spaces under
  // its key.
  w.integer("mixed-port", 7897);
  w.boolean("allow-lan", false);
  w.begin_mapping("tun");
  w.boolean("enable", true);
  w.begin_sequence("dns-hijack");
  w.item_text("any:53");
  w.end();
  w.end();
  w.begin_sequence("proxies");
  // An item mapping puts its first key on the "- " line and lines up the keys after it under that
  // first key.
  w.begin_item_mapping();
  w.text("name", "a");
  w.begin_mapping("ws-opts");
  w.text("path", "/");
  w.end();
  w.end();
  w.end();
  w.begin_mapping("nameserver-policy");
  // Keys that a reader could misread, such as "+.lan" and "on", come out quoted, while plain keys
  // like "mixed-port" stay bare.
  w.text("+.lan", "system");
  w.text("on", "");
  w.end();
  auto doc = std::move(w).finish();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc,
            "mixed-port: 7897\n"
            "allow-lan: false\n"
            "tun:\n"
            "  enable: true\n"
            "  dns-hijack:\n"
            "    - \"any:53\"\n"
            "proxies:\n"
            "  - name: \"a\"\n"
            "    ws-opts:\n"
            "      path: \"/\"\n"
            "nameserver-policy:\n"
            "  \"+.lan\": \"system\"\n"
            "  \"on\": ''\n");
}

TEST(YamlWriter, EmptyCollectionsStayCollections) {
  // An empty block is written in flow form, [] or {}, so it reads back as an empty collection and
  // not as null.
  YamlWriter w;
  w.begin_sequence("list");
  w.end();
  w.begin_mapping("map");
  w.end();
  w.begin_sequence("items");
  w.begin_item_mapping();
  w.end();
  w.end();
  auto doc = std::move(w).finish();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "list: []\nmap: {}\nitems:\n  - {}\n");
}

TEST(YamlWriter, RefusesUnbalancedOrMisplacedCalls) {
  {
    // A block left open fails at finish.
    YamlWriter w;
    w.begin_mapping("open");
    EXPECT_FALSE(std::move(w).finish());
  }
  {
    YamlWriter w;
    // An end with nothing open fails.
    w.end();
    EXPECT_FALSE(std::move(w).finish());
  }
  {
    YamlWriter w;
    // An item outside any sequence fails.
    w.item_text("not in a sequence");
    EXPECT_FALSE(std::move(w).finish());
  }
  {
    YamlWriter w;
    w.begin_sequence("s");
    // A keyed entry inside a sequence fails even though end then balances the block.
    w.text("key", "in a sequence");
    w.end();
    EXPECT_FALSE(std::move(w).finish());
  }
}

}  // namespace
