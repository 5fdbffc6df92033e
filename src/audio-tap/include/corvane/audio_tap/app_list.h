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
  std::optional<std::string> process_binary;  // application.process.binary
  std::optional<std::string> client_api;      // client.api: "pipewire-pulse" for a client served by PipeWire
  std::optional<std::string> socket_pid;      // pipewire.sec.pid: the process at the server's end of its socket
};

// One entry per process that carries a process id, first client of each process kept,
// `self_pid` and the sound server's own processes left out; in the server's order. The server's
// processes: the one every PulseAudio-protocol client of PipeWire reaches it through (the
// `socket_pid` of a client whose `client_api` is "pipewire-pulse"), and clients whose binary is a
// sound-server component (the daemons, the session managers).
std::vector<AppEntry> app_entries(const std::vector<ClientFacts>& clients, int32_t self_pid);

// Stable sort by name in the locale's case-insensitive collation (the environment's locale).
void sort_by_name(std::vector<AppEntry>& entries);

// One line without its line feed: [{"bundle_id":..,"name":..,"pid":..},...], no spaces,
// "/" as "\/", non-ASCII as UTF-8.
std::string encode_app_list(const std::vector<AppEntry>& entries);

}  // namespace corvane::audio_tap
