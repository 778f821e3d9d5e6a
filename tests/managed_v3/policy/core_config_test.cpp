/*
 * Checks render_core_config, which turns a spec, a controller port and a secret into a YAML
 * document for the proxy core. One golden text pins the whole output for a spec with one node of
 * each kind. The other tests cut out one top-level section with section(), or search for single
 * lines. They show that smart_split and tun change only the mode and tun enable lines, that the
 * selected node leads the GLOBAL group, that optional node keys are left out when unset, and that
 * text which is not valid UTF-8 makes rendering fail with InvalidManagedSpec.
 */
#include "managed_v3/policy/core_config.h"

#include <gtest/gtest.h>

#include "spec_fixtures.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::policy;
using namespace managed_v3::policy::testing;

// The secret is 64 'a' characters and must appear verbatim, quoted, on the secret line of the
// golden text.
const std::string kSecret(64, 'a');

// The selected node is "trojan-node", the third in the list, so the golden group shows it moved to
// the front. The Hysteria2 node at index 4 gets port ranges and bandwidth so that its ports, up
// and down keys appear.
ManagedRuntimeSpec every_kind() {
  auto spec = spec_of({node(vless()), node(vmess()), node(trojan()), node(ss()), node(hysteria2())},
                      "trojan-node");
  auto& h = std::get<Hysteria2Node>(spec.nodes[4].value);
  h.port_ranges = std::vector<PortRange>{{443, 443}, {20000, 20100}};
  h.up_mbps = 50;
  h.down_mbps = 200;
  return spec;
}

