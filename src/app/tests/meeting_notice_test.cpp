#include <gtest/gtest.h>

#include "corvane/app/meeting_recorder.h"

namespace corvane::app {
namespace {

// The helper's exit statuses the user reads in words; any other end is said by its own line.
TEST(SystemAudioNoticeText, ExitStatusesInWordsOthersByTheirLine) {
  using Kind = SystemAudioNotice::Kind;
  struct Case {
    const char* name;
    SystemAudioNotice notice;
    const char* text;
  } cases[] = {
      {"server lost, started again",
       {Kind::Ended, 65.9, "server gone", 9, true},
       "系统声音已停止（1:05）：与声音服务器的连接已断开，正在重新连接…"},
      {"output removed, none left",
       {Kind::Ended, 187.4, "no output", 8, false},
       "系统声音已停止（3:07）：录制的输出设备已移除，且没有其他可用的输出"},
      {"no server at a restart", {Kind::Ended, 3, "no server", 7, false}, "系统声音已停止（0:03）：找不到声音服务器"},
      {"another status: its line", {Kind::Ended, 0.2, "tap refused", 3, false}, "系统声音已停止（0:00）：tap refused"},
      {"a signal", {Kind::Ended, 10, "killed by signal 9", -1, false}, "系统声音已停止（0:10）：killed by signal 9"},
      {"back", {Kind::Resumed, 601, "", 0, false}, "系统声音已恢复（10:01）"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_audio_notice_text(c.notice), c.text) << c.name;
}

}  // namespace
}  // namespace corvane::app
