#include "corvane/app/meeting_recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "corvane/common/private_files.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 16000;
constexpr std::size_t kHeaderBytes = 44;
// Samples converted per write: 64 KiB of PCM, so an hour-long track never needs a second copy.
constexpr std::size_t kChunk = 32768;
constexpr std::string_view kTrackNames[] = {"microphone", "system-audio"};
// Beside a meeting's tracks: its mode and start, so it comes back as the meeting it was, and
// once saved, the dialogue it became.
constexpr std::string_view kNoteName = "meeting";
constexpr char kSavedAs[] = "saved_archive_id";
// Beside them where locks are refused: who records or transcribes the meeting.
constexpr std::string_view kOwnerName = "owner";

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

Status pwrite_all(int fd, std::string_view bytes, off_t at) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error(errno);
    done += static_cast<std::size_t>(w);
  }
  return {};
}

std::string format_time(std::chrono::system_clock::time_point t, const char* format, bool utc) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc)
    ::gmtime_r(&secs, &tm);
  else
    ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// "2026-03-05_14-30-00" in local time: what the user saw on the clock when the meeting began.
std::string local_stamp(std::chrono::system_clock::time_point t) { return format_time(t, "%Y-%m-%d_%H-%M-%S", false); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::size_t kStamp = 19;  // "2026-03-05_14-30-00"

// A meeting's name, "<stamp>[-n]"; its stamp then reads "2026-03-05 14:30:00".
std::optional<std::string> parse_meeting_name(std::string_view key) {
  if (key.size() < kStamp) return std::nullopt;
  const std::string_view stamp = key.substr(0, kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool sep = i == 4 || i == 7 || i == 13 || i == 16 || i == 10;
    if (sep ? stamp[i] != (i == 10 ? '_' : '-') : !all_digits(stamp.substr(i, 1))) return std::nullopt;
  }
  const std::string_view rest = key.substr(kStamp);
  if (!rest.empty() && (!rest.starts_with('-') || !all_digits(rest.substr(1)) || rest.size() > 4)) return std::nullopt;
  std::string started(stamp);
  started[10] = ' ';
  started[13] = started[16] = ':';
  return started;
}

struct ParsedName {
  std::string key;        // the meeting's name
  std::string started;    // its start, local time
  std::string_view kind;  // a track's name, or kNoteName
};
bool is_note(std::string_view kind) { return kind == kNoteName || kind == kOwnerName; }

// Splits "<key>_<track>.wav", "<key>_meeting.json" or "<key>_owner.json"; nothing for any other
// name.
std::optional<ParsedName> parse_file_name(std::string_view name) {
  for (std::string_view kind : {kTrackNames[0], kTrackNames[1], kNoteName, kOwnerName}) {
    const std::string suffix = "_" + std::string(kind) + (is_note(kind) ? ".json" : ".wav");
    if (!name.ends_with(suffix)) continue;
    const std::string_view key = name.substr(0, name.size() - suffix.size());
    auto started = parse_meeting_name(key);
    if (!started) return std::nullopt;
    return ParsedName{std::string(key), std::move(*started), kind};
  }
  return std::nullopt;
}

std::string file_name(const std::string& key, std::string_view kind) {
  return key + "_" + std::string(kind) + (is_note(kind) ? ".json" : ".wav");
}

// What a held meeting note says; an unreadable one says nothing.
nlohmann::json read_note(const HeldFile& note) {
  std::string text(4096, '\0');
  const ssize_t n = ::pread(note.fd(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// Writes into the meeting's note that it was saved as the dialogue `archive_id`, before its
// files go: a quit between the two leaves files that the next start removes.
void mark_saved(HeldFile& note, const std::string& archive_id) {
  if (note.fd() < 0 || archive_id.empty()) return;
  nlohmann::json text = read_note(note);
  text[kSavedAs] = archive_id;
  if (Status st = note.replace(text.dump()); !st)
    std::fprintf(stderr, "CorvaneApp: could not mark the saved meeting %s: %s\n", note.path().c_str(),
                 st.error().message.c_str());
}

// The samples a held track file holds: what its header counts, or what is there when the file
// was cut short after its header was written.
std::size_t track_samples(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kHeaderBytes) return 0;
  uint64_t data = static_cast<uint64_t>(st.st_size) - kHeaderBytes;
  unsigned char header[kHeaderBytes];
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header + 36, "data", 4) == 0) {
    const uint64_t counted = header[40] | (header[41] << 8) | (header[42] << 16) | (uint64_t{header[43]} << 24);
    data = std::min(data, counted);
  }
  return static_cast<std::size_t>(data / 2);
}

}  // namespace