// A failed render is recorded as a test failure and yields an empty string, so the comparison that
// follows fails as well instead of reading an empty result.
std::string render(const ManagedRuntimeSpec& spec, std::uint16_t port = 53001) {
  auto text = render_core_config(spec, port, kSecret);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// The text between two top-level keys.
std::string section(const std::string& document, const std::string& key,
                    const std::string& next_key) {
  // Keys are searched for right after a newline with no indent, so an indented nested key of the
  // same name is never matched, and neither is a key on the document's first line.
  const auto begin = document.find("\n" + key + ":");
  const auto end = document.find("\n" + next_key + ":");
  EXPECT_NE(begin, std::string::npos) << key;
  EXPECT_NE(end, std::string::npos) << next_key;
  if (begin == std::string::npos || end == std::string::npos) return {};
  // The slice starts after the newline, so it begins with the key's own line. It runs up to and
  // including the newline before next_key: the "proxies" section ends with the line break just
  // before "proxy-groups:".
  return document.substr(begin + 1, end - begin);
}

// Smart split on, TUN off, one node of each kind.
const char* const kEveryKindGolden = R"yaml(mixed-port: 7897
port: 0
socks-port: 0
allow-lan: false
bind-address: "127.0.0.1"
mode: "rule"
log-level: "info"
ipv6: false
unified-delay: true
external-controller: "127.0.0.1:53001"
external-controller-pipe: ''
external-controller-unix: ''
secret: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
geo-auto-update: false
profile:
  store-selected: false
  store-fake-ip: false
tun:
  enable: false
  stack: "gvisor"
  auto-route: true
  strict-route: true
  auto-detect-interface: true
  dns-hijack:
    - "any:53"
dns:
  enable: true
  ipv6: false
  respect-rules: false
  prefer-h3: false
  use-hosts: false
  use-system-hosts: true
  enhanced-mode: "fake-ip"
  fake-ip-range: "198.18.0.1/16"
  fake-ip-filter-mode: "blacklist"
  fake-ip-filter:
    - "*.lan"
    - "*.local"
    - "*.arpa"
  default-nameserver:
    - "1.1.1.1"
    - "8.8.8.8"
  nameserver:
    - "https://9.9.9.9/dns-query#GLOBAL"
    - "https://8.8.8.8/dns-query#GLOBAL"
  proxy-server-nameserver:
    - "https://cloudflare-dns.com/dns-query"
    - "https://dns.google/dns-query"
    - "tls://1.1.1.1"
  direct-nameserver:
    - "https://cloudflare-dns.com/dns-query"
    - "https://dns.google/dns-query"
  direct-nameserver-follow-policy: true
  nameserver-policy:
    "+.home.arpa": "system"
    "+.internal": "system"
    "+.lan": "system"
    "+.local": "system"
proxies:
  - name: "vless-node"
    server: "edge.example.net"
    port: 443
    type: "vless"
    udp: true
    uuid: "6f1c3a2e-9b7d-4e21-8a55-0c3d9e7f1b24"
    flow: "xtls-rprx-vision"
    client-fingerprint: "chrome"
    servername: "www.example.com"
    network: "tcp"
    reality-opts:
      public-key: "X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k"
      short-id: "0123abcd"
    packet-encoding: "xudp"
    tls: true
  - name: "vmess-node"
    server: "203.0.113.7"
    port: 8443
    type: "vmess"
    udp: true
    uuid: "6f1c3a2e-9b7d-4e21-8a55-0c3d9e7f1b24"
    network: "ws"
    alterId: 0
    cipher: "auto"
    tls: true
    ws-opts:
      path: "/ws"
  - name: "trojan-node"
    server: "edge.example.net"
    port: 443
    type: "trojan"
    udp: true
    password: "trojan secret"
    sni: "trojan.example.org"
    skip-cert-verify: false
  - name: "ss-node"
    server: "198.51.100.20"
    port: 8388
    type: "ss"
    udp: true
    password: "ss password"
    cipher: "aes-256-gcm"
  - name: "hy2-node"
    server: "hy.example.net"
    port: 443
    type: "hysteria2"
    udp: true
    password: "hy2 password"
    sni: "hy.example.net"
    skip-cert-verify: false
    ports: "443,20000-20100"
    up: "50 Mbps"
    down: "200 Mbps"
proxy-groups:
  - name: "GLOBAL"
    type: "select"
    proxies:
      - "trojan-node"
      - "vless-node"
      - "vmess-node"
      - "ss-node"
      - "hy2-node"
rules:
  - "DOMAIN,api.zelvor.app,DIRECT"
  - "DOMAIN,accounts.quillon.com,GLOBAL"
  - "DOMAIN,auth.quillon.com,GLOBAL"
  - "DOMAIN,login.quillon.com,GLOBAL"
  - "DOMAIN,api.quillon.com,GLOBAL"
  - "DOMAIN,content.quillon.com,GLOBAL"
  - "DOMAIN,cdn.quillon.com,GLOBAL"
  - "DOMAIN,assets.quillon.com,GLOBAL"
  - "DOMAIN-SUFFIX,quillon.com,GLOBAL"
  - "DOMAIN-SUFFIX,quillon.net,GLOBAL"
  - "DOMAIN-SUFFIX,quillonusercontent.com,GLOBAL"
  - "DOMAIN-SUFFIX,quillon-static.com,GLOBAL"
  - "PROCESS-NAME,Quillon.exe,GLOBAL"
  - "PROCESS-NAME,QuillonHelper.exe,GLOBAL"
  - "PROCESS-NAME,QuillonUpdate.exe,GLOBAL"
  - "PROCESS-NAME,QuillonLauncher.exe,GLOBAL"
  - "PROCESS-NAME,QuillonRenderer.exe,GLOBAL"
  - "PROCESS-NAME,QuillonCrashHandler.exe,GLOBAL"
  - "GEOSITE,cn,DIRECT"
  - "GEOIP,CN,DIRECT,no-resolve"
  - "GEOIP,LAN,DIRECT"
  - "GEOIP,CN,DIRECT"
  - "MATCH,GLOBAL"
)yaml";

TEST(CoreConfig, GoldenDocumentWithEveryKind) {
  // The whole document is compared byte for byte, so any change in key order, quoting, indentation
  // or a default value fails here.
  EXPECT_EQ(render(every_kind()), kEveryKindGolden);
}

// Only two lines of the golden text are swapped: the mode line for "global" and tun enable for
// true. Any other difference the flags caused would fail the comparison.
TEST(CoreConfig, SmartSplitAndTunChangeOnlyModeAndTunEnable) {
  auto spec = every_kind();
  spec.smart_split = false;
  spec.tun = true;
  std::string expected = kEveryKindGolden;
  const std::string rule_mode = "\nmode: \"rule\"\n";
  const std::string tun_off = "\ntun:\n  enable: false\n";
  // The leading and trailing newlines in the searched text make each replacement hit the whole
  // line at the top level, not a nested key such as the dns ipv6 or enable lines.
  expected.replace(expected.find(rule_mode), rule_mode.size(), "\nmode: \"global\"\n");
  expected.replace(expected.find(tun_off), tun_off.size(), "\ntun:\n  enable: true\n");
  EXPECT_EQ(render(spec), expected);
}

