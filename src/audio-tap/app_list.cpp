#include "corvane/audio_tap/app_list.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "corvane/audio_tap/command_line.h"
#include "corvane/common/json.h"

namespace corvane::audio_tap {

namespace {

// Nobody plays sound through these: they are the server, its PulseAudio service and session managers.
bool is_server_binary(const std::optional<std::string>& binary) {
  static constexpr std::string_view kServer[] = {"pipewire", "pipewire-pulse", "wireplumber", "pipewire-media-session",
                                                 "pulseaudio"};
  return binary && std::find(std::begin(kServer), std::end(kServer), *binary) != std::end(kServer);
}

}  // namespace

std::vector<AppEntry> app_entries(const std::vector<ClientFacts>& clients, int32_t self_pid) {
  std::set<int32_t> server;
  for (const auto& c : clients) {
    std::optional<int32_t> pid;
    if (c.client_api == "pipewire-pulse" && c.socket_pid)
      pid = parse_decimal_i32(*c.socket_pid);
    else if (is_server_binary(c.process_binary) && c.process_id)
      pid = parse_decimal_i32(*c.process_id);
    if (pid) server.insert(*pid);
  }
  std::vector<AppEntry> out;
  std::set<int32_t> seen;
  for (const auto& c : clients) {
    if (!c.process_id) continue;
    const auto pid = parse_decimal_i32(*c.process_id);
    if (!pid || *pid <= 0 || *pid == self_pid || server.contains(*pid) || !seen.insert(*pid).second) continue;
    AppEntry e;
    e.pid = *pid;
    e.bundle_id = c.application_id.value_or("");
    if (c.application_name)
      e.name = *c.application_name;
    else if (c.application_id)
      e.name = *c.application_id;
    else
      e.name = "PID " + std::to_string(*pid);
    out.push_back(std::move(e));
  }
  return out;
}

void sort_by_name(std::vector<AppEntry>& entries) {
  UErrorCode status = U_ZERO_ERROR;
  // The C and POSIX locales map to en_US_POSIX, whose collation orders ASCII by code point
  // with case as a primary difference; the root collation stands in for them.
  const std::string locale = uloc_getDefault();
  const char* name = locale.starts_with("en_US_POSIX") ? "" : locale.c_str();
  // Secondary strength: accents count, case does not.
  std::unique_ptr<UCollator, decltype(&ucol_close)> coll(ucol_open(name, &status), &ucol_close);
  if (U_SUCCESS(status) && coll) {
    ucol_setStrength(coll.get(), UCOL_SECONDARY);
    std::stable_sort(entries.begin(), entries.end(), [&](const AppEntry& a, const AppEntry& b) {
      UErrorCode s = U_ZERO_ERROR;
      return ucol_strcollUTF8(coll.get(), a.name.data(), static_cast<int32_t>(a.name.size()), b.name.data(),
                              static_cast<int32_t>(b.name.size()), &s) == UCOL_LESS;
    });
    return;
  }
  // Without a collator, ASCII case folding keeps the order at least case-insensitive.
  auto lower = [](std::string s) {
    for (auto& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const AppEntry& a, const AppEntry& b) { return lower(a.name) < lower(b.name); });
}

std::string encode_app_list(const std::vector<AppEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"bundle_id\":";
    json::append_string(out, entries[i].bundle_id);
    out += ",\"name\":";
    json::append_string(out, entries[i].name);
    out += ",\"pid\":" + std::to_string(entries[i].pid) + "}";
  }
  out += ']';
  // A "/" byte can only come from string content here, so escaping afterwards is exact.
  std::string escaped;
  escaped.reserve(out.size());
  for (char ch : out) {
    if (ch == '/') escaped += '\\';
    escaped += ch;
  }
  return escaped;
}

}  // namespace corvane::audio_tap
