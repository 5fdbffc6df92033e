// The workbench page sealed into the library.
#pragma once

#include <string>

#include "corvane/common/result.h"

namespace corvane::core {

inline constexpr std::size_t kUiPageBytes = 82'406;

// Opens the sealed page: "ui vault decryption failed" on a bad tag, the UTF-8 error on bad text.
Result<std::string> load_ui_html();

}  // namespace corvane::core
