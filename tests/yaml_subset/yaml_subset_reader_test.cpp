// The strict reader of the emitter's YAML subset: the configuration the service writes reads back
// with its types, and everything outside the subset is refused with the reason.

#include "tests/yaml_subset/yaml_subset_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managed_v3/policy/core_config.h"
#include "tests/managed_v3/policy/spec_fixtures.h"

namespace {

using yaml_subset::read_yaml_subset;
using yaml_subset::YamlNode;

TEST(YamlSubsetReader, ReadsTheConfigurationTheServiceWrites) {
  using namespace managed_v3::policy::testing;
  auto spec = spec_of({node(trojan("a: b")), node(vless("c"))}, "c");
  spec.tun = true;
  spec.smart_split = true;
  const auto text = managed_v3::policy::render_core_config(spec, 53001, std::string(64, 'f'));
  ASSERT_TRUE(text);
  std::string error;
  const auto root = read_yaml_subset(*text, &error);
  ASSERT_TRUE(root) << error << "\n" << *text;

  const YamlNode* controller = root->find("external-controller");
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->kind, YamlNode::Kind::text);
  EXPECT_EQ(controller->text, "127.0.0.1:53001");
  EXPECT_EQ(root->find("secret")->text, std::string(64, 'f'));
  const YamlNode* tun = root->find("tun");
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->find("enable")->kind, YamlNode::Kind::boolean);
  EXPECT_TRUE(tun->find("enable")->boolean);
  const auto& proxies = root->find("proxies")->items;
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[0].find("name")->text, "a: b");
  EXPECT_EQ(proxies[0].find("port")->kind, YamlNode::Kind::integer);
  const auto& groups = root->find("proxy-groups")->items;
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0].find("name")->text, "GLOBAL");
  EXPECT_EQ(groups[0].find("proxies")->items.front().text, "c");
}

TEST(YamlSubsetReader, ReadsEscapesAndEmptyCollections) {
  const auto root = read_yaml_subset(
      "secret: \"ab\\x41\\u00e9\\\"\\\\\"\n"
      "empty: ''\n"
      "port: 7897\n"
      "rules: []\n"
      "hosts: {}\n"
      "dns:\n"
      "  nameserver-policy:\n"
      "    \"+.lan\": \"system\"\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->find("secret")->text, "abA\xC3\xA9\"\\");
  EXPECT_EQ(root->find("empty")->text, "");
  EXPECT_EQ(root->find("port")->integer, 7897u);
  EXPECT_EQ(root->find("rules")->kind, YamlNode::Kind::sequence);
  EXPECT_EQ(root->find("hosts")->kind, YamlNode::Kind::mapping);
  EXPECT_EQ(root->find("dns")->find("nameserver-policy")->find("+.lan")->text, "system");
}

TEST(YamlSubsetReader, RefusesWhatTheEmitterNeverWrites) {
  const std::vector<std::string> refused = {
      "a: \"open\n",        // an unclosed text
      "a: \"\\q\"\n",       // an unknown escape
      "a: 1\n  b: 2\n",     // a deeper line under a scalar
      "a: plain\n",         // a plain scalar
      "a: 'x'\n",           // a single-quoted text other than ''
      "yes: 1\n",           // a key that YAML 1.1 reads as a boolean
      "a: 1\na: 2\n",       // a repeated key
      "a: 1 # note\n",      // a comment
      "a: 01\n",            // a leading zero
      "a: 1",               // no final line feed
      "a: 1 \n",            // a trailing space
      "a: \"\xC0\xAF\"\n",  // malformed UTF-8
      "a:\n   - \"x\"\n",   // three spaces of indentation
      "a: &x 1\n",          // an anchor
      "a: [1]\n",           // a flow collection with content
  };
  for (const auto& text : refused) {
    std::string error;
    EXPECT_FALSE(read_yaml_subset(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
