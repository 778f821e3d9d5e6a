// The strict reader of the emitter's YAML subset: the configuration the service writes reads back
// with its types, and everything outside the subset is refused with the reason.

#include "tests/yaml_subset/yaml_subset_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "managed_v3/policy/core_config.h"
#include "tests/managed_v3/policy/spec_fixtures.h"

namespace {

using yaml_subset::read_yaml_subset;
using yaml_subset::YamlNode;

// The member `key` of a mapping; a missing one fails the test instead of ending the program.
const YamlNode& member(const YamlNode& node, std::string_view key) {
  const YamlNode* found = node.find(key);
  if (found == nullptr) {
    ADD_FAILURE() << "no member " << key;
    throw std::runtime_error("a member is missing");
  }
  return *found;
}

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
  EXPECT_EQ(member(*root, "secret").text, std::string(64, 'f'));
  const YamlNode* tun = root->find("tun");
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(member(*tun, "enable").kind, YamlNode::Kind::boolean);
  EXPECT_TRUE(member(*tun, "enable").boolean);
  const auto& proxies = member(*root, "proxies").items;
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(member(proxies[0], "name").text, "a: b");
  EXPECT_EQ(member(proxies[0], "port").kind, YamlNode::Kind::integer);
  const auto& groups = member(*root, "proxy-groups").items;
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(member(groups[0], "name").text, "GLOBAL");
  EXPECT_EQ(member(groups[0], "proxies").items.front().text, "c");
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
  EXPECT_EQ(member(*root, "secret").text, "abA\xC3\xA9\"\\");
  EXPECT_EQ(member(*root, "empty").text, "");
  EXPECT_EQ(member(*root, "port").integer, 7897u);
  EXPECT_EQ(member(*root, "rules").kind, YamlNode::Kind::sequence);
  EXPECT_EQ(member(*root, "hosts").kind, YamlNode::Kind::mapping);
  EXPECT_EQ(member(member(member(*root, "dns"), "nameserver-policy"), "+.lan").text, "system");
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
