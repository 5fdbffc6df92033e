#include "corvane/app/meeting/track_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "corvane/common/private_files.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 44;
// Samples converted per write or read: 64 KiB of PCM, so an hour-long track never needs a second
// copy.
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
  put_u32(h, kTrackRate);
  put_u32(h, kTrackRate * 2);
  put_u16(h, 2);
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

// `written` receives the bytes that reached the file, also when a later part was refused.
Status pwrite_all(int fd, std::string_view bytes, off_t at, std::size_t* written = nullptr) {
  std::size_t done = 0;
  Status st;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      st = os_error(errno);
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (written) *written = done;
  return st;
}

// Writes the samples as 16-bit PCM from position `at` on; `written` receives how many whole
// samples reached the file, also when the disk refused the rest.
Status put_samples(int fd, std::size_t at, std::span<const float> samples, std::size_t* written = nullptr) {
  if (written) *written = 0;
  if (fd < 0) return os_error(EBADF);
  std::string pcm;
  pcm.reserve(std::min(samples.size(), kChunk) * 2);
  for (std::size_t done = 0; done < samples.size(); done += kChunk) {
    pcm.clear();
    for (float x : samples.subspan(done, std::min(kChunk, samples.size() - done))) {
      // The scale the decoders and the tap client read 16-bit samples with, so a kept track
      // imports as the samples the core was given.
      const long scaled = std::isnan(x) ? 0 : std::lround(std::clamp(x, -1.0f, 1.0f) * 32768.0f);
      const auto v = static_cast<int16_t>(std::clamp(scaled, -32768L, 32767L));
      put_u16(pcm, static_cast<uint16_t>(v));
    }
    std::size_t bytes = 0;
    const Status st = pwrite_all(fd, pcm, static_cast<off_t>(kHeaderBytes + (at + done) * 2), &bytes);
    if (written) *written = done + bytes / 2;
    if (!st) return st;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TrackFile>> TrackFile::create(const fs::path& folder, const std::string& name) {
  auto held = create_held(folder, name, wav_header(0));
  if (!held) return held.error();
  return std::unique_ptr<TrackFile>(new TrackFile(std::move(*held)));
}

Status TrackFile::append(std::span<const float> samples) {
  // 16-bit data of more than 4 GiB cannot be counted by the header (some 37 hours).
  if (samples.size() > (UINT32_MAX - 36) / 2 - samples_) return make_error("the recording is too long for a WAV file");
  std::size_t written = 0;
  const Status st = put_samples(file_.fd(), samples_, samples, &written);
  samples_ += written;
  return st;
}

Status TrackFile::write_at(std::size_t at, std::span<const float> samples) {
  if (at >= samples_) return {};
  return put_samples(file_.fd(), at, samples.first(std::min(samples.size(), samples_ - at)));
}

Status TrackFile::sync() {
  const int fd = file_.fd();
  if (fd < 0) return os_error(EBADF);
  if (Status st = pwrite_all(fd, wav_header(static_cast<uint32_t>(samples_ * 2)), 0); !st) return st;
  if (full_sync(fd) != 0) return os_error(errno);
  // What reached a file the folder no longer shows is kept nowhere.
  if (!file_.named()) return os_error(ENOENT);
  synced_ = samples_;
  return {};
}

void TrackFile::keep_synced() {
  const int fd = file_.fd();
  if (fd < 0) return;
  samples_ = synced_;
  // A header counting more than reached the disk would count what a failed flush lost.
  if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + synced_ * 2)) == 0 &&
      pwrite_all(fd, wav_header(static_cast<uint32_t>(synced_ * 2)), 0))
    (void)full_sync(fd);
}

Result<TrackFileSize> track_file_size(int fd) {
  struct stat st {};
  // Asked first: a fresh length is also what lets the reads that follow go to its end.
  if (lock_calls().fstat(fd, &st) != 0) return os_error(errno);
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length < kHeaderBytes) return TrackFileSize{};
  unsigned char header[kHeaderBytes];
  ssize_t got = 0;
  do {
    got = ::pread(fd, header, sizeof header, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return os_error(errno);
  if (got != static_cast<ssize_t>(sizeof header)) return make_error("the track file ended inside its header");
  const uint64_t data = length - kHeaderBytes;
  uint64_t counted = data;
  if (std::memcmp(header + 36, "data", 4) == 0)
    counted = header[40] | (header[41] << 8) | (header[42] << 16) | (uint64_t{header[43]} << 24);
  return TrackFileSize{static_cast<std::size_t>(counted / 2), static_cast<std::size_t>(std::min(data, counted) / 2)};
}

Result<std::vector<float>> read_track_file(int fd, std::size_t samples) {
  std::vector<float> out(samples);
  // 2 MiB of PCM a read: a three-hour track is read back in a few hundred calls.
  constexpr std::size_t kReadChunk = 1 << 20;
  std::vector<int16_t> pcm(std::min(out.size(), kReadChunk));
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t n = std::min(kReadChunk, out.size() - at);
    const ssize_t got = ::pread(fd, pcm.data(), n * 2, static_cast<off_t>(kHeaderBytes + at * 2));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    if (got < 2) return make_error("the track file holds fewer samples than were written to it");
    const std::size_t m = static_cast<std::size_t>(got) / 2;
    for (std::size_t k = 0; k < m; ++k) {
      // The file is little-endian.
      const auto v = static_cast<uint16_t>(pcm[k]);
      const uint16_t le = std::endian::native == std::endian::little ? v : static_cast<uint16_t>((v << 8) | (v >> 8));
      out[at + k] = static_cast<float>(static_cast<int16_t>(le)) / 32768.0f;
    }
    at += m;
  }
  return out;
}

Result<std::vector<float>> read_track_file(int fd) {
  auto size = track_file_size(fd);
  if (!size) return size.error();
  return read_track_file(fd, size->samples);
}

}  // namespace corvane::app
