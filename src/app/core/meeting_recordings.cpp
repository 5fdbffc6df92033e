#include "corvane/app/meeting_recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "corvane/common/private_files.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 16000;
constexpr std::size_t kHeaderBytes = 44;
// Samples converted per write: 64 KiB of PCM, so an hour-long track never needs a second copy.
constexpr std::size_t kChunk = 32768;
constexpr std::string_view kTrackNames[] = {"microphone", "system-audio"};

Error os_error(int err) { return make_error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }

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
    if (w < 0) return os_error(errno);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a track's file name, "<stamp>[-n]_<track>.wav", into its start ("2026-03-05 14:30:00")
// and its track; nothing for any other name.
std::optional<std::pair<std::string, std::string_view>> parse_track_name(std::string_view name) {
  constexpr std::size_t kStamp = 19;  // "2026-03-05_14-30-00"
  if (name.size() < kStamp + 6 || !name.ends_with(".wav")) return std::nullopt;
  const std::string_view stamp = name.substr(0, kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool sep = i == 4 || i == 7 || i == 13 || i == 16 || i == 10;
    if (sep ? stamp[i] != (i == 10 ? '_' : '-') : !all_digits(stamp.substr(i, 1))) return std::nullopt;
  }
  std::string_view rest = name.substr(kStamp, name.size() - kStamp - 4);
  if (rest.starts_with('-')) {
    const std::size_t end = rest.find('_');
    if (end == std::string_view::npos || !all_digits(rest.substr(1, end - 1))) return std::nullopt;
    rest.remove_prefix(end);
  }
  if (!rest.starts_with('_')) return std::nullopt;
  rest.remove_prefix(1);
  for (std::string_view track : kTrackNames) {
    if (rest != track) continue;
    std::string started(stamp);
    started[10] = ' ';
    started[13] = started[16] = ':';
    return std::pair{std::move(started), track};
  }
  return std::nullopt;
}

// The samples a track file holds: what its header counts, or what is there when the file was
// cut short after its header was written.
double track_seconds(const fs::path& file, uint64_t size) {
  if (size < kHeaderBytes) return 0;
  uint64_t data = size - kHeaderBytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char header[kHeaderBytes];
    if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header + 36, "data", 4) == 0) {
      const uint64_t counted = header[40] | (header[41] << 8) | (header[42] << 16) | (uint64_t{header[43]} << 24);
      data = std::min(data, counted);
    }
    ::close(fd);
  }
  return static_cast<double>(data / 2) / kRate;
}

}  // namespace

fs::path meeting_recordings_dir(const fs::path& data_root) { return data_root / "meeting-recordings"; }

// ---- TrackFile -----------------------------------------------------------------------------

Result<std::unique_ptr<TrackFile>> TrackFile::create(const fs::path& folder, const std::string& stamp,
                                                     std::string_view track) {
  for (int n = 1; n < 100; ++n) {
    fs::path path = folder / (stamp + (n > 1 ? "-" + std::to_string(n) : "") + "_" + std::string(track) + ".wav");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return os_error(errno);
    std::unique_ptr<TrackFile> file(new TrackFile(fd, std::move(path)));
    // A file that is already a valid (empty) WAV file, whose name survives a power cut.
    Status ready = write_all(fd, wav_header(0).data(), kHeaderBytes);
    if (ready && full_sync(fd) != 0) ready = os_error(errno);
    if (ready && sync_dir(folder) != 0) ready = os_error(errno);
    if (!ready) {
      ::unlink(file->path_.c_str());
      return ready.error();
    }
    return file;
  }
  return os_error(EEXIST);
}

TrackFile::~TrackFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status TrackFile::append(std::span<const float> samples) {
  if (fd_ < 0) return os_error(EBADF);
  // 16-bit data of more than 4 GiB cannot be counted by the header (some 37 hours).
  if (samples.size() > (UINT32_MAX - 36) / 2 - samples_) return make_error("the recording is too long for a WAV file");
  std::string pcm;
  pcm.reserve(std::min(samples.size(), kChunk) * 2);
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    pcm.clear();
    for (float x : samples.subspan(at, std::min(kChunk, samples.size() - at))) {
      // The scale the decoders and the tap client read 16-bit samples with, so a kept track
      // imports as the samples the core was given.
      const long scaled = std::isnan(x) ? 0 : std::lround(std::clamp(x, -1.0f, 1.0f) * 32768.0f);
      const auto v = static_cast<int16_t>(std::clamp(scaled, -32768L, 32767L));
      put_u16(pcm, static_cast<uint16_t>(v));
    }
    if (Status st = write_all(fd_, pcm.data(), pcm.size()); !st) return st;
    samples_ += pcm.size() / 2;
  }
  return {};
}

