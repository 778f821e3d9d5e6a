/*
 * Renders the core's YAML configuration through a DocumentWriter, with top-level keys in one fixed
 * order. The specification sets the mode, the tun switch, the proxy entries and the group's node
 * order, and the caller sets the controller port and secret. Everything else comes from literals
 * here or from core_config_constants. std::visit hands each node to the write_proxy overload for
 * its protocol, which writes the shared endpoint keys before its own. render_core_config runs the
 * whole write into a YamlWriter and returns text only when finish succeeds.
 */
#include "managed_v3/policy/core_config.h"

#include <array>

#include "managed_v3/policy/core_config_constants.h"
#include "managed_v3/policy/yaml_writer.h"

namespace managed_v3::policy {
namespace {

namespace constants = core_config;

// The one local listening port; the separate "port" and "socks-port" keys are written as 0.
constexpr std::uint64_t kMixedPort = 7897;

// Joins the parts with no separator, building rule lines, URLs and the controller address.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

// The keys every proxy entry starts with; "udp" is true for every protocol.
void write_endpoint(DocumentWriter& w, const NodeEndpoint& endpoint, std::string_view type) {
  w.text("name", endpoint.name);
  w.text("server", endpoint.server);
  w.integer("port", endpoint.port);
  w.text("type", type);
  w.boolean("udp", true);
}

// "reality-opts" is written only when the node has reality settings; "packet-encoding" and "tls"
// are fixed.
void write_proxy(DocumentWriter& w, const VlessNode& node) {
  write_endpoint(w, node.endpoint, "vless");
  w.text("uuid", node.credential_id);
  w.text("flow", wire_name(node.flow));
  w.text("client-fingerprint", wire_name(node.fingerprint));
  w.text("servername", node.server_name);
  w.text("network", wire_name(node.network));
  if (node.reality) {
    w.begin_mapping("reality-opts");
    w.text("public-key", node.reality->public_key);
    w.text("short-id", node.reality->short_id);
    w.end();
  }
  w.text("packet-encoding", "xudp");
  w.boolean("tls", true);
}

// "network" is the transport kind's wire name, and "ws-opts" appears only for the Ws transport.
void write_proxy(DocumentWriter& w, const VmessNode& node) {
  write_endpoint(w, node.endpoint, "vmess");
  w.text("uuid", node.credential_id);
  w.text("network", wire_name(node.transport.kind()));
  w.integer("alterId", node.alter_id);
  w.text("cipher", wire_name(node.cipher));
  w.boolean("tls", node.tls);
  if (const auto* ws = std::get_if<VmessTransport::Ws>(&node.transport.value)) {
    w.begin_mapping("ws-opts");
    w.text("path", ws->path);
    w.end();
  }
}

// Certificate checking is fixed on here, while hysteria2 takes "skip-cert-verify" from the node.
void write_proxy(DocumentWriter& w, const TrojanNode& node) {
  write_endpoint(w, node.endpoint, "trojan");
  w.text("password", node.password);
  w.text("sni", node.server_name);
  w.boolean("skip-cert-verify", false);
}

void write_proxy(DocumentWriter& w, const SsNode& node) {
  write_endpoint(w, node.endpoint, "ss");
  w.text("password", node.password);
  w.text("cipher", wire_name(node.cipher));
}

// "443,20000-20100": a range of one port is written as that port alone.
std::string port_ranges_text(const std::vector<PortRange>& ranges) {
  // A comma goes only before ranges after the first; an empty list gives "", which is still
  // written when port_ranges is present.
  std::string text;
  for (const PortRange& range : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(range.first);
    if (range.last != range.first) {
      text += '-';
      text += std::to_string(range.last);
    }
  }
  return text;
}

// For example 100 becomes "100 Mbps".
std::string bandwidth_text(std::uint32_t mbps) {
  return std::to_string(mbps) + " Mbps";
}

void write_proxy(DocumentWriter& w, const Hysteria2Node& node) {
  write_endpoint(w, node.endpoint, "hysteria2");
  w.text("password", node.password);
  w.text("sni", node.server_name);
  w.boolean("skip-cert-verify", node.skip_cert_verify);
  // Each optional value is written only when present, so an absent one leaves its key out.
  if (node.port_ranges) w.text("ports", port_ranges_text(*node.port_ranges));
  if (node.up_mbps) w.text("up", bandwidth_text(*node.up_mbps));
  if (node.down_mbps) w.text("down", bandwidth_text(*node.down_mbps));
}

}  // namespace

void write_external_controller(DocumentWriter& w, std::uint16_t controller_port) {
  w.text("external-controller", concat({"127.0.0.1:", std::to_string(controller_port)}));
  // Empty: the core opens no named-pipe or Unix-socket controller besides the TCP one.
  w.text("external-controller-pipe", "");
  w.text("external-controller-unix", "");
}

void write_profile(DocumentWriter& w) {
  w.begin_mapping("profile");
  w.boolean("store-selected", false);
  w.boolean("store-fake-ip", false);
  w.end();
}

// The tun mapping is always written; only "enable" comes from the specification.
void write_tun(DocumentWriter& w, bool enable) {
  w.begin_mapping("tun");
  w.boolean("enable", enable);
  w.text("stack", "gvisor");
  w.boolean("auto-route", true);
  w.boolean("strict-route", true);
  w.boolean("auto-detect-interface", true);
  w.begin_sequence("dns-hijack");
  w.item_text("any:53");
  w.end();
  w.end();
}

void write_nameserver_policy(DocumentWriter& w) {
  // In ascending byte order of the key.
  w.begin_mapping("nameserver-policy");
  for (std::string_view suffix : {"+.home.arpa", "+.internal", "+.lan", "+.local"}) {
    w.text(suffix, "system");
  }
  w.end();
}

void write_dns(DocumentWriter& w) {
  w.begin_mapping("dns");
  w.boolean("enable", true);
  w.boolean("ipv6", false);
  w.boolean("respect-rules", false);
  w.boolean("prefer-h3", false);
  w.boolean("use-hosts", false);
  w.boolean("use-system-hosts", true);
  w.text("enhanced-mode", "fake-ip");
  w.text("fake-ip-range", "198.18.0.1/16");
  w.text("fake-ip-filter-mode", "blacklist");
  w.begin_sequence("fake-ip-filter");
  for (std::string_view pattern : {"*.lan", "*.local", "*.arpa"}) w.item_text(pattern);
  w.end();
  w.begin_sequence("default-nameserver");
  w.item_text(constants::kResolverA);
  w.item_text(constants::kResolverB);
  w.end();
  // Queries for proxied names go through the group GLOBAL.
  w.begin_sequence("nameserver");
  w.item_text(concat({"https://", constants::kResolverC, "/dns-query#GLOBAL"}));
  w.item_text(concat({"https://", constants::kResolverB, "/dns-query#GLOBAL"}));
  w.end();
  w.begin_sequence("proxy-server-nameserver");
  w.item_text(constants::kDohServiceD);
  w.item_text(constants::kDohServiceE);
  w.item_text(concat({"tls://", constants::kResolverA}));
  w.end();
  w.begin_sequence("direct-nameserver");
  w.item_text(constants::kDohServiceD);
  w.item_text(constants::kDohServiceE);
  w.end();
  w.boolean("direct-nameserver-follow-policy", true);
  write_nameserver_policy(w);
  w.end();
}

void write_proxies(DocumentWriter& w, const ManagedRuntimeSpec& spec) {
  w.begin_sequence("proxies");
  for (const ManagedNode& node : spec.nodes) {
    w.begin_item_mapping();
    // The generic lambda picks the write_proxy overload from the variant's alternative, and each
    // node becomes one mapping item of the sequence.
    std::visit([&w](const auto& kind) { write_proxy(w, kind); }, node.value);
    w.end();
  }
  w.end();
}

void write_proxy_groups(DocumentWriter& w, const ManagedRuntimeSpec& spec) {
  w.begin_sequence("proxy-groups");
  w.begin_item_mapping();
  w.text("name", "GLOBAL");
  w.text("type", "select");
  // The selected node first, then every other node in the specification's order.
  w.begin_sequence("proxies");
  // The selected node is written first and then skipped by name in the loop, so it appears once:
  // nodes a, b, c with b selected give b, a, c.
  w.item_text(spec.selected_node);
  for (const ManagedNode& node : spec.nodes) {
    if (node.name() != spec.selected_node) w.item_text(node.name());
  }
  w.end();
  w.end();
  // The three ends close, in order, the group's "proxies" sequence, the group's mapping item and
  // "proxy-groups".
  w.end();
}

void write_rules(DocumentWriter& w) {
  w.begin_sequence("rules");
  // The client API host goes DIRECT first, before the vendor hosts, suffixes and executables that
  // go to GLOBAL, and before the geo lines and the final MATCH line.
  w.item_text(concat({"DOMAIN,", constants::kClientApiHost, ",DIRECT"}));
  for (auto host : constants::kVendorHosts) w.item_text(concat({"DOMAIN,", host, ",GLOBAL"}));
  for (auto suffix : constants::kVendorSuffixes) {
    w.item_text(concat({"DOMAIN-SUFFIX,", suffix, ",GLOBAL"}));
  }
  for (auto executable : constants::kVendorExecutables) {
    w.item_text(concat({"PROCESS-NAME,", executable, ",GLOBAL"}));
  }
  w.item_text("GEOSITE,cn,DIRECT");
  w.item_text("GEOIP,CN,DIRECT,no-resolve");
  w.item_text("GEOIP,LAN,DIRECT");
  w.item_text("GEOIP,CN,DIRECT");
  w.item_text("MATCH,GLOBAL");
  w.end();
}

void write_core_config(DocumentWriter& w, const ManagedRuntimeSpec& spec,
                       std::uint16_t controller_port, std::string_view secret) {
  w.integer("mixed-port", kMixedPort);
  w.integer("port", 0);
  w.integer("socks-port", 0);
  w.boolean("allow-lan", false);
  w.text("bind-address", "127.0.0.1");
  // The rule list is written in both modes; only this key switches between rule and global.
  w.text("mode", spec.smart_split ? "rule" : "global");
  w.text("log-level", "info");
  w.boolean("ipv6", false);
  w.boolean("unified-delay", true);
  write_external_controller(w, controller_port);
  w.text("secret", secret);
  w.boolean("geo-auto-update", false);
  write_profile(w);
  write_tun(w, spec.tun);
  write_dns(w);
  write_proxies(w, spec);
  write_proxy_groups(w, spec);
  write_rules(w);
}

common::Result<std::string, ErrorCode> render_core_config(const ManagedRuntimeSpec& spec,
                                                          std::uint16_t controller_port,
                                                          std::string_view secret) {
  YamlWriter writer;
  // The write calls return nothing, so a failure during any of them surfaces only when finish is
  // called.
  write_core_config(writer, spec, controller_port, secret);
  auto text = std::move(writer).finish();
  // Any failure gives InvalidManagedSpec and no partial text.
  if (!text) return common::fail(ErrorCode::InvalidManagedSpec);
  return std::move(*text);
}

}  // namespace managed_v3::policy
