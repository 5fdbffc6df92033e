#include "corvane/common/reason.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "corvane/common/utf8.h"

namespace corvane {
namespace {

struct Words {
  std::string_view english;
  std::string_view words;
};

// What failed, as the core and its components begin their messages. A message that goes on
// after a colon carries its cause, said after the words when it is one the user can act on.
constexpr Words kLeads[] = {
    {"failed to save dialogue archive", "会议记录无法保存"},
    {"dialogue not found", "找不到这条会议记录"},
    {"unknown model pack id", "没有这个模型包"},
    {"diarization failed", "说话人分离失败"},
    {"ASR library missing", "识别引擎未安装"},
    {"VAD runtime missing", "识别引擎未安装"},
    {"failed to load ASR ensemble: missing weight file", "识别模型未安装"},
    {"failed to load ASR ensemble", "识别模型无法加载"},
    {"LLM weight file missing", "大模型未安装"},
    {"LLM worker binary missing", "大模型程序未安装"},
    {"failed to spawn isolated LLM worker", "大模型程序无法启动"},
    {"ASR failed: ASR ensemble is not loaded", "识别模型未加载"},
    {"ASR ensemble is not loaded", "识别模型未加载"},
    {"ASR failed", "语音识别失败"},
    {"engine not initialized", "引擎未启动"},
    {"LLM worker returned error", "大模型出错"},
    {"hotwords cannot be saved", "热词无法保存"},
    {"hotword too long", "热词太长：最多 64 个字"},
    // The note export's codes.
    {"unsafe_inbox_subpath", "收件文件夹必须在 Obsidian 库之内：不能是绝对路径，不能含“..”或符号链接"},
    {"invalid_or_symlink_vault", "Obsidian 库不存在、不是文件夹或是符号链接"},
    {"vault_not_configured", "请先在设置中配置 Obsidian 笔记库路径"},
    {"unsafe_note_path", "笔记文件是符号链接，为安全起见不写入"},
    {"unsafe_daily_path", "笔记文件是符号链接，为安全起见不写入"},
    {"mkdir_failed", "收件文件夹无法创建"},
    {"write_failed", "笔记无法写入"},
    {"open_failed", "笔记无法写入"},
    {"append_failed", "笔记无法写入"},
    {"empty_text", "没有可导出的文字"},
    {"private_entry_forbidden", "私密记录不导出"},
    {"incomplete_source_forbidden", "记录不完整，不导出"},
    {"download thread could not be started", "下载无法开始"},
    {"the meeting recording could not be kept", "会议录音未能保留"},
    {"invalid rpc json", "应用内部错误：请求无法读取"},
    {"unknown rpc method", "应用内部错误：没有这个请求"},
    {"invalid type", "设置值无效"},
    {"invalid value", "设置值无效"},
    {"missing field", "数据不完整"},
};

// The common system faults, by the C library's text, its number in Rust's "(os error N)" form,
// or the name other libraries use. Searched in this order, ignoring case.
constexpr Words kSystem[] = {
    {"no space left on device", "磁盘空间不足"},
    {"os error 28)", "磁盘空间不足"},
    {"disk quota exceeded", "磁盘空间不足"},
    {"os error 122)", "磁盘空间不足"},
    {"insufficient disk space", "磁盘空间不足"},
    {"read-only file system", "磁盘只读，不能写入"},
    {"os error 30)", "磁盘只读，不能写入"},
    {"permission denied", "没有权限"},
    {"os error 13)", "没有权限"},
    {"operation not permitted", "没有权限"},
    {"os error 1)", "没有权限"},
    {"not a directory", "路径中有一项不是文件夹"},
    {"os error 20)", "路径中有一项不是文件夹"},
    {"is a directory", "这是文件夹，不是文件"},
    {"os error 21)", "这是文件夹，不是文件"},
    {"no such file or directory", "找不到文件或文件夹"},
    {"os error 2)", "找不到文件或文件夹"},
    {"not found", "找不到"},
    {"file exists", "文件已存在"},
    {"os error 17)", "文件已存在"},
    {"input/output error", "磁盘读写出错"},
    {"os error 5)", "磁盘读写出错"},
    {"too many open files", "打开的文件过多"},
    {"os error 24)", "打开的文件过多"},
    {"cannot allocate memory", "内存不足"},
    {"os error 12)", "内存不足"},
    {"out of memory", "内存不足"},
    {"bad_alloc", "内存不足"},
    {"could not resolve host", "无法解析服务器地址"},
    {"couldn't resolve host", "无法解析服务器地址"},
    {"connection refused", "连接被拒绝"},
    {"os error 111)", "连接被拒绝"},
    {"timed out", "等待超时"},
    {"timeout", "等待超时"},
    {"broken pipe", "连接已断开"},
    {"os error 32)", "连接已断开"},
    {"connection reset", "连接已断开"},
    {"network is unreachable", "网络不可用"},
    {"no route to host", "网络不可用"},
    {"resource temporarily unavailable", "系统资源暂时不足"},
    {"refusing to overwrite symlink", "文件是符号链接，为安全起见不覆盖"},
    {"holds no audio", "音轨中没有声音"},
    {"cannot convert the audio", "无法转换音频格式"},
    {"avaudioformat", "无法转换音频格式"},
};

constexpr std::string_view kUnexpected = "意外错误（详情见日志）";

std::size_t find_ignoring_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < part.size() && utf8::ascii_lower(text[i + k]) == part[k]) ++k;
    if (k == part.size()) return i;
  }
  return std::string_view::npos;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lead) {
  if (lead.size() > text.size()) return false;
  for (std::size_t i = 0; i < lead.size(); ++i)
    if (utf8::ascii_lower(text[i]) != utf8::ascii_lower(lead[i])) return false;
  return true;
}

