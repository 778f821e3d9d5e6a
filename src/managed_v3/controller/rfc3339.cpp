/*
 * Parses a fixed-width RFC 3339 timestamp into Unix seconds. Fixed separators and digit fields are
 * read first, then an optional fraction that is skipped, then a "Z" or "+HH:MM"/"-HH:MM" zone.
 * Field ranges are checked only after the zone. The date then becomes a day count through
 * days_from_civil, and the zone offset is subtracted.
 */
#include "managed_v3/controller/rfc3339.h"

namespace managed_v3::controller {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal value of text[pos, pos + count), or -1 when a byte is not a digit.
std::int64_t digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Every caller here passes a count of 2 or 4, so the value cannot overflow.
  std::int64_t value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return is_leap(year) ? 29 : 28;
    default:
      return 31;
  }
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March, so February ends the year. era counts 400-year cycles of 146097 days,
  // and 719468 moves day zero to 1970-01-01. For 2000-03-01: era 5, yoe 0, doy 0, giving 730485 −
  // 719468 = 11017.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339_secs(std::string_view text) {
  // 20 bytes is the shortest form, "YYYY-MM-DDTHH:MM:SSZ", and it also makes text[19] below
  // readable.
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const std::int64_t year = digits(text, 0, 4);
  const std::int64_t month = digits(text, 5, 2);
  const std::int64_t day = digits(text, 8, 2);
  const std::int64_t hour = digits(text, 11, 2);
  const std::int64_t minute = digits(text, 14, 2);
  const std::int64_t second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;

  std::size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const std::int64_t zone_hours = digits(zone, 1, 2);
    const std::int64_t zone_minutes = digits(zone, 4, 2);
    if (zone_hours < 0 || zone_minutes < 0 || zone_hours >= 24 || zone_minutes >= 60)
      return std::nullopt;
    // The offset is subtracted from local time, so "02:00:00+02:00" gives the same instant as
    // "00:00:00Z".
    offset = zone_hours * 3600 + zone_minutes * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // A second of 60 is rejected, so a leap second gives none.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Dates before 1970, down to year 0000, give a negative count and are rejected here.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

}  // namespace managed_v3::controller
