/*
 * Table-driven checks of how meeting outcomes become user-facing Chinese text. The first test
 * feeds SystemAudioNotice values to system_audio_notice_text and compares the whole line: elapsed
 * time, the cause in the user's words, and whether a reconnect follows or recording of system
 * sound has stopped. The second copies each NativeResult and passes it to say_why_empty. It then
 * reads any "notice" that call left in the JSON, and checks outcome_headline for a live meeting or
 * an import.
 */
#include <gtest/gtest.h>

#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/app/meeting/meeting_recorder.h"

namespace corvane::app {
namespace {

// Every end is said in the user's words, never the helper's own line or a signal's English name,
// followed by what happens next.
TEST(SystemAudioNoticeText, EveryEndInTheUsersWordsWithWhatFollows) {
  using Kind = SystemAudioNotice::Kind;
  using Cause = SystemAudioNotice::Cause;
  // One row per notice: a name to label failures, the notice to format, and the exact text
  // expected.
  struct Case {
    const char* name;
    // The fifth member, the helper's own line, never shows up in any expected text; only the
    // status or signal number does.
    SystemAudioNotice notice;
    const char* text;
  } cases[] = {
      {"server lost, started again",
       {Kind::Ended, 65.9, Cause::Exited, 9, "server gone", true},
       "系统声音已停止（1:05）：与声音服务器的连接已断开，正在重新连接…"},
      {"output removed, none left",
       {Kind::Ended, 187.4, Cause::Exited, 8, "no output", true},
       "系统声音已停止（3:07）：录制的输出设备已移除，且没有其他可用的输出，正在重新连接…"},
      {"no server at a restart",
       {Kind::Ended, 3, Cause::Exited, 7, "no server", true},
       "系统声音已停止（0:03）：找不到声音服务器，正在重新连接…"},
      {"another status: not its English line",
       {Kind::Ended, 0.2, Cause::Exited, 3, "tap refused", true},
       "系统声音已停止（0:00）：系统声音程序意外退出（状态 3），正在重新连接…"},
      {"a signal",
       {Kind::Ended, 10, Cause::Signaled, 9, "killed by signal 9", true},
       "系统声音已停止（0:10）：系统声音程序意外退出（信号 9），正在重新连接…"},
      {"hung",
       {Kind::Ended, 21, Cause::Hung, 4, "no sound and no line for 4 s", true},
       "系统声音已停止（0:21）：系统声音程序 4 秒没有响应，正在重新连接…"},
      {"the restarts spent",
       {Kind::Ended, 75, Cause::Signaled, 11, "killed by signal 11", false, true},
       "系统声音已停止（1:15）：系统声音程序意外退出（信号 11）；多次重新连接未成功，已停止录制系统声音"},
      {"no new helper",
       {Kind::Ended, 76, Cause::NotStarted, 0, "No such file or directory", false, true},
       "系统声音已停止（1:16）：无法启动系统声音程序；已停止录制系统声音"},
      {"back", {Kind::Resumed, 601}, "系统声音已恢复（10:01）"},
      {"back within the hour", {Kind::Resumed, 3599.9}, "系统声音已恢复（59:59）"},
      {"back after an hour: hours shown", {Kind::Resumed, 3600}, "系统声音已恢复（1:00:00）"},
      {"an end after two hours",
       {Kind::Ended, 7325, Cause::Exited, 9, "server gone", true},
       "系统声音已停止（2:02:05）：与声音服务器的连接已断开，正在重新连接…"},
  };
  // Worked times: 65.9 s shows as 1:05 and 3599.9 s as 59:59, so seconds are cut off, not rounded;
  // from 3600 s hours appear, so 7325 s shows as 2:02:05.
  for (const auto& c : cases) EXPECT_EQ(system_audio_notice_text(c.notice), c.text) << c.name;
}

// A saved meeting without a segment says why before its sound's notices; the HUD's line names
// the outcome and the first line of its story. A cancelled import says nothing.
TEST(MeetingOutcome, AnEmptyMeetingSaysWhyAndTheHudSaysTheOutcome) {
  // No "speech_heard" key at all: with demonstration models this still gives the plain no-speech
  // notice.
  const nlohmann::json empty = {{"archive_id", "d1"}, {"turns", nlohmann::json::array()}};
  nlohmann::json unrecognised = empty, silent = empty;
  // Only speech_heard true with demonstration models swaps in kDemonstrationModelsNotice; false or
  // missing keeps the no-speech reason.
  unrecognised["speech_heard"] = true;
  silent["speech_heard"] = false;
  // A meeting with a turn gets no notice and a bare headline, even with demonstration models.
  const nlohmann::json spoken = {{"archive_id", "d2"}, {"turns", {{{"text", "你好"}}}}};
  nlohmann::json empty_with_notice = empty;
  // An existing notice is kept, but the empty-meeting reason is put before it, joined by a
  // newline.
  empty_with_notice["notice"] = "系统声音已停止（0:42）";
  const struct Case {
    const char* name;
    NativeResult outcome;
    bool demonstration, imported;
    // std::nullopt means no "notice" key, or no headline at all, as for a cancelled import given
    // as an empty JSON object.
    std::optional<std::string> notice, headline;
  } cases[] = {
      {"no speech", empty, false, false, "没有识别到语音", "会议记录已保存：没有识别到语音"},
      {"no speech, imported", empty, false, true, "没有识别到语音", "导入的音频已转写：没有识别到语音"},
      {"no speech, speech heard", unrecognised, false, false, "没有识别到语音", "会议记录已保存：没有识别到语音"},
      {"demonstration models, speech heard", unrecognised, true, false, kDemonstrationModelsNotice,
       std::string("会议记录已保存：") + kDemonstrationModelsNotice},
      {"demonstration models, imported speech", unrecognised, true, true, kDemonstrationModelsNotice,
       std::string("导入的音频已转写：") + kDemonstrationModelsNotice},
      {"demonstration models, silence", silent, true, false, "没有识别到语音", "会议记录已保存：没有识别到语音"},
      {"demonstration models, silence imported", silent, true, true, "没有识别到语音",
       "导入的音频已转写：没有识别到语音"},
      {"demonstration models, an answer silent on it", empty, true, false, "没有识别到语音",
       "会议记录已保存：没有识别到语音"},
      {"the reason goes first", empty_with_notice, false, false, "没有识别到语音\n系统声音已停止（0:42）",
       "会议记录已保存：没有识别到语音"},
      {"speech: nothing added", spoken, true, false, std::nullopt, "会议记录已保存"},
      {"an import cancelled", nlohmann::json::object(), false, true, std::nullopt, std::nullopt},
      {"a failure: its first line", NativeFailure{"转写失败\n会议录音已保留，可稍后导入转写：\n/x.wav"}, false, false,
       std::nullopt, "会议未保存：转写失败"},
      {"an import that failed", NativeFailure{"文件中未检测到音轨"}, false, true, std::nullopt,
       "音频未能转写：文件中未检测到音轨"},
  };
  for (const Case& c : cases) {
    // say_why_empty changes its argument, and the table is const, so each row works on a copy.
    NativeResult outcome = c.outcome;
    say_why_empty(outcome, c.demonstration);
    // A NativeFailure holds no JSON, so its notice stays empty.
    const auto* saved = std::get_if<nlohmann::json>(&outcome);
    std::optional<std::string> notice;
    if (saved && saved->contains("notice")) notice = (*saved)["notice"].get<std::string>();
    EXPECT_EQ(notice, c.notice) << c.name;
    // The prefix depends on imported; a failure's headline keeps only its message's first line,
    // e.g. "会议未保存：转写失败".
    EXPECT_EQ(outcome_headline(outcome, c.imported), c.headline) << c.name;
  }
}

}  // namespace
}  // namespace corvane::app
