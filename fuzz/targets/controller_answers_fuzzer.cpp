// The decoding of the core controller's answers, and the text helpers applied to what they hold.
//
// Input: one byte that picks the record (or a helper), then the answer body. Every answer that
// decodes must be JSON the generic parser accepts and must carry the values that parser reads;
// a failure is "invalid_frame" exactly when the nesting policy refuses the body, otherwise
// "controller_failed". Timestamps are compared with the C library's calendar, UUID and clean-name
// checks with plain readings of their rules.

#include <ctime>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "managed_v3/controller/answers.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/rfc3339.h"
#include "managed_v3/controller/text_checks.h"
#include "managed_v3/policy/json_nesting.h"
#include "support/check.h"
#include "support/text_rules.h"

namespace {

using namespace managed_v3::controller;
using fuzz::check;
using nlohmann::json;

// ---- Plain readings of the text helpers ----

std::optional<int> number_at(std::string_view text, std::size_t pos, std::size_t count) {
  // Reads count digits from pos; nullopt on any non-digit. Callers keep pos + count within the
  // text.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The layout checked position by position; the calendar left to timegm, whose normalisation
// shows an impossible date.
std::optional<std::uint64_t> reference_rfc3339(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SSZ" is 20 bytes, the shortest accepted form, so every fixed position below
  // is in range.
  if (text.size() < 20) return std::nullopt;
  for (std::size_t sep : {4, 7}) {
    if (text[sep] != '-') return std::nullopt;
  }
  if (text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto year = number_at(text, 0, 4), month = number_at(text, 5, 2),
             day = number_at(text, 8, 2), hour = number_at(text, 11, 2),
             minute = number_at(text, 14, 2), second = number_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::size_t pos = 19;
  if (text[pos] == '.') {
    // A fraction needs at least one digit; its value is dropped, since the result is in whole
    // seconds.
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // What is left must be "Z" or a six-byte offset such as "+02:00".
  const std::string_view zone = text.substr(pos);
  long long offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const auto zh = number_at(zone, 1, 2), zm = number_at(zone, 4, 2);
    if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
    // "+02:00" gives 7200, subtracted below, so 10:00:00+02:00 reads as 08:00:00 UTC.
    offset = (*zh * 3600LL + *zm * 60LL) * (zone[0] == '-' ? -1 : 1);
  }
  // Field ranges are checked before timegm, which would silently carry an hour of 24 or a second
  // of 60 into the next unit.
  if (*hour > 23 || *minute > 59 || *second > 59 || *month < 1 || *month > 12 || *day < 1) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  const long long secs = static_cast<long long>(timegm(&tm));
  // timegm turns February 30 into a day in March, so a changed day or month shows an impossible
  // date.
  if (tm.tm_mday != *day || tm.tm_mon != *month - 1) return std::nullopt;
  // Instants before the epoch are refused, since the result is unsigned.
  if (secs - offset < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs - offset);
}

// Dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere, 36 bytes in all.
bool reference_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return false;
    if (!dash_place &&
        std::string_view("0123456789abcdefABCDEF").find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Each helper must agree with its plain reading on the same bytes.
void check_text_helpers(std::string_view text) {
  check(parse_rfc3339_secs(text) == reference_rfc3339(text), "rfc3339 agrees with timegm");
  check(is_uuid_text(text) == reference_uuid(text), "uuid check agrees with its rule");
  check(is_clean_name(text) == fuzz::is_clean_text(text), "clean-name check agrees with its rule");
}

// ---- Answers ----

// The member `name` of a record, in object form or at `index` in array form; null when the
// array form leaves it out.
const json* member(const json& record, const char* name, std::size_t index) {
  // Callers pass the position each member holds in array form, as mixed-port at 1 and mode at 4.
  if (record.is_object()) {
    const auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  // A decoded record of any other JSON type breaks the property.
  check(record.is_array(), "a record is an object or an array");
  return index < record.size() ? &record[index] : nullptr;
}

std::uint64_t unsigned_member(const json& record, const char* name, std::size_t index) {
  const json* value = member(record, name, index);
  // A missing member breaks the property too, since the decoder already accepted the record.
  check(value != nullptr && value->is_number_unsigned(), "an integer member is an unsigned");
  return value->get<std::uint64_t>();
}

std::string text_member(const json& record, const char* name, std::size_t index) {
  const json* value = member(record, name, index);
  check(value != nullptr && value->is_string(), "a text member is a string");
  return value->get<std::string>();
}

std::size_t history_length(const json& history) {
  const json* list = member(history, "history", 0);
  // A missing history list counts as empty.
  if (list == nullptr) return 0;
  check(list->is_array(), "history is a list");
  return list->size();
}

template <class T>
void check_decoding(std::string_view body, void (*compare)(const T&, const json&)) {
  const auto decoded = decode_answer<T>(body);
  const bool nesting_ok = managed_v3::policy::check_json_nesting(body).ok();
  if (!decoded.ok()) {
    check(decoded.error().text == (nesting_ok ? "controller_failed" : "invalid_frame"),
          "an answer fails with invalid_frame for nesting, else controller_failed");
    return;
  }
  check(nesting_ok, "a decoded answer passed the nesting policy");
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  check(!parsed.is_discarded(), "a decoded answer is JSON the generic parser accepts");
  compare(*decoded, parsed);
}

void compare_version(const Version& v, const json& j) {
  check(v.version == text_member(j, "version", 0), "version read the same");
}
void compare_config(const ReadyConfig& c, const json& j) {
  check(c.mixed_port == unsigned_member(j, "mixed-port", 1), "mixed-port read the same");
  check(c.mode == text_member(j, "mode", 4), "mode read the same");
  check(c.tproxy_port == unsigned_member(j, "tproxy-port", 9), "tproxy-port read the same");
}
void compare_selection(const Selection& s, const json& j) {
  check(s.now == text_member(j, "now", 0), "now read the same");
}
void compare_history(const History& h, const json& j) {
  check(h.history.size() == history_length(j), "history length read the same");
  for (const HistoryEntry& entry : h.history) {
    // Decoded entry times also feed the text helpers, so real decoded values exercise them.
    if (entry.time) check_text_helpers(*entry.time);
  }
}
void compare_proxies(const Proxies& p, const json& j) {
  const json* map = member(j, "proxies", 0);
  check(map != nullptr && map->is_object(), "proxies is a map");
  // The generic parser keeps the last of repeated names too.
  check(p.proxies.size() == map->size(), "the same proxy names");
  for (const auto& [name, history] : p.proxies) {
    // With the sizes equal, finding every decoded name shows both hold the same names.
    const auto it = map->find(name);
    check(it != map->end(), "the same proxy names");
    compare_history(history, *it);
  }
}
void compare_delay(const Delay& d, const json& j) {
  check(d.delay == unsigned_member(j, "delay", 0), "delay read the same");
}
void compare_connections(const Connections& c, const json& j) {
  const json* list = member(j, "connections", 0);
  // The counts match before the list is indexed below.
  check(list != nullptr && list->is_array() && list->size() == c.connections.size(),
        "connection count read the same");
  for (std::size_t i = 0; i < c.connections.size(); ++i) {
    check(c.connections[i].id == text_member((*list)[i], "id", 0), "connection id read the same");
    check_text_helpers(c.connections[i].id);
    for (const std::string& chain : c.connections[i].chains) check_text_helpers(chain);
  }
}
void compare_traffic(const Traffic& t, const json& j) {
  check(t.up == unsigned_member(j, "up", 0) && t.down == unsigned_member(j, "down", 1),
        "traffic read the same");
}
void compare_memory(const Memory& m, const json& j) {
  check(m.inuse == unsigned_member(j, "inuse", 0), "memory read the same");
}

void check_delay_reply(std::uint8_t selector, std::string_view body) {
  // A refusal with a status taken from the body's first bytes, or the body itself.
  if ((selector & 0x10) != 0 && body.size() >= 2) {
    // Little-endian from the first two bytes: "\xF7\x01" gives 247 + 256 = 503.
    const auto status = static_cast<std::uint16_t>(static_cast<unsigned char>(body[0]) |
                                                   (static_cast<unsigned char>(body[1]) << 8));
    const auto delay = decode_delay_reply(common::fail(refused(status)));
    // 503 and 504 must turn into a delay of 0; every other status must stay a refusal carrying
    // that status.
    if (status == 503 || status == 504) {
      check(delay.ok() && *delay == 0, "503 and 504 read as a delay of 0");
    } else {
      check(!delay.ok() && refused_status(delay.error()) == status, "other refusals stay");
    }
    return;
  }
  // A plain body must decode exactly as decode_answer<Delay> decodes it.
  const auto delay = decode_delay_reply(std::string(body));
  const auto direct = decode_answer<Delay>(body);
  check(delay.ok() == direct.ok(), "a delay body decodes like a Delay answer");
  if (delay.ok()) check(*delay == direct->delay, "the same delay");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte.
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Remainders 0 to 8 pick an answer type, 9 the delay reply, 10 and 11 the text helpers alone.
  // Selector 21 gives 9 with bit 0x10 set, the refusal path.
  switch (selector % 12) {
    case 0:
      check_decoding<Version>(body, compare_version);
      break;
    case 1:
      check_decoding<ReadyConfig>(body, compare_config);
      break;
    case 2:
      check_decoding<Selection>(body, compare_selection);
      break;
    case 3:
      check_decoding<Proxies>(body, compare_proxies);
      break;
    case 4:
      check_decoding<History>(body, compare_history);
      break;
    case 5:
      check_decoding<Delay>(body, compare_delay);
      break;
    case 6:
      check_decoding<Connections>(body, compare_connections);
      break;
    case 7:
      check_decoding<Traffic>(body, compare_traffic);
      break;
    case 8:
      check_decoding<Memory>(body, compare_memory);
      break;
    case 9:
      check_delay_reply(selector, body);
      break;
    default:
      check_text_helpers(body);
      break;
  }
  return 0;
}