fs::path meeting_recordings_dir(const fs::path& data_root) { return data_root / "meeting-recordings"; }

std::string meeting_title(std::chrono::system_clock::time_point start) {
  return "会议记录 " + format_time(start, "%Y-%m-%d %H:%M", true);
}

// ---- TrackFile -----------------------------------------------------------------------------

Result<std::unique_ptr<TrackFile>> TrackFile::create(const fs::path& folder, const std::string& key,
                                                     std::string_view track) {
  auto held = create_held(folder, file_name(key, track), wav_header(0));
  if (!held) return held.error();
  return std::unique_ptr<TrackFile>(new TrackFile(std::move(*held)));
}

Status TrackFile::append(std::span<const float> samples) {
  const int fd = file_.fd();
  if (fd < 0) return os_error(EBADF);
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
    if (Status st = pwrite_all(fd, pcm, static_cast<off_t>(kHeaderBytes + samples_ * 2)); !st) return st;
    samples_ += pcm.size() / 2;
  }
  return {};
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

// ---- KeptRecording -------------------------------------------------------------------------

KeptRecording KeptRecording::keep(const fs::path& folder, std::chrono::system_clock::time_point start,
                                  std::span<const float> microphone, std::optional<std::span<const float>> system) {
  const std::span<const float> tracks[] = {microphone, system.value_or(std::span<const float>())};
  std::vector<MeetingTracks::Track> wanted;
  for (std::string_view name : kTrackNames) wanted.push_back({name, [](std::size_t, std::vector<float>&) {}});
  // Nothing to write into the folder: it is not made.
  if (microphone.empty() && tracks[1].empty()) return {};
  return MeetingTracks::start(folder, start, system ? "online_group" : "offline_single", std::move(wanted))
      ->finish(tracks);
}

std::vector<fs::path> KeptRecording::files() const {
  std::vector<fs::path> out;
  for (const KeptTrack& t : tracks_) out.push_back(t.file);
  return out;
}

void KeptRecording::discard(const std::string& archive_id) {
  mark_saved(note_, archive_id);
  // The note goes last, and only once the tracks have: tracks left without it would be offered
  // again.
  bool gone = true;
  for (HeldFile& f : held_) gone = f.remove() && gone;
  if (gone) note_.remove();
  note_ = HeldFile();
  held_.clear();
  tracks_.clear();
  owner_ = OwnerNote();
}

// ---- MeetingTracks -------------------------------------------------------------------------

std::unique_ptr<MeetingTracks> MeetingTracks::start(const fs::path& folder,
                                                    std::chrono::system_clock::time_point started, std::string mode,
                                                    std::vector<Track> tracks, std::chrono::milliseconds period) {
  std::unique_ptr<MeetingTracks> m(new MeetingTracks());
  for (Track& t : tracks) m->tracks_.push_back({t.name, std::move(t.source), nullptr, {}});
  m->writer_ = std::thread([raw = m.get(), folder, started, mode = std::move(mode), period] {
    raw->open_files(folder, started, mode);
    raw->run(period);
  });
  return m;
}

