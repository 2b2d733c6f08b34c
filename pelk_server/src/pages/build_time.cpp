/*
 * Turns a recorded date or time text into UTC milliseconds since the epoch, and such milliseconds
 * into the two strings a page shows. The parser walks the text once with a shared position `at`,
 * which the two small readers advance only when they succeed, so a failed optional part leaves it
 * in place for the next test. The text must be used up completely, or there is no result. The text
 * overload of shown_time chains the parser and the formatter.
 */
#include "pages/build_time.h"

#include <fmt/format.h>

#include <chrono>

namespace pelk {
namespace {

// Reads exactly `digits` decimal digits at `at`, advancing it.
std::optional<int> read_build_time_digits(std::string_view text, std::size_t& at, std::size_t digits) {
  // The length is checked before any byte is read, so the loop needs no bounds test. Signs and
  // spaces are refused, and at most four digits are asked for, so the int cannot overflow.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += digits;
  return value;
}

bool read_build_time_char(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_build_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  auto year = read_build_time_digits(text, at, 4);
  if (!year || !read_build_time_char(text, at, '-')) return std::nullopt;
  auto month = read_build_time_digits(text, at, 2);
  if (!month || !read_build_time_char(text, at, '-')) return std::nullopt;
  auto day = read_build_time_digits(text, at, 2);
  if (!day) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // The digit readers let month 13 or February 30 through; this stops them before the conversion
  // to days.
  if (!date.ok()) return std::nullopt;
  std::int64_t millis = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
  if (at == text.size()) return millis;

  if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
  ++at;
  auto hour = read_build_time_digits(text, at, 2);
  if (!hour || *hour > 23 || !read_build_time_char(text, at, ':')) return std::nullopt;
  auto minute = read_build_time_digits(text, at, 2);
  if (!minute || *minute > 59) return std::nullopt;
  int second = 0;
  int fraction_millis = 0;
  if (read_build_time_char(text, at, ':')) {
    auto read = read_build_time_digits(text, at, 2);
    if (!read || *read > 60) return std::nullopt;  // 60: a leap second
    second = *read;
    if (read_build_time_char(text, at, '.')) {
      std::size_t digits = 0;
      for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        // Digits after the third are read but dropped, not rounded: ".1239" gives 123. The loop
        // below pads short fractions, so ".5" gives 500.
        if (digits < 3) fraction_millis = fraction_millis * 10 + (text[at] - '0');
      }
      if (digits == 0) return std::nullopt;
      for (; digits < 3; ++digits) fraction_millis *= 10;
    }
  }
  // A leap second simply carries over: 23:59:60 comes out as 00:00:00 of the next day.
  millis += ((*hour * 60LL + *minute) * 60 + second) * 1000 + fraction_millis;
  if (at == text.size()) return millis;
  if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size() ? std::optional(millis) : std::nullopt;
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  const bool east = text[at] == '+';
  ++at;
  auto zone_hour = read_build_time_digits(text, at, 2);
  if (!zone_hour || *zone_hour > 23 || !read_build_time_char(text, at, ':')) return std::nullopt;
  auto zone_minute = read_build_time_digits(text, at, 2);
  if (!zone_minute || *zone_minute > 59 || at != text.size()) return std::nullopt;
  const std::int64_t offset = (*zone_hour * 60LL + *zone_minute) * 60 * 1000;
  // Local time east of Greenwich is ahead of UTC, so its offset is taken off: 12:00+02:00 becomes
  // 10:00 UTC.
  return east ? millis - offset : millis + offset;
}

ShownTime shown_time(std::int64_t millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(millis)};
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: -1 ms
  // falls on 1969-12-31 at 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(at - day)};
  const int year_value = static_cast<int>(date.year());
  const unsigned month_value = static_cast<unsigned>(date.month());
  const unsigned day_value = static_cast<unsigned>(date.day());
  ShownTime shown;
  shown.datetime = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_value, month_value, day_value,
                               clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  shown.exact = fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year_value, month_value, day_value,
                            clock.hours().count(), clock.minutes().count());
  return shown;
}

std::optional<ShownTime> shown_time(std::string_view text) {
  auto millis = parse_build_time(text);
  if (!millis) return std::nullopt;
  return shown_time(*millis);
}

}  // namespace pelk
