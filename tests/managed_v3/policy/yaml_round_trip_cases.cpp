// Prints, as one JSON array, documents rendered from specifications full of hostile texts: for
// each, the YAML text and the tree the renderer asked the emitter to write. yaml_round_trip.py
// reads every YAML text back with an independent parser and compares.

#include <iostream>

#include "json_tree_writer.h"
#include "managed_v3/policy/core_config.h"
#include "managed_v3/policy/yaml_writer.h"
#include "spec_fixtures.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::policy;
using namespace managed_v3::policy::testing;

// Texts a YAML reader could take for another type, a structure, a comment, an alias, a tag or a
// directive if they were written plain, and texts holding characters YAML cannot carry plainly.
const std::vector<std::string> kHostileTexts = {"true",
                                                "false",
                                                "True",
                                                "FALSE",
                                                "yes",
                                                "No",
                                                "on",
                                                "OFF",
                                                "y",
                                                "n",
                                                "null",
                                                "Null",
                                                "~",
                                                "0",
                                                "007",
                                                "0x1F",
                                                "0o17",
                                                "1e3",
                                                "-1",
                                                "+1",
                                                "1_000",
                                                "3.14",
                                                ".inf",
                                                "-.Inf",
                                                ".nan",
                                                "1:20",
                                                "2001-12-14",
                                                "2001-12-14t21:59:43.10-05:00",
                                                "<<",
                                                "=",
                                                "a: b",
                                                "a:b",
                                                "a #b",
                                                " #lead",
                                                "# comment",
                                                "- item",
                                                "-",
                                                "--- ",
                                                "---",
                                                "...",
                                                "? key",
                                                "?",
                                                ": x",
                                                ":",
                                                "&anchor",
                                                "*alias",
                                                "!tag",
                                                "!!str",
                                                "!!binary AAAA",
                                                "|",
                                                ">",
                                                "|-\n  block",
                                                "%YAML 1.2",
                                                "@at",
                                                "`tick",
                                                "'single'",
                                                "\"double\"",
                                                "\\",
                                                "\\n",
                                                "{a: 1}",
                                                "[1, 2]",
                                                "{",
                                                "]",
                                                ",",
                                                "  leading spaces",
                                                "trailing spaces  ",
                                                " ",
                                                "tab\there",
                                                "\ttab",
                                                "line\nfeed",
                                                "crlf\r\n",
                                                "\x01\x02\x1b\x1f",
                                                "del\x7f",
                                                "nel\xC2\x85next",
                                                "c1 \xC2\x80 \xC2\x9F",
                                                "nbsp\xC2\xA0",
                                                "ls\xE2\x80\xA8ps\xE2\x80\xA9",
                                                "bom\xEF\xBB\xBF",
                                                "nonchar\xEF\xBF\xBE\xEF\xBF\xBF",
                                                "emoji \xF0\x9F\x98\x80",
                                                "\xE4\xB8\xAD\xE6\x96\x87",
                                                "caf\xC3\xA9",
                                                "\xE2\x80\x8B zwsp",
                                                "null\0inside"};

// Wraps the index modulo the list size, so callers can add any offset without bounds checks. For
// example, hostile(13) is "0", and so is hostile(13 + size).
std::string hostile(std::size_t i) {
  return kHostileTexts[i % kHostileTexts.size()];
}