void MeetingTracks::open_files(const fs::path& folder, std::chrono::system_clock::time_point started,
                               const std::string& mode) {
  if (const int err = ensure_private_dir(folder); err != 0) {
    folder_failure_ = err == ELOOP ? "refusing symlink directory" : os_error(err).message;
    return;
  }
  const std::string stamp = local_stamp(started);
  const std::string note =
      nlohmann::json{{"mode", mode}, {"started_utc", std::chrono::system_clock::to_time_t(started)}}.dump();
  // Without locks a note naming this process comes first, so no other session ever sees the
  // meeting's files unowned.
  const bool lockless = !locks_kept(folder);
  // The notes claim the name; a meeting started within the same second takes the next one.
  std::string key;
  for (int n = 1; n < 100 && key.empty() && folder_failure_.empty(); ++n) {
    std::string candidate = stamp + (n > 1 ? "-" + std::to_string(n) : "");
    std::error_code ec;
    bool taken = false;
    for (std::string_view t : kTrackNames) taken = taken || fs::exists(folder / file_name(candidate, t), ec);
    if (taken) continue;
    int failed = 0;
    if (lockless) {
      auto owner = OwnerNote::claim(folder / file_name(candidate, kOwnerName), false);
      if (!owner) {
        if (fs::exists(folder / file_name(candidate, kOwnerName), ec)) continue;
        folder_failure_ = owner.error().message;
        break;
      }
      owner_ = std::move(*owner);
    }
    auto held = create_held(folder, file_name(candidate, kNoteName), note, &failed);
    if (held) {
      note_ = std::move(*held);
      key = std::move(candidate);
    } else {
      owner_ = OwnerNote();
      if (failed != EEXIST) folder_failure_ = held.error().message;
    }
  }
  if (key.empty()) {
    if (folder_failure_.empty()) folder_failure_ = os_error(EEXIST).message;
    return;
  }
  std::vector<fs::path> made;
  for (Writing& w : tracks_) {
    auto file = TrackFile::create(folder, key, w.name);
    if (file) {
      made.push_back((*file)->path());
      w.file = std::move(*file);
    } else {
      w.failure = file.error().message;
    }
  }
  MutexLock lock(mu_);
  paths_ = std::move(made);
}

MeetingTracks::~MeetingTracks() {
  stop_writer();
  if (writer_.joinable()) writer_.join();
}

void MeetingTracks::run(std::chrono::milliseconds period) {
  std::vector<float> fresh;
  for (;;) {
    {
      MutexLock lock(mu_);
      const auto deadline = std::chrono::steady_clock::now() + period;
      while (!stop_ && mu_.wait_until(wake_, deadline)) {
      }
      if (stop_) return;
    }
    for (Writing& w : tracks_) {
      if (!w.file || !w.failure.empty()) continue;
      fresh.clear();
      {
        // Only the copy out of the capture is done under the lock: stop_writer() waits for
        // nothing else, and the disk is written with the lock free.
        MutexLock lock(mu_);
        if (stop_) return;
        w.source(w.file->samples(), fresh);
      }
      if (fresh.empty()) continue;
      Status st = w.file->append(fresh);
      if (st) st = w.file->sync();
      if (!st) {
        w.failure = st.error().message;  // the track goes on in memory only
        w.file->keep_synced();
      }
    }
  }
}

void MeetingTracks::stop_writer() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
}

std::vector<fs::path> MeetingTracks::files() const {
  MutexLock lock(mu_);
  return paths_;
}

KeptRecording MeetingTracks::finish(std::span<const std::span<const float>> recorded) {
  stop_writer();
  if (writer_.joinable()) writer_.join();
  std::vector<KeptTrack> kept;
  std::vector<HeldFile> held;
  std::string failure;
  bool anything = false;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    Writing& w = tracks_[i];
    const std::span<const float> all = i < recorded.size() ? recorded[i] : std::span<const float>();
    anything = anything || !all.empty();
    if (!w.file) {
      if (!all.empty() && failure.empty()) failure = folder_failure_.empty() ? w.failure : folder_failure_;
      continue;
    }
    if (!w.file->named()) {
      // Its name shows another file, or none: nothing of the track is kept, and the name is not
      // this writer's to remove.
      if (!all.empty() && failure.empty()) failure = os_error(ENOENT).message;
      w.file.reset();
      continue;
    }
    if (w.failure.empty()) {
      Status st = w.file->append(all.subspan(std::min(w.file->samples(), all.size())));
      if (st) st = w.file->sync();
      if (!st) {
        w.failure = st.error().message;
        w.file->keep_synced();
      }
    }
    if (w.file->synced() == 0) {
      // Nothing of it is on disk: no file stays.
      if (!w.failure.empty() && !all.empty() && failure.empty()) failure = w.failure;
      w.file->release().remove();
      w.file.reset();
      continue;
    }
    kept.push_back({w.file->path(), static_cast<double>(w.file->synced()) / kRate, w.failure.empty(), w.failure});
    held.push_back(w.file->release());
    w.file.reset();
  }
  if (kept.empty()) {
    note_.remove();
    owner_ = OwnerNote();
  }
  if (!anything) failure.clear();  // nothing was recorded, so nothing was lost
  return KeptRecording(std::move(kept), std::move(held), std::move(failure), std::move(note_), std::move(owner_));
}

