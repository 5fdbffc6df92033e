// Per-thread random numbers for ids and temporary names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

uint64_t thread_random_u64();
uint32_t thread_random_u32();
// `value` as exactly `digits` lower-case hexadecimal digits (leading zeros kept, high digits cut).
std::string hex_lower(uint64_t value, int digits);
// "sess-"/"dlg-" record ids: prefix, Unix seconds, "-", six hex digits of a per-thread random value.
std::string make_record_id(std::string_view prefix);

}  // namespace corvane