Status TrackFile::sync() {
  if (fd_ < 0) return os_error(EBADF);
  const std::string header = wav_header(static_cast<uint32_t>(samples_ * 2));
  for (std::size_t done = 0; done < header.size();) {
    const ssize_t w = ::pwrite(fd_, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error(errno);
    done += static_cast<std::size_t>(w);
  }
  if (full_sync(fd_) != 0) return os_error(errno);
  return {};
}

Status TrackFile::close() {
  Status st = sync();
  if (fd_ >= 0 && ::close(fd_) != 0 && st) st = os_error(errno);
  fd_ = -1;
  return st;
}

// ---- KeptRecording -------------------------------------------------------------------------

KeptRecording KeptRecording::keep(const fs::path& folder, std::chrono::system_clock::time_point start,
                                  std::span<const float> microphone, std::optional<std::span<const float>> system) {
  const std::span<const float> tracks[] = {microphone, system.value_or(std::span<const float>())};
  std::vector<MeetingTracks::Track> wanted;
  for (std::string_view name : kTrackNames) wanted.push_back({name, [](std::size_t, std::vector<float>&) {}});
  // Nothing to write into the folder: it is not made.
  if (microphone.empty() && tracks[1].empty()) return {};
  return MeetingTracks::start(folder, start, std::move(wanted))->finish(tracks);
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

// ---- MeetingTracks -------------------------------------------------------------------------

std::unique_ptr<MeetingTracks> MeetingTracks::start(const fs::path& folder,
                                                    std::chrono::system_clock::time_point started,
                                                    std::vector<Track> tracks, std::chrono::milliseconds period) {
  std::unique_ptr<MeetingTracks> m(new MeetingTracks());
  if (const int err = ensure_private_dir(folder); err != 0)
    m->folder_failure_ = err == ELOOP ? "refusing symlink directory" : os_error(err).message;
  const std::string stamp = local_stamp(started);
  for (Track& t : tracks) {
    Writing w{t.name, std::move(t.source), nullptr, {}};
    if (m->folder_failure_.empty()) {
      auto file = TrackFile::create(folder, stamp, t.name);
      if (file)
        w.file = std::move(*file);
      else
        w.failure = file.error().message;
    }
    m->tracks_.push_back(std::move(w));
  }
  m->writer_ = std::thread([raw = m.get(), period] { raw->run(period); });
  return m;
}

MeetingTracks::~MeetingTracks() { stop_writer(); }

void MeetingTracks::run(std::chrono::milliseconds period) {
  std::vector<float> fresh;
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, period, [&] { return stop_; })) {
    for (Writing& w : tracks_) {
      if (!w.file || !w.failure.empty()) continue;
      fresh.clear();
      w.source(w.file->samples(), fresh);
      if (fresh.empty()) continue;
      Status st = w.file->append(fresh);
      if (st) st = w.file->sync();
      if (!st) w.failure = st.error().message;  // the track goes on in memory only
    }
  }
}

void MeetingTracks::stop_writer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::vector<fs::path> MeetingTracks::files() const {
  std::lock_guard lock(mu_);
  std::vector<fs::path> out;
  for (const Writing& w : tracks_)
    if (w.file) out.push_back(w.file->path());
  return out;
}

KeptRecording MeetingTracks::finish(std::span<const std::span<const float>> recorded) {
  stop_writer();
  std::lock_guard lock(mu_);
  std::vector<fs::path> files;
  std::string failure = folder_failure_;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    Writing& w = tracks_[i];
    const std::span<const float> all = i < recorded.size() ? recorded[i] : std::span<const float>();
    if (w.file && w.failure.empty()) {
      Status st = w.file->append(all.subspan(std::min(w.file->samples(), all.size())));
      if (st) st = w.file->close();
      if (!st) w.failure = st.error().message;
    }
    if (!w.file) {
      if (!all.empty() && failure.empty()) failure = w.failure;
      continue;
    }
    if (!w.failure.empty() || w.file->samples() == 0) {
      // A track cut short by a write error is whole in memory: only a complete file is kept.
      if (!w.failure.empty() && failure.empty()) failure = w.failure;
      ::unlink(w.file->path().c_str());
    } else {
      files.push_back(w.file->path());
    }
    w.file.reset();
  }
  if (files.empty() && std::all_of(recorded.begin(), recorded.end(), [](auto s) { return s.empty(); }))
    failure.clear();  // nothing was recorded, so nothing was lost
  return KeptRecording(std::move(files), std::move(failure));
}

// ---- Listing -------------------------------------------------------------------------------

std::vector<UnfinishedRecording> list_unfinished_recordings(const fs::path& folder, const std::vector<fs::path>& skip) {
  std::vector<UnfinishedRecording> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto parsed = parse_track_name(name);
    if (!parsed || std::find(skip.begin(), skip.end(), entry.path()) != skip.end()) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, parsed->first, std::string(parsed->second),
                   track_seconds(entry.path(), static_cast<uint64_t>(st.st_size))});
  }
  // The stamp leads the name, so the names' order is the meetings' order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<fs::path> unfinished_recording_path(const fs::path& folder, std::string_view name) {
  if (!parse_track_name(name) || name.find('/') != std::string_view::npos) return std::nullopt;
  fs::path path = folder / std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace corvane::app