// ---- Listing -------------------------------------------------------------------------------

namespace {

// The files of one meeting in the folder, by kind.
struct MeetingFiles {
  std::string started;
  std::map<std::string_view, fs::path> files;  // track name, kNoteName or kOwnerName
};

std::map<std::string, MeetingFiles> meetings_in(const fs::path& folder) {
  // Left by processes that died while making a file: none ever held a meeting's audio.
  remove_dead_temporaries(folder);
  std::map<std::string, MeetingFiles> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto parsed = parse_file_name(entry.path().filename().string());
    if (!parsed) continue;
    MeetingFiles& m = out[parsed->key];
    m.started = parsed->started;
    m.files[parsed->kind] = entry.path();
  }
  return out;
}

using Held = std::vector<std::pair<std::string_view, HeldFile>>;

// Takes every file of a meeting; false (holding nothing) when one is held elsewhere, or, where
// the filesystem refuses locks (`unsure`), when its owner note names a live process.
bool hold_all(const MeetingFiles& m, Held& out, bool& unsure) {
  unsure = false;
  for (const auto& [kind, path] : m.files) {
    HeldFile f;
    switch (HeldFile::take(path, f)) {
      case HeldFile::Outcome::unlockable: unsure = true; [[fallthrough]];
      case HeldFile::Outcome::held: out.emplace_back(kind, std::move(f)); break;
      case HeldFile::Outcome::in_use: out.clear(); return false;
      case HeldFile::Outcome::gone: break;
    }
  }
  if (!unsure) return true;
  const auto note = m.files.find(kOwnerName);
  if (note == m.files.end() || OwnerNote::check(note->second) != OwnerNote::Owner::alive) return true;
  out.clear();
  return false;
}

// Unlinks the held files, the tracks before the notes: tracks left without their note would be
// offered again as a meeting never saved.
void remove_all(Held& held) {
  bool gone = true;
  for (auto& [kind, f] : held)
    if (!is_note(kind)) gone = f.remove() && gone;
  if (gone)
    for (auto& [kind, f] : held) f.remove();
  held.clear();
}

// Removes a meeting that was saved as a dialogue before a quit let its files go; true then.
bool drop_saved(Held& held) {
  for (auto& [kind, f] : held) {
    if (kind != kNoteName) continue;
    const nlohmann::json note = read_note(f);
    const auto saved = note.find(kSavedAs);
    if (saved == note.end() || !saved->is_string()) return false;
    std::fprintf(stderr, "CorvaneApp: removed the files of a meeting already saved as the dialogue %s: %s\n",
                 saved->get<std::string>().c_str(), f.path().c_str());
    remove_all(held);
    return true;
  }
  return false;
}

// Removes the held tracks that hold no audio (a kill before the first second), and the notes of
// a meeting left with no track.
void drop_empty(Held& held) {
  std::erase_if(held, [](auto& f) {
    if (is_note(f.first) || track_samples(f.second.fd()) > 0) return false;
    std::fprintf(stderr, "CorvaneApp: removed a meeting track that holds no audio: %s\n", f.second.path().c_str());
    f.second.remove();
    return true;
  });
  if (std::all_of(held.begin(), held.end(), [](const auto& f) { return is_note(f.first); })) remove_all(held);
}

// Holds the files of a meeting that may be offered: `in_use` while a live process records or
// transcribes it, `not_found` when nothing of it is left to offer (a meeting already saved, tracks
// without audio: removed).
HoldOutcome hold_offered(const MeetingFiles& m, Held& held, bool& unsure) {
  if (!hold_all(m, held, unsure)) return HoldOutcome::in_use;
  if (drop_saved(held)) return HoldOutcome::not_found;
  drop_empty(held);
  return held.empty() ? HoldOutcome::not_found : HoldOutcome::held;
}

