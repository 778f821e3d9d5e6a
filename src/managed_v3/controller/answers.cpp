#include "managed_v3/controller/answers.h"

#include "managed_v3/controller/errors.h"
#include "managed_v3/json/reader.h"
#include "managed_v3/policy/json_nesting.h"

namespace managed_v3::controller {
namespace {

using json::Field;
using json::Presence;
using json::Reader;

bool read_text_list(Reader& r, std::vector<std::string>& out) {
  return r.read_array([&](Reader& e) {
    std::string text;
    if (!e.read_string(text)) return false;
    out.push_back(std::move(text));
    return true;
  });
}

bool read(Reader& r, Version& out) {
  static constexpr Field kFields[] = {{"version"}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) { return f.read_string(out.version); });
}

bool read(Reader& r, ReadyTun& out) {
  static constexpr Field kFields[] = {
      {"enable"},    {"stack"}, {"auto-route"}, {"strict-route"}, {"auto-detect-interface"},
      {"dns-hijack"}};
  return r.read_record(kFields, [&](std::size_t field, Reader& f) {
    switch (field) {
      case 0:
        return f.read_bool(out.enable);
      case 1:
        return f.read_string(out.stack);
      case 2:
        return f.read_bool(out.auto_route);
      case 3:
        return f.read_bool(out.strict_route);
      case 4:
        return f.read_bool(out.auto_detect_interface);
      default:
        return read_text_list(f, out.dns_hijack);
    }
  });
}

bool read(Reader& r, ReadyConfig& out) {
  static constexpr Field kFields[] = {
      {"tun"},          {"mixed-port"}, {"allow-lan"},  {"ipv6"},       {"mode"},
      {"bind-address"}, {"port"},       {"socks-port"}, {"redir-port"}, {"tproxy-port"}};
  return r.read_record(kFields, [&](std::size_t field, Reader& f) {
    switch (field) {
      case 0:
        return read(f, out.tun);
      case 1:
        return f.read_u16(out.mixed_port);
      case 2:
        return f.read_bool(out.allow_lan);
      case 3:
        return f.read_bool(out.ipv6);
      case 4:
        return f.read_string(out.mode);
      case 5:
        return f.read_string(out.bind_address);
      case 6:
        return f.read_u16(out.port);
      case 7:
        return f.read_u16(out.socks_port);
      case 8:
        return f.read_u16(out.redir_port);
      default:
        return f.read_u16(out.tproxy_port);
    }
  });
}

bool read(Reader& r, Selection& out) {
  static constexpr Field kFields[] = {{"now"}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) { return f.read_string(out.now); });
}

bool read(Reader& r, HistoryEntry& out) {
  static constexpr Field kFields[] = {{"delay"}, {"time", Presence::Optional}};
  return r.read_record(kFields, [&](std::size_t field, Reader& f) {
    if (field == 0) return f.read_u32(out.delay);
    return f.read_string(out.time.emplace());
  });
}

bool read(Reader& r, History& out) {
  // Absent (or left out of the array form) gives the empty list; null is handed over and fails.
  static constexpr Field kFields[] = {{"history", Presence::Defaulted}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) {
    return f.read_array([&](Reader& e) {
      HistoryEntry entry;
      if (!read(e, entry)) return false;
      out.history.push_back(std::move(entry));
      return true;
    });
  });
}

bool read(Reader& r, Proxies& out) {
  static constexpr Field kFields[] = {{"proxies"}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) {
    return f.read_object([&](std::string_view name, Reader& v) {
      History history;
      if (!read(v, history)) return false;
      out.proxies.insert_or_assign(std::string(name), std::move(history));
      return true;
    });
  });
}

bool read(Reader& r, Delay& out) {
  static constexpr Field kFields[] = {{"delay"}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) { return f.read_u32(out.delay); });
}

bool read(Reader& r, Connection& out) {
  static constexpr Field kFields[] = {{"id"}, {"chains"}};
  return r.read_record(kFields, [&](std::size_t field, Reader& f) {
    if (field == 0) return f.read_string(out.id);
    return read_text_list(f, out.chains);
  });
}

bool read(Reader& r, Connections& out) {
  static constexpr Field kFields[] = {{"connections"}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) {
    return f.read_array([&](Reader& e) {
      Connection connection;
      if (!read(e, connection)) return false;
      out.connections.push_back(std::move(connection));
      return true;
    });
  });
}

bool read(Reader& r, Traffic& out) {
  static constexpr Field kFields[] = {{"up"}, {"down"}};
  return r.read_record(kFields, [&](std::size_t field, Reader& f) {
    return field == 0 ? f.read_u64(out.up) : f.read_u64(out.down);
  });
}

bool read(Reader& r, Memory& out) {
  static constexpr Field kFields[] = {{"inuse"}};
  return r.read_record(kFields, [&](std::size_t, Reader& f) { return f.read_u64(out.inuse); });
}

constexpr json::Options kAnswerOptions{
    .unknown_keys = json::UnknownKeys::Skip,
    .enum_forms = json::EnumForms::StringOrUnitObject,
    .array_form = json::ArrayForm::TrailingMayBeLeftOut,
};

}  // namespace

template <class T>
common::IoResult<T> decode_answer(std::string_view body) {
  if (auto nesting = policy::check_json_nesting(body); !nesting)
    return common::fail(std::move(nesting).error());
  T out{};
  if (!json::decode(body, kAnswerOptions, [&](Reader& r) { return read(r, out); }))
    return common::fail(controller_failed());
  return out;
}

template common::IoResult<Version> decode_answer<Version>(std::string_view);
template common::IoResult<ReadyConfig> decode_answer<ReadyConfig>(std::string_view);
template common::IoResult<Selection> decode_answer<Selection>(std::string_view);
template common::IoResult<Proxies> decode_answer<Proxies>(std::string_view);
template common::IoResult<History> decode_answer<History>(std::string_view);
template common::IoResult<Delay> decode_answer<Delay>(std::string_view);
template common::IoResult<Connections> decode_answer<Connections>(std::string_view);
template common::IoResult<Traffic> decode_answer<Traffic>(std::string_view);
template common::IoResult<Memory> decode_answer<Memory>(std::string_view);

common::IoResult<std::uint32_t> decode_delay_reply(const common::IoResult<std::string>& outcome) {
  if (!outcome.ok()) {
    const auto status = refused_status(outcome.error());
    if (status && (*status == 503 || *status == 504)) return std::uint32_t{0};
    return common::fail(outcome.error());
  }
  auto delay = decode_answer<Delay>(*outcome);
  if (!delay) return common::fail(std::move(delay).error());
  return delay->delay;
}

bool ReadyConfig::matches(bool rule_mode, bool tun_mode) const {
  if (tun.enable != tun_mode) return false;
  if (tun_mode) {
    if (tun.stack != "gVisor" || !tun.auto_route || !tun.strict_route || !tun.auto_detect_interface)
      return false;
    if (tun.dns_hijack.size() != 1 || tun.dns_hijack[0] != "any:53") return false;
  }
  return mixed_port == 7897 && !allow_lan && bind_address == "127.0.0.1" && port == 0 &&
         socks_port == 0 && redir_port == 0 && tproxy_port == 0 && !ipv6 &&
         mode == (rule_mode ? "rule" : "global");
}

}  // namespace managed_v3::controller
