#pragma once

// GCC 12's overflow and overlap analysis, run over std::string's concatenation once it is inlined
// (at -O2 and above), reports copies of impossible sizes (2^63 bytes and more) and overlaps in
// strings it cannot follow: a known false alarm of that release that clang and later GCC do not
// raise. It is silenced around the one function that meets it and nowhere else: around a statement
// inside the function, GCC 12 still reported it.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define CORVANE_GCC12_STRING_ALARM_OFF                                                     \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"") \
      _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define CORVANE_GCC12_STRING_ALARM_ON _Pragma("GCC diagnostic pop")
#else
#define CORVANE_GCC12_STRING_ALARM_OFF
#define CORVANE_GCC12_STRING_ALARM_ON
#endif
