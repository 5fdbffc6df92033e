// Shared pieces of the stored record files: float and time fields, the file form, folder listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/result.h"
#include "corvane/common/time.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage::detail {

// A 32-bit float for a record file: the shortest text that reads back as the same float;
// NaN and the infinities as null.
json::Ordered file_f32(float f);
// A float field; null (what a NaN was written as) reads back as NaN so the record stays readable.
Status read_f32_or_null(const json::Value& obj, std::string_view key, float& out);
Status read_required_f32_or_null(const json::Value& obj, std::string_view key, float& out);
// An RFC 3339 text with any offset, kept in UTC.
Status read_required_time(const json::Value& obj, std::string_view key, UtcTime& out);

// Pretty JSON with one final newline.
std::string file_text(const json::Ordered& record);

// Entry names of a folder in the order the file system delivers them; empty when it cannot be listed.
std::vector<std::string> list_folder(const fs::path& dir);

}  // namespace corvane::storage::detail