// Without Reality no reality-opts block is written. A flow of None still writes the flow key, as
// an empty single-quoted string.
TEST(CoreConfig, VlessWithoutRealityAndWithoutFlow) {
  auto n = vless("plain");
  n.reality.reset();
  n.flow = VlessFlow::None;
  n.fingerprint = Fingerprint::Randomized;
  n.network = Network::Grpc;
  EXPECT_EQ(section(render(spec_of({node(n)})), "proxies", "proxy-groups"),
            "proxies:\n"
            "  - name: \"plain\"\n"
            "    server: \"edge.example.net\"\n"
            "    port: 443\n"
            "    type: \"vless\"\n"
            "    udp: true\n"
            "    uuid: \"6f1c3a2e-9b7d-4e21-8a55-0c3d9e7f1b24\"\n"
            "    flow: ''\n"
            "    client-fingerprint: \"randomized\"\n"
            "    servername: \"www.example.com\"\n"
            "    network: \"grpc\"\n"
            "    packet-encoding: \"xudp\"\n"
            "    tls: true\n");
}

// The Tcp transport gives network "tcp" and no ws-opts block, while alterId and the cipher name
// are still written.
TEST(CoreConfig, VmessOverTcpHasNoWsOptions) {
  auto n = vmess("tcp");
  n.transport.value = VmessTransport::Tcp{};
  n.tls = false;
  n.alter_id = 64;
  n.cipher = VmessCipher::Chacha20Poly1305;
  EXPECT_EQ(section(render(spec_of({node(n)})), "proxies", "proxy-groups"),
            "proxies:\n"
            "  - name: \"tcp\"\n"
            "    server: \"203.0.113.7\"\n"
            "    port: 8443\n"
            "    type: \"vmess\"\n"
            "    udp: true\n"
            "    uuid: \"6f1c3a2e-9b7d-4e21-8a55-0c3d9e7f1b24\"\n"
            "    network: \"tcp\"\n"
            "    alterId: 64\n"
            "    cipher: \"chacha20-poly1305\"\n"
            "    tls: false\n");
}

TEST(CoreConfig, ShadowsocksCipherIsWrittenUnchanged) {
  auto n = ss("blake");
  n.cipher = SsCipher::Blake3Chacha20Poly1305;
  n.password = kKey32;
  const std::string proxies = section(render(spec_of({node(n)})), "proxies", "proxy-groups");
  // The password is written just as given, and the Blake3 chacha20 cipher appears under its name
  // with the "2022-" prefix.
  EXPECT_NE(proxies.find("    password: \"" + std::string(kKey32) +
                         "\"\n    cipher: \"2022-blake3-chacha20-poly1305\"\n"),
            std::string::npos)
      << proxies;
}

// The fixture sets no port ranges or bandwidth, so the ports, up and down keys are left out and
// skip-cert-verify is the last key.
TEST(CoreConfig, Hysteria2WithoutOptionalKeys) {
  auto n = hysteria2("bare");
  n.skip_cert_verify = true;
  EXPECT_EQ(section(render(spec_of({node(n)})), "proxies", "proxy-groups"),
            "proxies:\n"
            "  - name: \"bare\"\n"
            "    server: \"hy.example.net\"\n"
            "    port: 443\n"
            "    type: \"hysteria2\"\n"
            "    udp: true\n"
            "    password: \"hy2 password\"\n"
            "    sni: \"hy.example.net\"\n"
            "    skip-cert-verify: true\n");
}

// "third" is selected, so it is listed first and the remaining nodes keep their spec order.
TEST(CoreConfig, SelectedNodeLeadsTheGroup) {
  auto spec =
      spec_of({node(trojan("first")), node(trojan("second")), node(trojan("third"))}, "third");
  EXPECT_EQ(section(render(spec), "proxy-groups", "rules"),
            "proxy-groups:\n"
            "  - name: \"GLOBAL\"\n"
            "    type: \"select\"\n"
            "    proxies:\n"
            "      - \"third\"\n"
            "      - \"first\"\n"
            "      - \"second\"\n");
}

TEST(CoreConfig, ControllerPortAndSecret) {
  // 65535, the largest port, must appear unchanged in the controller address.
  const std::string document = render(spec_of({node(trojan())}), 65535);
  EXPECT_NE(document.find("\nexternal-controller: \"127.0.0.1:65535\"\n"), std::string::npos);
  EXPECT_NE(document.find("\nsecret: \"" + kSecret + "\"\n"), std::string::npos);
}

TEST(CoreConfig, TextThatIsNotUtf8IsInvalidManagedSpec) {
  auto n = trojan();
  // The byte 0xFF cannot occur in UTF-8, so the whole render fails instead of writing the
  // password.
  n.password = "bad \xFF";
  auto text = render_core_config(spec_of({node(n)}), 1, kSecret);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ErrorCode::InvalidManagedSpec);
}

}  // namespace
