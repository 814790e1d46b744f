// Days of the calendar for tests of dated log folders.
#ifndef ORVANE_TESTS_SUPPORT_CALENDAR_H_
#define ORVANE_TESTS_SUPPORT_CALENDAR_H_

#include <ctime>

namespace orvane::testing {

// Noon of the given day in local time: a day's folder is named after the
// local date, and noon stays on that date across a daylight-saving change.
inline std::time_t LocalNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_CALENDAR_H_