// The row of a held meeting: its tracks in their order, and the longest one's length.
UnfinishedRecording row_of(const std::string& key, const std::string& started, const Held& held, bool unsure) {
  UnfinishedRecording row{key, started, {}, 0, false, unsure};
  for (std::string_view track : kTrackNames) {
    for (const auto& [kind, f] : held) {
      if (kind != track) continue;
      row.tracks.emplace_back(track);
      row.seconds = std::max(row.seconds, static_cast<double>(track_samples(f.fd())) / kRate);
    }
  }
  return row;
}

std::chrono::system_clock::time_point local_time_point(const std::string& started) {
  std::tm tm{};
  if (!::strptime(started.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return {};
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

std::vector<UnfinishedRecording> list_unfinished_recordings(const fs::path& folder) {
  std::vector<UnfinishedRecording> out;
  // The map is ordered by name, and the stamp leads the name: the meetings' order.
  for (const auto& [key, m] : meetings_in(folder)) {
    Held held;
    bool unsure = false;
    if (hold_offered(m, held, unsure) == HoldOutcome::held) out.push_back(row_of(key, m.started, held, unsure));
  }
  return out;
}

HoldOutcome hold_unfinished_recording(const fs::path& folder, std::string_view name, HeldMeeting& out) {
  const auto started = parse_meeting_name(name);
  if (!started) return HoldOutcome::not_found;
  MeetingFiles m;
  const std::string key(name);
  for (std::string_view kind : {kTrackNames[0], kTrackNames[1], kNoteName, kOwnerName}) {
    const fs::path path = folder / file_name(key, kind);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) m.files[kind] = path;
  }
  Held held;
  bool unsure = false;
  if (const HoldOutcome got = hold_offered(m, held, unsure); got != HoldOutcome::held) return got;
  out = HeldMeeting{row_of(key, *started, held, unsure), std::nullopt, local_time_point(*started), {}, {}};
  if (unsure) {
    // No lock keeps another session off while this one works on the meeting: its note does.
    auto owner = OwnerNote::claim(folder / file_name(key, kOwnerName));
    if (owner) out.owner = std::move(*owner);
  }
  for (std::string_view track : kTrackNames)
    for (auto& [kind, f] : held)
      if (kind == track) out.files.push_back(std::move(f));
  for (auto& [kind, f] : held) {
    if (!is_note(kind)) continue;
    if (kind == kNoteName) {
      const nlohmann::json note = read_note(f);
      if (auto it = note.find("mode"); it != note.end() && it->is_string()) out.mode = it->get<std::string>();
      if (auto it = note.find("started_utc"); it != note.end() && it->is_number_integer())
        out.started = std::chrono::system_clock::from_time_t(it->get<std::time_t>());
    }
    out.files.push_back(std::move(f));
  }
  return HoldOutcome::held;
}

Result<std::vector<float>> HeldMeeting::read_track(std::size_t i) const {
  if (i >= listed.tracks.size()) return make_error("no such track");
  const int fd = files[i].fd();
  std::vector<float> out(track_samples(fd));
  std::string pcm(std::min(out.size(), kChunk) * 2, '\0');
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t n = std::min(kChunk, out.size() - at);
    const ssize_t got = ::pread(fd, pcm.data(), n * 2, static_cast<off_t>(kHeaderBytes + at * 2));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    if (got < 2) {
      out.resize(at);
      break;
    }
    for (std::size_t k = 0; k < static_cast<std::size_t>(got) / 2; ++k) {
      const auto lo = static_cast<unsigned char>(pcm[2 * k]), hi = static_cast<unsigned char>(pcm[2 * k + 1]);
      out[at + k] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))) / 32768.0f;
    }
    at += static_cast<std::size_t>(got) / 2;
  }
  return out;
}

void HeldMeeting::remove(const std::string& archive_id) {
  for (HeldFile& f : files)
    if (f.path().filename().string() == file_name(listed.name, kNoteName)) mark_saved(f, archive_id);
  // The tracks come first in `files`, the notes after them, which stay while a track does.
  bool gone = true;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (i < listed.tracks.size() || gone) gone = files[i].remove() && gone;
  files.clear();
  owner = OwnerNote();
}

}  // namespace corvane::app