bool has_ascii_letter(std::string_view t) {
  for (char c : t)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

// "killed by signal 9", "signal 15", "SIGKILL": the process was ended from outside.
std::optional<std::string> signal_words(std::string_view text) {
  std::size_t at = find_ignoring_case(text, "signal ");
  if (at != std::string_view::npos) {
    std::string number;
    for (std::size_t i = at + 7; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
      number += text[i];
    if (!number.empty()) return "程序被结束（信号 " + number + "）";
  }
  if (find_ignoring_case(text, "sigkill") != std::string_view::npos) return "程序被结束（信号 9）";
  return std::nullopt;
}

std::optional<std::string> system_words(std::string_view text) {
  // The signal goes first: "killed by signal 9" is no "not found".
  if (auto s = signal_words(text)) return s;
  for (const Words& w : kSystem)
    if (find_ignoring_case(text, w.english) != std::string_view::npos) return std::string(w.words);
  return std::nullopt;
}

}  // namespace

bool has_chinese(std::string_view text) {
  // CJK ideographs and punctuation: three-byte UTF-8 sequences led by 0xE3 to 0xE9, or the
  // full-width forms led by 0xEF 0xBC / 0xBD.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0xE3 && b <= 0xE9) return true;
    if (b == 0xEF && (static_cast<uint8_t>(text[i + 1]) == 0xBC || static_cast<uint8_t>(text[i + 1]) == 0xBD))
      return true;
  }
  return false;
}

namespace {

std::string english_words(std::string_view text) {
  for (const Words& lead : kLeads) {
    if (!starts_with_ignoring_case(text, lead.english)) continue;
    std::string words(lead.words);
    // The cause after the lead, when the system named one.
    if (auto cause = system_words(text.substr(lead.english.size()))) words += "：" + *cause;
    return words;
  }
  if (auto s = system_words(text)) return *s;
  return std::string(kUnexpected);
}

// One line: a path stays a path; a Chinese sentence keeps its words and has an English cause
// after its last colon said in words; an English line is said in words as a whole.
std::string line_words(std::string_view line) {
  std::string_view text = utf8::trim(line);
  if (text.empty() || text.front() == '/' || !has_ascii_letter(text)) return std::string(text);
  if (!has_chinese(text)) return english_words(text);
  constexpr std::string_view kColon = "：";
  const std::size_t at = text.rfind(kColon);
  if (at == std::string_view::npos) return std::string(text);
  std::string_view cause = utf8::trim(text.substr(at + kColon.size()));
  if (cause.empty() || cause.front() == '/' || has_chinese(cause) || !has_ascii_letter(cause)) return std::string(text);
  return std::string(text.substr(0, at + kColon.size())) + english_words(cause);
}

}  // namespace

std::string failure_words(std::string_view detail) {
  if (utf8::trim(detail).empty()) return "原因不明";
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = detail.find('\n', start);
    out += line_words(detail.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace corvane