// Every node kind, every text field hostile; names stay distinct so the group list is stable.
ManagedRuntimeSpec hostile_spec(std::size_t offset) {
  // One node per hostile text, so the spec holds as many nodes as the list has entries.
  std::vector<ManagedNode> nodes;
  for (std::size_t i = 0; i < kHostileTexts.size(); ++i) {
    // Indexes divisible by five keep the bare text as the name, and the rest get "#" and the index
    // appended. So index 0 is named "true", index 1 "false#1" and index 5 "No" stays as it is.
    const std::string name = kHostileTexts[i] + (i % 5 == 0 ? "" : "#" + std::to_string(i));
    // Text and node kind both shift with the offset. Across the five offsets main runs, each index
    // therefore becomes each of the five node kinds once, each time with a different hostile text.
    const std::string text = hostile(i + offset);
    switch ((i + offset) % 5) {
      case 0: {
        auto n = vless(name);
        n.credential_id = text;
        // Takes the entry after this node's text, so the credential and the server name of one
        // node are never the same list entry.
        n.server_name = hostile(i + offset + 1);
        n.flow = VlessFlow::None;
        // These two fields use only i, not the offset, so each index gets the same pair in every
        // case.
        n.reality = Reality{hostile(i + 2), hostile(i + 3)};
        nodes.push_back(node(n));
        break;
      }
      case 1: {
        auto n = vmess(name);
        n.endpoint.server = text;
        // The websocket field takes a text seven places further on, so it differs from the server
        // text of the same node.
        n.transport.value = VmessTransport::Ws{hostile(i + offset + 7)};
        nodes.push_back(node(n));
        break;
      }
      case 2: {
        auto n = trojan(name);
        n.password = text;
        // Depends only on i, like the fields of the first case, so it does not move with the
        // offset.
        n.server_name = hostile(i + 11);
        nodes.push_back(node(n));
        break;
      }
      case 3: {
        auto n = ss(name);
        n.password = text;
        nodes.push_back(node(n));
        break;
      }
      default: {
        auto n = hysteria2(name);
        n.password = text;
        // A one-element range and the largest 32-bit value give the renderer fixed numbers next to
        // the hostile password.
        n.port_ranges = std::vector<PortRange>{{1, 2}};
        // 4294967295 is the largest value an unsigned 32-bit field holds, which checks the number
        // is written in full.
        n.up_mbps = 4294967295u;
        nodes.push_back(node(n));
        break;
      }
    }
  }
  // The second argument comes straight from the list at the case's offset. For offset 0 it is
  // "true", which is also node 0's bare name.
  auto spec = spec_of(std::move(nodes), kHostileTexts[offset % kHostileTexts.size()]);
  // Smart split is on for offsets 0, 2 and 4, and tun is on for offsets 0 and 3. Together the five
  // cases cover every mix of the two flags except both off at once.
  spec.smart_split = offset % 2 == 0;
  spec.tun = offset % 3 == 0;
  return spec;
}

}  // namespace

// Exit code 0 with one JSON array on stdout means every case rendered. Exit code 1 with a message
// on stderr means a case failed, and nothing is printed.
int main() {
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (std::size_t offset = 0; offset < 5; ++offset) {
    const ManagedRuntimeSpec spec = hostile_spec(offset);
    // Offset 0 tests an empty secret. The others take list entries 13, 26, 39 and 52, so offset 1
    // uses the secret "0".
    const std::string secret = offset == 0 ? "" : hostile(offset * 13);
    // Ports count down from 65535, the top of the 16-bit range, so the first case uses the largest
    // port the cast can carry.
    auto yaml = render_core_config(spec, static_cast<std::uint16_t>(65535 - offset), secret);
    // Stops at the first failure with nothing printed, so the Python side never reads a partial
    // array.
    if (!yaml) {
      std::cerr << "rendering failed for case " << offset << "\n";
      return 1;
    }
    JsonTreeWriter tree;
    // Given the same spec, port and secret as the render call, so the tree and the YAML describe
    // the same document.
    write_core_config(tree, spec, static_cast<std::uint16_t>(65535 - offset), secret);
    // ordered_json keeps "yaml" before "expected" in each object, in the order they were inserted.
    cases.push_back({{"yaml", *yaml}, {"expected", tree.tree()}});
  }
  // An indent of -1 prints one compact line. The strict handler makes the dump throw on invalid
  // UTF-8 instead of replacing bytes, so a broken text ends the program rather than slipping past
  // the comparison.
  std::cout << cases.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) << "\n";
  return 0;
}
