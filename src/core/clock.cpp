#include "core/clock.h"

#include <cstdio>
#include <ctime>

namespace hs {

using namespace std::chrono;

LocalTime civil_date(int year, unsigned month, unsigned day) {
  return LocalTime(sys_days(std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}));
}

LocalTime local_now() {
  auto now = floor<microseconds>(system_clock::now());
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto micros = now - floor<seconds>(now);
  return civil_date(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday)) + hours{tm.tm_hour} +
         minutes{tm.tm_min} + seconds{tm.tm_sec} + micros;
}

namespace {

struct Fields {
  int year;
  unsigned month, day;
  long hour, minute, second, micros;
};

Fields fields(LocalTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
          long(hms.minutes().count()), long(hms.seconds().count()), long(hms.subseconds().count())};
}

}  // namespace

std::string state_time_text(LocalTime t) {
  Fields f = fields(t);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", f.year, f.month, f.day, f.hour, f.minute,
                        f.second);
  if (f.micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06ld", f.micros);
  return buf;
}

std::string log_time_text(LocalTime t) {
  Fields f = fields(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d %02ld:%02ld:%02ld", f.day, f.month, f.year, f.hour, f.minute,
                f.second);
  return buf;
}

std::optional<LocalTime> parse_state_time(std::string_view text) {
  std::string s(text);
  int year, month, day, hour, minute, second, used = 0;
  char sep;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &sep, &hour, &minute, &second,
                  &used) != 7 ||
      (sep != ' ' && sep != 'T') || used != 19)
    return std::nullopt;
  long micros = 0;
  std::string_view rest = text.substr(static_cast<std::size_t>(used));
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 7) return std::nullopt;
    std::string frac(rest.substr(1));
    for (char c : frac)
      if (c < '0' || c > '9') return std::nullopt;
    frac.resize(6, '0');
    micros = std::stol(frac);
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  return LocalTime(sys_days(ymd)) + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
}

}  // namespace hs
