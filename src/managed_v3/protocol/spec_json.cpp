#include "managed_v3/protocol/spec_json.h"

#include "managed_v3/protocol/decode_options.h"

namespace managed_v3 {

namespace {

using json::Field;
using json::Fields;
using json::Presence;
using json::Reader;

constexpr Field kEndpointFields[] = {{"name"}, {"server"}, {"port"}};
constexpr Field kRealityFields[] = {{"public_key"}, {"short_id"}};
constexpr Field kPortRangeFields[] = {{"first"}, {"last"}};
constexpr Field kWsFields[] = {{"path"}};
constexpr Fields kTransportKinds[] = {Fields{}, Fields{}, Fields{}, Fields{}, kWsFields};

constexpr Field kVlessFields[] = {{"endpoint"},
                                  {"credential_id"},
                                  {"flow"},
                                  {"fingerprint"},
                                  {"server_name"},
                                  {"network"},
                                  {"reality", Presence::Optional}};
constexpr Field kVmessFields[] = {{"endpoint"}, {"credential_id"}, {"alter_id"},
                                  {"cipher"},   {"tls"},           {"transport"}};
constexpr Field kTrojanFields[] = {{"endpoint"}, {"password"}, {"server_name"}};
constexpr Field kSsFields[] = {{"endpoint"}, {"cipher"}, {"password"}};
constexpr Field kHysteria2Fields[] = {{"endpoint"},
                                      {"password"},
                                      {"server_name"},
                                      {"skip_cert_verify"},
                                      {"port_ranges", Presence::Optional},
                                      {"up_mbps", Presence::Optional},
                                      {"down_mbps", Presence::Optional}};
constexpr Fields kNodeKinds[] = {kVlessFields, kVmessFields, kTrojanFields, kSsFields,
                                 kHysteria2Fields};

constexpr Field kSpecFields[] = {
    {"schema"}, {"nodes"}, {"selected_node"}, {"smart_split"}, {"tun"}};

constexpr json::Tag kNodeTag{"type", kNodeKindWireNames, /*by_position=*/true};
constexpr json::Tag kTransportTag{"type", kNetworkWireNames, /*by_position=*/true};

bool read_endpoint(Reader& r, NodeEndpoint& out) {
  return r.read_record(kEndpointFields, [&](std::size_t field, Reader& r) {
    switch (field) {
      case 0:
        return r.read_string(out.name);
      case 1:
        return r.read_string(out.server);
      case 2:
        return r.read_u16(out.port);
    }
    return false;
  });
}

bool read_reality(Reader& r, Reality& out) {
  return r.read_record(kRealityFields, [&](std::size_t field, Reader& r) {
    return field == 0 ? r.read_string(out.public_key) : r.read_string(out.short_id);
  });
}

bool read_port_range(Reader& r, PortRange& out) {
  return r.read_record(kPortRangeFields, [&](std::size_t field, Reader& r) {
    return r.read_u16(field == 0 ? out.first : out.last);
  });
}

bool read_transport(Reader& r, VmessTransport& out) {
  return r.read_tagged(
      kTransportTag, kTransportKinds,
      [&](std::size_t kind) {
        switch (kind) {
          case 0:
            out.value.emplace<VmessTransport::Tcp>();
            return true;
          case 1:
            out.value.emplace<VmessTransport::Http>();
            return true;
          case 2:
            out.value.emplace<VmessTransport::H2>();
            return true;
          case 3:
            out.value.emplace<VmessTransport::Grpc>();
            return true;
          case 4:
            out.value.emplace<VmessTransport::Ws>();
            return true;
        }
        return false;
      },
      [&](std::size_t, Reader& r) {
        auto* ws = std::get_if<VmessTransport::Ws>(&out.value);
        return ws != nullptr && r.read_string(ws->path);
      });
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Vless& out) {
  switch (field) {
    case 0:
      return read_endpoint(r, out.endpoint);
    case 1:
      return r.read_string(out.credential_id);
    case 2:
      return r.read_enum(kVlessFlowWireNames, out.flow);
    case 3:
      return r.read_enum(kFingerprintWireNames, out.fingerprint);
    case 4:
      return r.read_string(out.server_name);
    case 5:
      return r.read_enum(kNetworkWireNames, out.network);
    case 6:
      return read_reality(r, out.reality.emplace());
  }
  return false;
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Vmess& out) {
  switch (field) {
    case 0:
      return read_endpoint(r, out.endpoint);
    case 1:
      return r.read_string(out.credential_id);
    case 2:
      return r.read_u16(out.alter_id);
    case 3:
      return r.read_enum(kVmessCipherWireNames, out.cipher);
    case 4:
      return r.read_bool(out.tls);
    case 5:
      return read_transport(r, out.transport);
  }
  return false;
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Trojan& out) {
  switch (field) {
    case 0:
      return read_endpoint(r, out.endpoint);
    case 1:
      return r.read_string(out.password);
    case 2:
      return r.read_string(out.server_name);
  }
  return false;
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Ss& out) {
  switch (field) {
    case 0:
      return read_endpoint(r, out.endpoint);
    case 1:
      return r.read_enum(kSsCipherWireNames, out.cipher);
    case 2:
      return r.read_string(out.password);
  }
  return false;
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Hysteria2& out) {
  switch (field) {
    case 0:
      return read_endpoint(r, out.endpoint);
    case 1:
      return r.read_string(out.password);
    case 2:
      return r.read_string(out.server_name);
    case 3:
      return r.read_bool(out.skip_cert_verify);
    case 4: {
      auto& ranges = out.port_ranges.emplace();
      return r.read_array([&](Reader& r) { return read_port_range(r, ranges.emplace_back()); });
    }
    case 5:
      return r.read_u32(out.up_mbps.emplace());
    case 6:
      return r.read_u32(out.down_mbps.emplace());
  }
  return false;
}

bool read_node(Reader& r, ManagedNode& out) {
  return r.read_tagged(
      kNodeTag, kNodeKinds,
      [&](std::size_t kind) {
        switch (kind) {
          case 0:
            out.value.emplace<ManagedNode::Vless>();
            return true;
          case 1:
            out.value.emplace<ManagedNode::Vmess>();
            return true;
          case 2:
            out.value.emplace<ManagedNode::Trojan>();
            return true;
          case 3:
            out.value.emplace<ManagedNode::Ss>();
            return true;
          case 4:
            out.value.emplace<ManagedNode::Hysteria2>();
            return true;
        }
        return false;
      },
      [&](std::size_t field, Reader& r) {
        return std::visit([&](auto& kind) { return read_kind_field(r, field, kind); }, out.value);
      });
}

}  // namespace

bool read_managed_runtime_spec(Reader& reader, ManagedRuntimeSpec& out) {
  return reader.read_record(kSpecFields, [&](std::size_t field, Reader& r) {
    switch (field) {
      case 0:
        return r.read_u16(out.schema);
      case 1:
        return r.read_array([&](Reader& r) { return read_node(r, out.nodes.emplace_back()); });
      case 2:
        return r.read_string(out.selected_node);
      case 3:
        return r.read_bool(out.smart_split);
      case 4:
        return r.read_bool(out.tun);
    }
    return false;
  });
}

std::optional<ManagedRuntimeSpec> decode_managed_runtime_spec(std::string_view text) {
  ManagedRuntimeSpec spec;
  if (!json::decode(text, kRequestDecodeOptions,
                    [&](Reader& r) { return read_managed_runtime_spec(r, spec); })) {
    return std::nullopt;
  }
  return spec;
}

}  // namespace managed_v3
