#include "corvane/app/meeting_recordings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "corvane/storage/safe_file.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 16000;
// Samples converted per write: 64 KiB of PCM, so an hour-long track never needs a second copy.
constexpr std::size_t kChunk = 32768;

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string wav_header(uint32_t data_bytes) {
  std::string h = "RIFF";
  put_u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, 1);  // mono
  put_u32(h, kRate);
  put_u32(h, kRate * 2);
  put_u16(h, 2);
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

Status write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return storage::os_error(errno).to_error();
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Status write_samples(int fd, std::span<const float> samples) {
  if (samples.size() > (UINT32_MAX - 36) / 2) return make_error("the recording is too long for a WAV file");
  if (Status st = write_all(fd, wav_header(static_cast<uint32_t>(samples.size() * 2)).data(), 44); !st) return st;
  std::string pcm;
  pcm.reserve(kChunk * 2);
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    pcm.clear();
    for (float x : samples.subspan(at, std::min(kChunk, samples.size() - at))) {
      // The scale the decoders and the tap client read 16-bit samples with, so a kept track
      // imports as the samples the core was given.
      const long scaled = std::isnan(x) ? 0 : std::lround(std::clamp(x, -1.0f, 1.0f) * 32768.0f);
      const auto v = static_cast<int16_t>(std::clamp(scaled, -32768L, 32767L));
      put_u16(pcm, static_cast<uint16_t>(v));
    }
    if (Status st = write_all(fd, pcm.data(), pcm.size()); !st) return st;
  }
  if (storage::full_sync(fd) != 0) return storage::os_error(errno).to_error();
  return {};
}

// "2026-03-05_14-30-00" in local time: what the user saw on the clock when the meeting began.
std::string local_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// Writes the file behind `fd` whole and closes it; a failed write leaves no file behind.
Status finish_wav(int fd, const fs::path& path, std::span<const float> samples) {
  Status st = write_samples(fd, samples);
  if (::close(fd) != 0 && st) st = storage::os_error(errno).to_error();
  if (!st) ::unlink(path.c_str());
  return st;
}

// Creates "<stamp>_<track>.wav", or "<stamp>-<n>_<track>.wav" when a meeting started within the
// same second kept one already; -1 with errno set when none can be made.
int create_track_file(const fs::path& folder, const std::string& stamp, std::string_view track, fs::path& path) {
  for (int n = 1; n < 100; ++n) {
    path = folder / (stamp + (n > 1 ? "-" + std::to_string(n) : "") + "_" + std::string(track) + ".wav");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

fs::path meeting_recordings_dir(const std::optional<std::string>& data_root) {
  const fs::path root = data_root && !data_root->empty() ? fs::path(*data_root) : storage::default_data_root();
  return root / "meeting-recordings";
}

KeptRecording KeptRecording::keep(const fs::path& folder, std::chrono::system_clock::time_point start,
                                  std::span<const float> microphone, std::optional<std::span<const float>> system) {
  KeptRecording kept;
  const std::pair<std::string_view, std::span<const float>> tracks[] = {
      {"microphone", microphone}, {"system-audio", system.value_or(std::span<const float>())}};
  const std::string stamp = local_stamp(start);
  bool folder_ready = false;
  for (const auto& [track, samples] : tracks) {
    if (samples.empty()) continue;
    if (!folder_ready) {
      if (auto made = storage::ensure_private_dir(folder); !made) {
        kept.failure_ = made.error().message;
        return kept;
      }
      folder_ready = true;
    }
    fs::path path;
    const int fd = create_track_file(folder, stamp, track, path);
    const Status written = fd < 0 ? storage::os_error(errno).to_error() : finish_wav(fd, path, samples);
    if (written)
      kept.files_.push_back(path);
    else if (kept.failure_.empty())
      kept.failure_ = written.error().message;
  }
  return kept;
}

void KeptRecording::discard() {
  for (const fs::path& f : files_) ::unlink(f.c_str());
  files_.clear();
}

std::string KeptRecording::failure_text(std::string_view answer) const {
  std::string text(answer);
  if (!files_.empty()) {
    text += "\n会议录音已保留，可稍后导入转写：";
    for (const fs::path& f : files_) text += "\n" + f.string();
  }
  if (!failure_.empty()) text += "\n会议录音未能保留：" + failure_;
  return text;
}

}  // namespace corvane::app
