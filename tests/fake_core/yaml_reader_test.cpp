// The stand-in core's configuration reader, on the shapes the service writes.
#include <gtest/gtest.h>

#include "yaml_reader.h"

namespace {

using fake_core::parse_yaml;
using fake_core::YamlNode;

// Covers plain, quoted and empty scalars, nested mappings, and sequences indented deeper than or
// level with their key.
TEST(StandInYaml, ReadsTheServiceShape) {
  const auto root = parse_yaml(
      "mixed-port: 7897\n"
      "bind-address: \"127.0.0.1\"\n"
      "external-controller-pipe: ''\n"
      "secret: \"ab\\x41\\u00e9\\\"\\\\\"\n"
      "tun:\n"
      "  enable: true\n"
      "  dns-hijack:\n"
      "    - \"any:53\"\n"
      "dns:\n"
      "  nameserver-policy:\n"
      "    \"+.lan\": \"system\"\n"
      "proxies:\n"
      "  - name: \"a: b\"\n"
      "    reality-opts:\n"
      "      short-id: \"1\"\n"
      "  - name: \"c\"\n"
      "proxy-groups:\n"
      "- name: \"GLOBAL\"\n"
      "  proxies:\n"
      "  - \"c\"\n"
      "  - \"a: b\"\n"
      "rules: []\n");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->text("mixed-port"), "7897");
  EXPECT_EQ(root->text("bind-address"), "127.0.0.1");
  EXPECT_EQ(root->text("external-controller-pipe"), "");
  EXPECT_EQ(root->text("secret"), "abA\xC3\xA9\"\\");
  EXPECT_EQ(root->find("tun")->text("enable"), "true");
  EXPECT_EQ(root->find("tun")->find("dns-hijack")->sequence.at(0).scalar, "any:53");
  EXPECT_EQ(root->find("dns")->find("nameserver-policy")->text("+.lan"), "system");
  const auto& proxies = root->find("proxies")->sequence;
  ASSERT_EQ(proxies.size(), 2u);
  // A quoted value containing ": " stays one scalar.
  EXPECT_EQ(proxies[0].text("name"), "a: b");
  EXPECT_EQ(proxies[0].find("reality-opts")->text("short-id"), "1");
  EXPECT_EQ(proxies[1].text("name"), "c");
  // These items sit at the same indent as their key.
  const auto& group = root->find("proxy-groups")->sequence.at(0);
  ASSERT_EQ(group.find("proxies")->sequence.size(), 2u);
  EXPECT_EQ(group.find("proxies")->sequence[1].scalar, "a: b");
  // "[]" yields an empty sequence, not a scalar.
  EXPECT_EQ(root->find("rules")->kind, YamlNode::Kind::Sequence);
}

TEST(StandInYaml, RefusesWhatItCannotRead) {
  // An unclosed quote.
  EXPECT_FALSE(parse_yaml("a: \"open\n").has_value());
  // An unknown escape.
  EXPECT_FALSE(parse_yaml("a: \"\\q\"\n").has_value());
  // A deeper line after a scalar value.
  EXPECT_FALSE(parse_yaml("a: 1\n  b: 2\n").has_value());
}

}  // namespace
