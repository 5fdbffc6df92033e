#include "corvane/common/reason.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(FailureWords, SaysSystemAndCoreFailuresInChinese) {
  const struct {
    const char* detail;
    const char* words;
  } cases[] = {
      // The system's faults, by text, by number and by other libraries' names.
      {"No space left on device (os error 28)", "磁盘空间不足"},
      {"write /data/x.wav: os error 28)", "磁盘空间不足"},
      {"Permission denied (os error 13)", "没有权限"},
      {"Operation not permitted", "没有权限"},
      {"Read-only file system (os error 30)", "磁盘只读，不能写入"},
      {"Not a directory (os error 20)", "路径中有一项不是文件夹"},
      {"No such file or directory (os error 2)", "找不到文件或文件夹"},
      {"killed by signal 9", "程序被结束（信号 9）"},
      {"terminated by SIGKILL", "程序被结束（信号 9）"},
      {"Connection refused", "连接被拒绝"},
      {"std::bad_alloc", "内存不足"},
      // The core's failures by what failed, with the system's cause when it names one.
      {"failed to save dialogue archive: Not a directory (os error 20)", "会议记录无法保存：路径中有一项不是文件夹"},
      {"failed to save dialogue archive: something odd", "会议记录无法保存"},
      {"dialogue not found", "找不到这条会议记录"},
      {"hotwords cannot be saved: Permission denied (os error 13)", "热词无法保存：没有权限"},
      {"LLM weight file missing: /m/llm_lite.bin", "大模型未安装"},
      {"unknown rpc method: x.y", "应用内部错误：没有这个请求"},
      {"hotword too long: 20000 characters, at most 64", "热词太长：最多 64 个字"},
      // The note export's codes, the inbox out of the vault first: it is what the settings refuse.
      {"unsafe_inbox_subpath", "收件文件夹必须在 Obsidian 库之内：不能是绝对路径，不能含“..”或符号链接"},
      {"invalid_or_symlink_vault", "Obsidian 库不存在、不是文件夹或是符号链接"},
      {"mkdir_failed: Permission denied (os error 13)", "收件文件夹无法创建：没有权限"},
      {"append_failed: No space left on device (os error 28)", "笔记无法写入：磁盘空间不足"},
      {"unsafe_daily_path", "笔记文件是符号链接，为安全起见不写入"},
      // Words already written for the user stay; anything else points to the log.
      {"录音太短，没有可转写的语音", "录音太短，没有可转写的语音"},
      {"会议录音已保留：/home/u/a.wav", "会议录音已保留：/home/u/a.wav"},
      {"   ", "原因不明"},
      // A Chinese sentence with the system's English cause after its colon, line by line; paths stay.
      {"麦克风已停止（0:05）：Connection refused", "麦克风已停止（0:05）：连接被拒绝"},
      {"原生音频解码失败：cannot construct 16kHz AVAudioFormat", "原生音频解码失败：无法转换音频格式"},
      {"会议记录无法保存：没有权限\n会议录音已保留，可稍后导入转写：\n/home/u/m.wav\n"
       "会议录音只保存了前 0:01：No space left on device (os error 28)",
       "会议记录无法保存：没有权限\n会议录音已保留，可稍后导入转写：\n/home/u/m.wav\n会议录音只保存了前 "
       "0:01：磁盘空间不足"},
      {"something nobody planned for", "意外错误（详情见日志）"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_words(c.detail), c.words) << c.detail;
}

}  // namespace
}  // namespace corvane
