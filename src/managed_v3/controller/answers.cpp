/*
 * Decodes the controller's JSON answers into the answer structs and checks a reported
 * configuration against fixed expected settings. Each read overload pairs a Field table with the
 * members passed to read_fields, in the same order. read_with lets a nested object, list or map be
 * read by another function here. decode_answer checks nesting on the raw body first, then decodes
 * with kAnswerOptions. It is instantiated here for nine answer types.
 */
#include "managed_v3/controller/answers.h"

#include "managed_v3/controller/errors.h"
#include "managed_v3/json/read_fields.h"
#include "managed_v3/policy/json_nesting.h"

namespace managed_v3::controller {
namespace {

using json::Field;
using json::Presence;
using json::read_fields;
using json::read_with;
using json::Reader;

bool read(Reader& r, Version& out) {
  static constexpr Field kFields[] = {{"version"}};
  return read_fields(r, kFields, out.version);
}

bool read(Reader& r, ReadyTun& out) {
  static constexpr Field kFields[] = {
      {"enable"},    {"stack"}, {"auto-route"}, {"strict-route"}, {"auto-detect-interface"},
      {"dns-hijack"}};
  return read_fields(r, kFields, out.enable, out.stack, out.auto_route, out.strict_route,
                     out.auto_detect_interface, out.dns_hijack);
}

bool read(Reader& r, ReadyConfig& out) {
  static constexpr Field kFields[] = {
      {"tun"},          {"mixed-port"}, {"allow-lan"},  {"ipv6"},       {"mode"},
      {"bind-address"}, {"port"},       {"socks-port"}, {"redir-port"}, {"tproxy-port"}};
  // read_with(read, out.tun) reads the nested tun object with the ReadyTun overload above.
  return read_fields(r, kFields, read_with(read, out.tun), out.mixed_port, out.allow_lan, out.ipv6,
                     out.mode, out.bind_address, out.port, out.socks_port, out.redir_port,
                     out.tproxy_port);
}

bool read(Reader& r, Selection& out) {
  static constexpr Field kFields[] = {{"now"}};
  return read_fields(r, kFields, out.now);
}

bool read(Reader& r, HistoryEntry& out) {
  // Only time is marked Optional, so an entry's delay has to be there.
  static constexpr Field kFields[] = {{"delay"}, {"time", Presence::Optional}};
  return read_fields(r, kFields, out.delay, out.time);
}

bool read(Reader& r, History& out) {
  // Absent (or left out of the array form) gives the empty list; null is handed over and fails.
  static constexpr Field kFields[] = {{"history", Presence::Defaulted}};
  return read_fields(r, kFields, read_with(read, out.history));
}

// Every member's history by its name; a name given twice keeps its last value.
bool read_histories(Reader& r, std::map<std::string, History>& out) {
  // A member whose history fails to read fails the whole object. Entries inserted before it stay
  // in out.
  return r.read_object([&](std::string_view name, Reader& v) {
    History history;
    if (!read(v, history)) return false;
    out.insert_or_assign(std::string(name), std::move(history));
    return true;
  });
}

bool read(Reader& r, Proxies& out) {
  static constexpr Field kFields[] = {{"proxies"}};
  // proxies is an object keyed by member name, so it goes through read_histories instead of a read
  // overload.
  return read_fields(r, kFields, read_with(read_histories, out.proxies));
}

bool read(Reader& r, Delay& out) {
  static constexpr Field kFields[] = {{"delay"}};
  return read_fields(r, kFields, out.delay);
}

bool read(Reader& r, Connection& out) {
  static constexpr Field kFields[] = {{"id"}, {"chains"}};
  return read_fields(r, kFields, out.id, out.chains);
}

bool read(Reader& r, Connections& out) {
  static constexpr Field kFields[] = {{"connections"}};
  return read_fields(r, kFields, read_with(read, out.connections));
}

bool read(Reader& r, Traffic& out) {
  static constexpr Field kFields[] = {{"up"}, {"down"}};
  return read_fields(r, kFields, out.up, out.down);
}

bool read(Reader& r, Memory& out) {
  static constexpr Field kFields[] = {{"inuse"}};
  return read_fields(r, kFields, out.inuse);
}

// Keys the structs do not name are skipped. An enum may come as a string or as a unit object.
// Trailing array items may be left out.
constexpr json::Options kAnswerOptions{
    .unknown_keys = json::UnknownKeys::Skip,
    .enum_forms = json::EnumForms::StringOrUnitObject,
    .array_form = json::ArrayForm::TrailingMayBeLeftOut,
};

}  // namespace

template <class T>
common::IoResult<T> decode_answer(std::string_view body) {
  // A nesting failure returns its own error. Any decode failure becomes controller_failed instead.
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

// A body is decoded as a Delay. A failure whose refused status is 503 or 504 counts as a delay of
// 0. Every other failure passes through, including one with no status.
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

// tun.enable must equal tun_mode in both modes. The tun details (the stack name, auto-route,
// strict-route, auto-detect-interface, and exactly one dns-hijack entry "any:53") are checked only
// when tun_mode is true.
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
