/*
 * Checks the app list: which sound-server clients become entries, how an entry is named, how
 * entries are sorted, and how the list is encoded as one JSON line. Each test builds ClientFacts
 * or AppEntry values by hand, so no server is needed.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "corvane/audio_tap/app_list.h"

namespace corvane::audio_tap {
namespace {

using Prop = std::optional<std::string>;
// The arguments follow ClientFacts' field order: process id, application id, name, binary, client
// API and the pipewire.sec.pid property; the last three default to nothing.
ClientFacts client(Prop pid, Prop id, Prop name, Prop binary = {}, Prop api = {}, Prop socket_pid = {}) {
  return {std::move(pid), std::move(id), std::move(name), std::move(binary), std::move(api), std::move(socket_pid)};
}

TEST(AppList, OneEntryPerProcessWithNameFallbacks) {
  const std::vector<ClientFacts> clients = {
      client(std::nullopt, std::nullopt, "module client without a process"),
      client("100", "org.example.player", "Player"),
      client("100", std::nullopt, "Player's second connection"),
      client("200", "org.example.noname", std::nullopt),
      client("300", std::nullopt, std::nullopt),
      client("999", std::nullopt, "the helper itself"),
      client("abc", std::nullopt, "unreadable process id"),
  };
  // With 999 as the helper's pid, four clients fall away: the one without a pid, pid 100's second
  // connection, the helper itself and the unreadable "abc". Names fall back from name to
  // application id to "PID n".
  const auto entries = app_entries(clients, 999);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pid, 100);
  EXPECT_EQ(entries[0].bundle_id, "org.example.player");
  EXPECT_EQ(entries[0].name, "Player");
  EXPECT_EQ(entries[1].name, "org.example.noname");
  EXPECT_EQ(entries[2].name, "PID 300");
  EXPECT_EQ(entries[2].bundle_id, "");
}

// What PipeWire's PulseAudio service lists: its own connections and WirePlumber carry process ids
// like any player; players reach the server through the service, whose process the server names.
TEST(AppList, LeavesOutTheSoundServersOwnProcesses) {
  const std::vector<ClientFacts> clients = {
      client("41", {}, "WirePlumber", "wireplumber", {}, "41"),
      client("42", {}, "pipewire", "pipewire", {}, "42"),
      client("300", {}, "paplay", "paplay", "pipewire-pulse", "43"),
      client("43", {}, "the service under another name", "renamed", {}, "43"),
      client("400", {}, "pw-play", "pw-play", {}, "400"),  // a native PipeWire player
      client("500", {}, "pulseaudio", "pulseaudio"),
      client("600", {}, "mpv", "mpv"),  // a player on PulseAudio itself
  };
  std::vector<int32_t> pids;
  // Own pid 1 matches no client, so only the sound-server rules decide. Pid 43 is dropped even
  // under another binary name, while the native player 400 and the PulseAudio player 600 stay, in
  // input order.
  for (const auto& e : app_entries(clients, 1)) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{300, 400, 600}));
}

TEST(AppList, SortIsCaseInsensitiveAndStable) {
  std::vector<AppEntry> entries = {{1, "", "beta"}, {2, "", "Alpha"}, {3, "", "alpha2"},
                                   {4, "", "Same"}, {5, "", "same"},  {6, "", "SAME"}};
  // Names equal but for case keep their input order 4, 5, 6, and "Alpha" comes before "alpha2" as
  // its prefix.
  sort_by_name(entries);
  std::vector<int32_t> order;
  for (const auto& e : entries) order.push_back(e.pid);
  EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 1, 4, 5, 6}));
}

TEST(AppList, EncodesOneLineWithSortedKeysEscapedSlashAndRawUtf8) {
  // An empty list encodes as [], the same text print_running_apps falls back to.
  EXPECT_EQ(encode_app_list({}), "[]");
  const std::vector<AppEntry> entries = {{12, "org/x", "A/B \"q\""}, {7, "", "播放器"}};
  // The name A/B "q" becomes A\/B \"q\" in the JSON, and the C++ literal doubles each of those
  // backslashes again.
  EXPECT_EQ(encode_app_list(entries),
            "[{\"bundle_id\":\"org\\/x\",\"name\":\"A\\/B \\\"q\\\"\",\"pid\":12},"
            "{\"bundle_id\":\"\",\"name\":\"播放器\",\"pid\":7}]");
}

}  // namespace
}  // namespace corvane::audio_tap
