// The running applications as "--list-apps" prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::audio_tap {

// One running application.
struct AppEntry {
  int32_t pid = 0;
  std::string bundle_id;  // the application's id, or "" when it has none
  std::string name;       // its name, else its id, else "PID <pid>"
};

// What the sound server tells about one client, in the server's order.
struct ClientFacts {
  std::optional<std::string> process_id;      // application.process.id
  std::optional<std::string> application_id;  // application.id
  std::optional<std::string> application_name;
};

// One entry per process that carries a process id, first client of each process kept,
// `self_pid` left out; in the server's order.
std::vector<AppEntry> app_entries(const std::vector<ClientFacts>& clients, int32_t self_pid);

// Stable sort by name in the locale's case-insensitive collation (the environment's locale).
void sort_by_name(std::vector<AppEntry>& entries);

// One line without its line feed: [{"bundle_id":..,"name":..,"pid":..},...], no spaces,
// "/" as "\/", non-ASCII as UTF-8.
std::string encode_app_list(const std::vector<AppEntry>& entries);

}  // namespace corvane::audio_tap
