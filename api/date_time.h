// KestroDateTimeImpl: the calendar view of a message's time, read time or
// delivery time that message objects hand out. The calendar fields come
// from the engine's relative_time_text (store/reltime.h: the process's time
// zone) on the first request; each text form is made once per time and kept
// until setTime moves the object to another time or it is destroyed. Used
// by one thread at a time.
#pragma once

#include <cstdint>

#include "kestro/kestro.h"

class KestroDateTimeImpl : public KestroDateTime {
 public:
  // The time stored, every calendar field 0, no texts.
  explicit KestroDateTimeImpl(uint64_t ms);
  ~KestroDateTimeImpl() override;
  KestroDateTimeImpl(const KestroDateTimeImpl&) = delete;
  KestroDateTimeImpl& operator=(const KestroDateTimeImpl&) = delete;

  bool isValid() override { return time != 0 && month >= 1 && month <= 12 && year != 0; }
  bool setTime(uint64_t ms) override;
  const char* getMonthName() override;
  const char* getDateText(int32_t monthFirst) override;
  const char* getTimeText(int32_t withSeconds) override;

  uint64_t time;       // ms since 1970
  uint16_t year;       // full year; 0 until filled
  uint8_t weekday;     // as relative_time_text gives it
  uint8_t month;       // 1 to 12; 0 until filled
  uint8_t day;         // day of the month
  uint8_t hour;        // 0 to 23
  uint8_t minute;      // 0 to 59
  uint8_t second;      // 0 to 59
  char* date_text[2];  // getDateText's texts: [0] day first, [1] month first; heap, NULL until made
  char* time_text[2];  // getTimeText's texts: [0] without seconds, [1] with; heap, NULL until made

 private:
  // Fills the calendar from time while it is not filled: false when it
  // cannot be.
  bool filled();
  void drop_texts();
};
