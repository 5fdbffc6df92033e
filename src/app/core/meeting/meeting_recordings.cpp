#include "corvane/app/meeting/meeting_recordings.h"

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

constexpr std::string_view kTrackNames[] = {"microphone", "system-audio"};
// Beside a meeting's tracks: its mode and start, so it comes back as the meeting it was, and
// once saved, the dialogue it became.
constexpr std::string_view kNoteName = "meeting";
constexpr char kSavedAs[] = "saved_archive_id";
// What a quit could not keep of the meeting, in seconds, and whether a start has said so.
constexpr char kLostSeconds[] = "lost_seconds";
constexpr char kLossTold[] = "loss_told";
// Beside them where locks are refused: who records or transcribes the meeting.
constexpr std::string_view kOwnerName = "owner";
// A meeting's note is made this long at least (padded with spaces), so what a quit could not keep
// is written into it in place, on a disk with no block left.
constexpr std::size_t kNoteRoom = 256;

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

// Puts `text` over the note's content where it fits (padded with spaces, which a reader skips),
// so no new block is needed; replaced whole where it does not.
Status rewrite_note(HeldFile& note, std::string text) {
  struct stat st {};
  if (note.fd() < 0 || ::fstat(note.fd(), &st) != 0) return os_error(note.fd() < 0 ? EBADF : errno);
  const auto length = static_cast<std::size_t>(st.st_size);
  if (text.size() > length) return note.replace(text);
  text.resize(length, ' ');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w = ::pwrite(note.fd(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error(errno);
    done += static_cast<std::size_t>(w);
  }
  if (full_sync(note.fd()) != 0) return os_error(errno);
  return {};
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

}  // namespace

fs::path meeting_recordings_dir(const fs::path& data_root) { return data_root / "meeting-recordings"; }

std::string meeting_title(std::chrono::system_clock::time_point start) {
  return "会议记录 " + format_time(start, "%Y-%m-%d %H:%M", true);
}

// ---- MeetingFiles --------------------------------------------------------------------------

const HeldFile* MeetingFiles::track(std::string_view name) const {
  for (const auto& [track, f] : tracks)
    if (track == name) return &f;
  return nullptr;
}

void MeetingFiles::remove(const std::string& archive_id) {
  mark_saved(note, archive_id);
  bool gone = true;
  for (auto& [name, f] : tracks) gone = f.remove() && gone;
  if (gone) {
    note.remove();
    owner_file.remove();
  }
  tracks.clear();
  note = HeldFile();
  owner_file = HeldFile();
  owner = OwnerNote();
}

// ---- KeptRecording -------------------------------------------------------------------------

KeptRecording KeptRecording::keep(const fs::path& folder, std::chrono::system_clock::time_point start,
                                  std::span<const float> microphone, std::optional<std::span<const float>> system) {
  const MeetingTracks::Tail tracks[] = {{0, microphone}, {0, system.value_or(std::span<const float>())}};
  std::vector<MeetingTracks::Track> wanted;
  for (std::string_view name : kTrackNames)
    wanted.push_back({name, [](std::size_t, std::size_t, std::vector<float>&, std::vector<TrackRevision>&) {}});
  // Nothing to write into the folder: it is not made.
  if (microphone.empty() && tracks[1].samples.empty()) return {};
  return MeetingTracks::start(folder, start, system ? "online_group" : "offline_single", std::move(wanted))
      ->finish(tracks);
}

std::vector<fs::path> KeptRecording::files() const {
  std::vector<fs::path> out;
  for (const KeptTrack& t : tracks_) out.push_back(t.file);
  return out;
}

std::optional<Result<std::vector<float>>> KeptRecording::read(std::string_view track) const {
  // What the writer synced, not the file's length: where a track was made under a temporary
  // name, some FUSE mounts no longer describe the writer's descriptor, though they read it.
  const HeldFile* f = files_.track(track);
  for (const KeptTrack& t : tracks_)
    if (f && t.track == track) return read_track_file(f->fd(), t.samples);
  return std::nullopt;
}

void KeptRecording::discard(const std::string& archive_id) {
  files_.remove(archive_id);
  tracks_.clear();
}

void KeptRecording::note_loss(double seconds) {
  if (files_.note.fd() < 0) return;
  nlohmann::json text = read_note(files_.note);
  text[kLostSeconds] = std::round(seconds * 10) / 10;
  if (Status st = rewrite_note(files_.note, text.dump()); !st)
    std::fprintf(stderr, "CorvaneApp: could not note the lost seconds in %s: %s\n", files_.note.path().c_str(),
                 st.error().message.c_str());
}

// ---- MeetingTracks -------------------------------------------------------------------------

namespace {

// The writer copies a track out of its capture this much at a time (64 KiB of samples), so a
// backlog the disk held back is never copied whole, and flushes after at most this many pieces
// (about a minute of audio) or where the disk stopped taking them.
constexpr std::size_t kPiece = TrackSamples::kBlock;
constexpr std::size_t kPiecesPerSync = 64;

}  // namespace

std::unique_ptr<MeetingTracks> MeetingTracks::start(const fs::path& folder,
                                                    std::chrono::system_clock::time_point started, std::string mode,
                                                    std::vector<Track> tracks, std::chrono::milliseconds period,
                                                    DiskNotice on_disk) {
  std::unique_ptr<MeetingTracks> m(new MeetingTracks());
  for (Track& t : tracks) m->tracks_.push_back({t.name, std::move(t.source), std::move(t.release), nullptr, {}, {}});
  m->on_disk_ = std::move(on_disk);
  m->folder_ = folder;
  m->started_ = started;
  m->mode_ = std::move(mode);
  m->writer_ = std::thread([raw = m.get(), period] {
    raw->make_files();
    raw->run(period);
  });
  return m;
}

bool MeetingTracks::make_note() {
  folder_failure_.clear();
  folder_unusable_ = false;
  if (const int err = ensure_private_dir(folder_); err != 0) {
    folder_failure_ = err == ELOOP ? "refusing symlink directory" : os_error(err).message;
    folder_unusable_ = true;
    return false;
  }
  const std::string stamp = local_stamp(started_);
  // Room for the note to take the seconds a quit could not keep later, in place: a disk that
  // refuses the tracks then has no block for a new note either.
  std::string note =
      nlohmann::json{{"mode", mode_}, {"started_utc", std::chrono::system_clock::to_time_t(started_)}}.dump();
  note.resize(std::max(note.size(), kNoteRoom), ' ');
  // Without locks a note naming this process comes first, so no other session ever sees the
  // meeting's files unowned.
  const bool lockless = !locks_kept(folder_);
  // The notes claim the name; a meeting started within the same second takes the next one.
  for (int n = 1; n < 100 && key_.empty() && folder_failure_.empty(); ++n) {
    std::string candidate = stamp + (n > 1 ? "-" + std::to_string(n) : "");
    std::error_code ec;
    bool taken = false;
    for (std::string_view t : kTrackNames) taken = taken || fs::exists(folder_ / file_name(candidate, t), ec);
    if (taken) continue;
    int failed = 0;
    if (lockless) {
      auto owner = OwnerNote::claim(folder_ / file_name(candidate, kOwnerName), false);
      if (!owner) {
        if (fs::exists(folder_ / file_name(candidate, kOwnerName), ec)) continue;
        folder_failure_ = owner.error().message;
        break;
      }
      owner_ = std::move(*owner);
    }
    auto held = create_held(folder_, file_name(candidate, kNoteName), note, &failed);
    if (held) {
      note_ = std::move(*held);
      key_ = std::move(candidate);
    } else {
      owner_ = OwnerNote();
      if (failed != EEXIST) folder_failure_ = held.error().message;
    }
  }
  if (key_.empty() && folder_failure_.empty()) folder_failure_ = os_error(EEXIST).message;
  return !key_.empty();
}

bool MeetingTracks::make_files() {
  bool all = true;
  if (key_.empty() && !make_note()) {
    // The tracks wait for the note, which claims their name; a folder that cannot be used at all
    // is not the disk refusing them (the stop says why).
    if (!folder_unusable_ && !tracks_.empty()) {
      if (tracks_[0].failure.empty())
        std::fprintf(stderr, "CorvaneApp: a meeting's files cannot be made for now, kept in memory: %s: %s\n",
                     folder_.c_str(), folder_failure_.c_str());
      for (Writing& w : tracks_) w.failure = folder_failure_;
    }
    all = false;
  }
  std::vector<fs::path> made;
  for (Writing& w : tracks_) {
    if (w.file || key_.empty()) continue;
    auto file = TrackFile::create(folder_, file_name(key_, w.name));
    if (file) {
      made.push_back((*file)->path());
      w.file = std::move(*file);
    } else {
      if (w.failure.empty())
        std::fprintf(stderr, "CorvaneApp: a meeting track cannot be made for now, kept in memory: %s: %s\n",
                     file_name(key_, w.name).c_str(), file.error().message.c_str());
      w.failure = file.error().message;
      all = false;
    }
  }
  if (!made.empty()) {
    MutexLock lock(mu_);
    paths_.insert(paths_.end(), made.begin(), made.end());
  }
  return all;
}

MeetingTracks::~MeetingTracks() {
  stop_writer();
  if (writer_.joinable()) writer_.join();
}

Status MeetingTracks::write_down(Writing& w, std::span<const float> fresh) {
  Status st;
  for (const TrackRevision& r : w.revised)
    if (st) st = w.file->write_at(r.at, r.samples);
  if (st) st = w.file->append(fresh);
  // What reached the file is kept, however little of it: a disk with room for part of the backlog
  // takes that part now.
  if (Status synced = w.file->sync(); !synced) {
    // Appends go on from the last sync: the capture still holds all that followed it.
    w.file->keep_synced();
    return st ? synced : st;
  }
  if (st) w.revised.clear();
  return st;
}

bool MeetingTracks::write_backlog(Writing& w, std::vector<float>& piece, Status& st) {
  st = {};
  for (bool more = true; more && st;) {
    // A piece at a time: the capture keeps what the file has not taken, and only the piece being
    // written is copied out of it.
    bool wrote = !w.failure.empty() || !w.revised.empty();
    std::size_t placed = 0;  // of the late sound, what went over the file
    for (std::size_t n = 0; n < kPiecesPerSync && more && st; ++n) {
      piece.clear();
      {
        // Only the copy out of the capture is done under the lock: stop_writer() waits for
        // nothing else, and the disk is written with the lock free.
        MutexLock lock(mu_);
        if (stop_) return false;
        w.source(w.file->samples(), kPiece, piece, w.revised);
      }
      more = piece.size() == kPiece;
      if (piece.empty() && w.revised.empty()) break;
      wrote = true;
      for (; placed < w.revised.size() && st; ++placed)
        st = w.file->write_at(w.revised[placed].at, w.revised[placed].samples);
      if (st) st = w.file->append(piece);
    }
    if (!wrote) return true;
    if (Status synced = w.file->sync(); !synced) {
      w.file->keep_synced();
      if (st) st = synced;
    } else if (st) {
      w.revised.clear();
    }
    // On disk and flushed: the capture need not keep it. Never once the captures may start again.
    MutexLock lock(mu_);
    if (stop_) return false;
    w.release(w.file->synced());
  }
  return true;
}

void MeetingTracks::run(std::chrono::milliseconds period) {
  std::vector<float> piece;
  piece.reserve(kPiece);
  bool refused = false;  // said that the disk refuses, not yet that it takes the tracks again
  bool made = true;
  for (const Writing& w : tracks_) made = made && w.file;
  {
    // A quit before the first look finds the files the start could not make.
    MutexLock lock(mu_);
    state_.refused = !made;
  }
  for (;;) {
    {
      MutexLock lock(mu_);
      const auto deadline = std::chrono::steady_clock::now() + period;
      while (!stop_ && mu_.wait_until(wake_, deadline)) {
      }
      if (stop_) return;
    }
    // Files the disk had no room for are made once it has.
    if (!made) made = make_files();
    bool refusing = false;  // a track the disk refuses: its file, or its last write
    for (Writing& w : tracks_) {
      if (!w.file) {
        refusing = refusing || !w.failure.empty();
        continue;
      }
      const bool was_refused = !w.failure.empty();
      Status st;
      if (!write_backlog(w, piece, st)) return;
      if (!st) {
        if (!was_refused)
          std::fprintf(stderr, "CorvaneApp: a meeting track cannot be written for now, kept in memory: %s: %s\n",
                       w.file->path().c_str(), st.error().message.c_str());
        w.failure = st.error().message;
        refusing = true;
      } else if (was_refused) {
        std::fprintf(stderr, "CorvaneApp: a meeting track is written again: %s\n", w.file->path().c_str());
        w.failure.clear();
      }
    }
    // Said before on_disk() shows it, so whoever sees the new state finds the notice sent.
    if (refusing != refused && on_disk_) on_disk_(refusing);
    refused = refusing;
    MutexLock lock(mu_);
    state_.refused = refusing || !made;
    state_.samples = SIZE_MAX;
    for (const Writing& w : tracks_) state_.samples = std::min(state_.samples, w.file ? w.file->synced() : 0);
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

MeetingTracks::OnDisk MeetingTracks::on_disk() const {
  MutexLock lock(mu_);
  return state_;
}

KeptRecording MeetingTracks::finish(std::span<const Tail> recorded) {
  stop_writer();
  if (writer_.joinable()) writer_.join();
  // A file the disk had no room for yet is made now if it can be.
  if (std::any_of(tracks_.begin(), tracks_.end(), [](const Writing& w) { return !w.file; })) (void)make_files();
  std::vector<KeptTrack> kept;
  MeetingFiles files;
  std::string failure;
  bool anything = false;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    Writing& w = tracks_[i];
    const Tail tail = i < recorded.size() ? recorded[i] : Tail{};
    const std::span<const float> all = tail.samples;
    anything = anything || !all.empty() || tail.first > 0;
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
    if (tail.first > w.file->samples()) {
      // Released but never written: cannot be, as only what a sync put on disk is released.
      w.failure = "the track lost what it released";
      w.file->keep_synced();
    } else {
      w.revised.insert(w.revised.end(), tail.revised.begin(), tail.revised.end());
      const Status st = write_down(w, all.subspan(std::min(w.file->samples() - tail.first, all.size())));
      w.failure = st ? std::string() : st.error().message;
    }
    if (w.file->synced() == 0) {
      // Nothing of it is on disk: no file stays.
      if (!w.failure.empty() && !all.empty() && failure.empty()) failure = w.failure;
      w.file->release().remove();
      w.file.reset();
      continue;
    }
    kept.push_back(
        {w.name, w.file->path(), static_cast<double>(w.file->synced()) / kTrackRate, w.failure.empty(), w.failure});
    kept.back().samples = w.file->synced();
    files.tracks.emplace_back(w.name, w.file->release());
    w.file.reset();
  }
  files.note = std::move(note_);
  files.owner = std::move(owner_);
  if (!anything) failure.clear();  // nothing was recorded, so nothing was lost
  // A meeting the disk took nothing of keeps its note, where a quit says what it lost.
  if (kept.empty() && failure.empty()) files.remove();
  return KeptRecording(std::move(kept), std::move(files), std::move(failure));
}

// ---- Listing -------------------------------------------------------------------------------

namespace {

// The files of one meeting in the folder, by kind.
struct MeetingPaths {
  std::string started;
  std::map<std::string_view, fs::path> files;  // track name, kNoteName or kOwnerName
};

std::map<std::string, MeetingPaths> meetings_in(const fs::path& folder) {
  // Left by processes that died while making a file: none ever held a meeting's audio.
  remove_dead_temporaries(folder);
  std::map<std::string, MeetingPaths> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto parsed = parse_file_name(entry.path().filename().string());
    if (!parsed) continue;
    MeetingPaths& m = out[parsed->key];
    m.started = parsed->started;
    m.files[parsed->kind] = entry.path();
  }
  return out;
}

using Held = std::vector<std::pair<std::string_view, HeldFile>>;

// Takes every file of a meeting; false (holding nothing) when one is held elsewhere, or, where
// the filesystem refuses locks (`unsure`), when its owner note names a live process.
bool hold_all(const MeetingPaths& m, Held& out, bool& unsure) {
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

// The held files as one meeting's, its tracks in their order.
MeetingFiles files_of(Held&& held) {
  MeetingFiles out;
  for (std::string_view track : kTrackNames)
    for (auto& [kind, f] : held)
      if (kind == track) out.tracks.emplace_back(track, std::move(f));
  for (auto& [kind, f] : held) {
    if (kind == kNoteName) out.note = std::move(f);
    if (kind == kOwnerName) out.owner_file = std::move(f);
  }
  held.clear();
  return out;
}

void remove_all(Held& held) { files_of(std::move(held)).remove(); }

// The seconds a quit noted it could not keep, until they were told.
std::optional<double> untold_loss(const HeldFile& note) {
  const nlohmann::json text = read_note(note);
  const auto lost = text.find(kLostSeconds);
  const auto told = text.find(kLossTold);
  if (lost == text.end() || !lost->is_number() || lost->get<double>() <= 0) return std::nullopt;
  if (told != text.end() && told->is_boolean() && told->get<bool>()) return std::nullopt;
  return lost->get<double>();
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
// a meeting left with no track. Only a header that counts nothing says so: a length may be an
// old one a cache kept, and a track that cannot be looked at is offered all the same.
void drop_empty(Held& held) {
  std::erase_if(held, [](auto& f) {
    if (is_note(f.first)) return false;
    const auto size = track_file_size(f.second.fd());
    if (!size || size->counted > 0) return false;
    std::fprintf(stderr, "CorvaneApp: removed a meeting track that holds no audio: %s\n", f.second.path().c_str());
    f.second.remove();
    return true;
  });
  if (std::all_of(held.begin(), held.end(), [](const auto& f) { return is_note(f.first); })) {
    // Its loss not yet told, the note stays for the next start to say it; nothing is offered.
    if (std::any_of(held.begin(), held.end(),
                    [](const auto& f) { return f.first == kNoteName && untold_loss(f.second); }))
      held.clear();
    else
      remove_all(held);
  }
}

// Holds the files of a meeting that may be offered: `in_use` while a live process records or
// transcribes it, `removed` when nothing of it is left to offer (a meeting already saved, tracks
// without audio: removed), `not_found` when none of its files was there to hold.
HoldOutcome hold_offered(const MeetingPaths& m, Held& held, bool& unsure) {
  if (!hold_all(m, held, unsure)) return HoldOutcome::in_use;
  if (held.empty()) return HoldOutcome::not_found;
  if (drop_saved(held)) return HoldOutcome::removed;
  drop_empty(held);
  return held.empty() ? HoldOutcome::removed : HoldOutcome::held;
}

// The row of a held meeting: its tracks in their order, and the longest one's length.
UnfinishedRecording row_of(const std::string& key, const std::string& started, const Held& held, bool unsure) {
  UnfinishedRecording row{key, started, {}, 0, false, unsure};
  for (const auto& [kind, f] : held)
    if (kind == kNoteName) row.lost_seconds = untold_loss(f).value_or(0);
  for (std::string_view track : kTrackNames) {
    for (const auto& [kind, f] : held) {
      if (kind != track) continue;
      row.tracks.emplace_back(track);
      const auto size = track_file_size(f.fd());
      if (size) row.seconds = std::max(row.seconds, static_cast<double>(size->samples) / kTrackRate);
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
  MeetingPaths m;
  const std::string key(name);
  for (std::string_view kind : {kTrackNames[0], kTrackNames[1], kNoteName, kOwnerName}) {
    const fs::path path = folder / file_name(key, kind);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) m.files[kind] = path;
  }
  Held held;
  bool unsure = false;
  if (const HoldOutcome got = hold_offered(m, held, unsure); got != HoldOutcome::held) return got;
  out = HeldMeeting{row_of(key, *started, held, unsure), std::nullopt, local_time_point(*started),
                    files_of(std::move(held))};
  if (unsure) {
    // No lock keeps another session off while this one works on the meeting: its note does.
    auto owner = OwnerNote::claim(folder / file_name(key, kOwnerName));
    if (owner) out.files.owner = std::move(*owner);
  }
  if (out.files.note.fd() >= 0) {
    const nlohmann::json note = read_note(out.files.note);
    if (auto it = note.find("mode"); it != note.end() && it->is_string()) out.mode = it->get<std::string>();
    if (auto it = note.find("started_utc"); it != note.end() && it->is_number_integer())
      out.started = std::chrono::system_clock::from_time_t(it->get<std::time_t>());
  }
  return HoldOutcome::held;
}

std::vector<MeetingLoss> take_untold_losses(const fs::path& folder) {
  std::vector<MeetingLoss> out;
  for (const auto& [key, m] : meetings_in(folder)) {
    Held held;
    bool unsure = false;
    if (!hold_all(m, held, unsure) || held.empty()) continue;
    auto note = std::find_if(held.begin(), held.end(), [](const auto& f) { return f.first == kNoteName; });
    if (note == held.end()) continue;
    const std::optional<double> lost = untold_loss(note->second);
    if (!lost) continue;
    const bool whole = std::all_of(held.begin(), held.end(), [](const auto& f) { return is_note(f.first); });
    if (whole) {
      // Nothing else of it is left: told, it goes.
      remove_all(held);
    } else {
      nlohmann::json text = read_note(note->second);
      text[kLossTold] = true;
      if (!rewrite_note(note->second, text.dump())) continue;  // told once it can be marked, never twice
    }
    out.push_back({*lost, whole});
  }
  return out;
}

Result<std::vector<float>> HeldMeeting::read_track(std::size_t i) const {
  if (i >= files.tracks.size()) return make_error("no such track");
  return read_track_file(files.tracks[i].second.fd());
}

}  // namespace corvane::app
