// Where the installed application finds its parts, relative to its own executable:
// P/bin/CorvaneApp, P/bin/corvane-audio-tap, and the private folder P/lib/corvane.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::app {

// This process's executable (/proc/self/exe), or nothing when it cannot be read.
std::optional<std::filesystem::path> self_executable();
// <exe dir>/../lib/corvane when that folder exists.
std::optional<std::filesystem::path> private_frameworks_dir(const std::filesystem::path& executable);
// <exe dir>/../share/corvane (the menu-bar images) when that folder exists.
std::optional<std::filesystem::path> resource_dir(const std::filesystem::path& executable);
// <exe dir>/corvane-audio-tap when it is an executable file.
std::optional<std::filesystem::path> tap_helper_path(const std::filesystem::path& executable);

}  // namespace corvane::app
