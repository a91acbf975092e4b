#pragma once

#include <cstdint>

namespace platform {

// Whole days between 1970-01-01 and a date of the proleptic Gregorian
// calendar, without time zones: the arithmetic under every calendar and
// date text of the app.
struct CivilDays {
  // Days from 1970-01-01 to `year`-`month`-`day` (month 1..12, day 1..31).
  static int64_t fromCivil(int64_t year, unsigned month, unsigned day);
  // The date `days` days after 1970-01-01 (before it when negative).
  static void toCivil(int64_t days, int64_t& year, unsigned& month, unsigned& day);
};

}  // namespace platform
