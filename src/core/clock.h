// Local-time texts: the run-state form "YYYY-MM-DD HH:MM:SS.ffffff" (the
// fraction left out when it is zero) and the log form "DD.MM.YYYY HH:MM:SS".
// Times are naive local wall-clock times, compared as they read, the way
// the run-state file records them. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hs {

// Wall-clock local time, counted as if the local calendar were UTC.
using LocalTime = std::chrono::sys_time<std::chrono::microseconds>;

LocalTime local_now();
std::string state_time_text(LocalTime t = local_now());
std::string log_time_text(LocalTime t = local_now());

// Reads the run-state form back (with or without the fraction, "T" or a
// space between date and time). Empty when the text does not parse.
std::optional<LocalTime> parse_state_time(std::string_view text);

// A date by its civil fields, midnight.
LocalTime civil_date(int year, unsigned month, unsigned day);

}  // namespace hs
