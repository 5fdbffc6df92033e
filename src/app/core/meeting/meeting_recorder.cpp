#include "corvane/app/meeting/meeting_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/common/gcc_string_alarm.h"
#include "corvane/common/json.h"
#include "corvane/common/reason.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

// How long a look at the kept meetings waits for a transcription's files being held here.
constexpr std::chrono::seconds kHoldWait{10};

// "3:07" for 187.4 s, "2:00:00" from an hour on: the whole seconds a kept prefix holds.
std::string minutes_seconds(double seconds) {
  const long whole = static_cast<long>(std::floor(std::max(seconds, 0.0)));
  char buf[48];
  if (whole < 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld", whole / 60, whole % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  return buf;
}

// The dialogue a successful meeting answer saved.
std::string saved_archive_id(const NativeResult& outcome) {
  const auto* archive = std::get_if<nlohmann::json>(&outcome);
  const auto id = archive ? archive->find("archive_id") : nlohmann::json::const_iterator();
  return archive && id != archive->end() && id->is_string() ? id->get<std::string>() : std::string();
}

// The lines one under the other.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace

bool is_online_meeting_mode(std::string_view mode) {
  return mode == "online_1v1" || mode == "online_group" || mode == "online_dual";
}

NativeResult meeting_outcome(const std::string& answer) {
  auto v = corvane::json::parse(answer);
  std::string reason = answer;
  if (v && v->is_object()) {
    const auto ok = v->find("ok");
    const auto archive = v->find("archive");
    if (ok != v->end() && ok->is_boolean() && ok->get<bool>() && archive != v->end() && archive->is_object()) {
      nlohmann::json saved = *archive;
      if (const auto heard = v->find("speech_heard"); heard != v->end() && heard->is_boolean())
        saved["speech_heard"] = *heard;
      return saved;
    }
    const auto error = v->find("error");
    if (error != v->end() && error->is_string()) reason = error->get<std::string>();
  }
  // The user reads what failed in words; the core's own answer stays in the log.
  std::fprintf(stderr, "CorvaneApp: the meeting was not saved: %s\n", answer.c_str());
  return NativeFailure{failure_words(reason)};
}

void say_why_empty(NativeResult& outcome, bool demonstration) {
  auto* archive = std::get_if<nlohmann::json>(&outcome);
  if (!archive || saved_archive_id(outcome).empty()) return;
  const auto turns = archive->find("turns");
  if (turns != archive->end() && turns->is_array() && !turns->empty()) return;
  // The demonstration models' words are for speech they made nothing of; silence is silence.
  const auto heard = archive->find("speech_heard");
  const bool unrecognised = heard != archive->end() && heard->is_boolean() && heard->get<bool>();
  const std::string why = demonstration && unrecognised ? kDemonstrationModelsNotice : kNoSpeechRecognised;
  const auto notice = archive->find("notice");
  const std::string rest = notice != archive->end() && notice->is_string() ? notice->get<std::string>() : "";
  (*archive)["notice"] = rest.empty() ? why : why + "\n" + rest;
}

std::optional<std::string> outcome_headline(const NativeResult& outcome, bool imported) {
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  if (const auto* failure = std::get_if<NativeFailure>(&outcome))
    return std::string(imported ? "音频未能转写：" : "会议未保存：") + first_line(failure->description);
  if (saved_archive_id(outcome).empty()) return std::nullopt;
  const auto& archive = std::get<nlohmann::json>(outcome);
  const auto notice = archive.find("notice");
  std::string line = imported ? "导入的音频已转写" : "会议记录已保存";
  if (notice != archive.end() && notice->is_string() && !notice->get<std::string>().empty())
    line += "：" + first_line(notice->get<std::string>());
  return line;
}

CORVANE_GCC12_STRING_ALARM_OFF
std::string kept_recording_text(const std::string& answer, const KeptRecording& kept) {
  std::string text = answer;
  if (!kept.tracks().empty()) {
    text += "\n会议录音已保留，可稍后导入转写：";
    for (const KeptTrack& t : kept.tracks()) text += "\n" + t.file.string();
  }
  for (const KeptTrack& t : kept.tracks())
    if (!t.whole) text += "\n会议录音只保存了前 " + minutes_seconds(t.seconds) + "：" + failure_words(t.failure);
  if (!kept.failure().empty()) text += "\n会议录音未能保留：" + failure_words(kept.failure());
  return text;
}
CORVANE_GCC12_STRING_ALARM_ON

std::string system_audio_notice_text(const SystemAudioNotice& notice) {
  const std::string at = "（" + minutes_seconds(notice.seconds) + "）";
  if (notice.kind == SystemAudioNotice::Kind::Resumed) return "系统声音已恢复" + at;
  std::string then;
  if (notice.will_retry)
    then = "，正在重新连接…";
  else if (notice.gave_up)
    then = notice.cause == SystemAudioNotice::Cause::NotStarted ? "；已停止录制系统声音"
                                                                : "；多次重新连接未成功，已停止录制系统声音";
  return "系统声音已停止" + at + "：" + system_audio_end_reason(notice) + then;
}

std::shared_ptr<MeetingRecorder> MeetingRecorder::create(platform::Dispatch& dispatch,
                                                         std::shared_ptr<CoreBridge> bridge, MicCaptureSession& mic,
                                                         SystemAudioTapSession& sys_tap) {
  return std::shared_ptr<MeetingRecorder>(new MeetingRecorder(dispatch, std::move(bridge), mic, sys_tap));
}

// The writer reads the captures, so it goes before them.
MeetingRecorder::~MeetingRecorder() { tracks_.reset(); }

std::optional<NativeFailure> MeetingRecorder::start(const std::string& mode, const std::optional<fs::path>& helper) {
  const int meeting = ++meeting_;
  notices_.clear();
  said_refused_ = said_written_ = false;
  steady_started_ = std::chrono::steady_clock::now();
  // Both arrive on the captures' threads; the meeting goes on with what it still has.
  platform::Dispatch& dispatch = dispatch_;
  mic_.set_on_failure([weak = weak_from_this(), &dispatch, meeting,
                       since = steady_started_](const std::string& reason) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - since;
    dispatch.post_main(
        [weak, meeting, line = "麦克风已停止（" + minutes_seconds(seconds.count()) + "）：" + failure_words(reason)] {
          if (auto self = weak.lock()) self->add_notice(meeting, line);
        });
  });
  sysTap_.set_on_notice([weak = weak_from_this(), &dispatch, meeting](const SystemAudioNotice& notice) {
    if (notice.kind == SystemAudioNotice::Kind::Ended)
      std::fprintf(stderr, "CorvaneApp: the system audio helper ended: %s\n", notice.detail.c_str());
    dispatch.post_main([weak, meeting, line = system_audio_notice_text(notice)] {
      if (auto self = weak.lock()) self->add_notice(meeting, line);
    });
  });
  // Both tracks follow one clock from here: what a capture misses is silence of its length.
  clock_ = std::make_shared<MeetingClock>([&dispatch] { return dispatch.now(); });
  if (Status started = mic_.start(clock_); !started) return NativeFailure{started.error().message};
  if (helper) {
    if (Status tapped = sysTap_.start(helper->string(), std::nullopt, clock_); !tapped) {
      (void)mic_.stop();
      return NativeFailure{tapped.error().message};
    }
  }
  // Without a helper an online meeting records the microphone alone, without a message.
  mode_ = mode;
  started_ = std::chrono::system_clock::now();
  if (const std::optional<fs::path> folder = this->folder()) {
    // What the writer has on disk leaves the captures' memory.
    std::vector<MeetingTracks::Track> tracks;
    tracks.push_back({"microphone",
                      [this](std::size_t from, std::size_t limit, std::vector<float>& out,
                             std::vector<TrackRevision>& revised) { mic_.copy_recorded(from, out, &revised, limit); },
                      [this](std::size_t upto) { mic_.release_recorded(upto); }});
    if (helper)
      tracks.push_back(
          {"system-audio",
           [this](std::size_t from, std::size_t limit, std::vector<float>& out, std::vector<TrackRevision>& revised) {
             sysTap_.copy_received(from, out, &revised, limit);
           },
           [this](std::size_t upto) { sysTap_.release_received(upto); }});
    // Said on the writer's thread; the meeting goes on either way.
    auto on_disk = [weak = weak_from_this(), &dispatch, meeting](bool refused) {
      dispatch.post_main([weak, meeting, refused] {
        if (auto self = weak.lock()) self->disk_changed(meeting, refused);
      });
    };
    tracks_ = MeetingTracks::start(*folder, started_, mode, std::move(tracks), MeetingTracks::kSyncPeriod,
                                   std::move(on_disk));
  }
  recording_ = true;
  return std::nullopt;
}

void MeetingRecorder::stop_captures(TrackTail& local, std::optional<TrackTail>& remote) {
  recording_ = false;
  clock_->end();  // both tracks end on the same sample
  // The writer reads and releases the captures: it does neither once they have stopped, so each
  // tail starts where the writer's last release left it.
  if (tracks_) tracks_->stop_writer();
  local = mic_.stop();
  if (is_online_meeting_mode(mode_)) remote = sysTap_.stop();
}

namespace {

// The tails as the writer's finish() takes them.
std::vector<MeetingTracks::Tail> tails_of(const TrackTail& local, const std::optional<TrackTail>& remote) {
  return {{local.first, local.samples, local.revised},
          remote ? MeetingTracks::Tail{remote->first, remote->samples, remote->revised} : MeetingTracks::Tail{}};
}

// What the kept files lack of the longer-cut track: the samples the disk refused at the end.
std::size_t lost_samples(const KeptRecording& kept, const TrackTail& local, const std::optional<TrackTail>& remote) {
  std::size_t lost = 0;
  const auto count = [&](std::string_view name, const TrackTail& tail) {
    std::size_t on_disk = 0;
    for (const KeptTrack& t : kept.tracks())
      if (t.track == name) on_disk = t.samples;
    const std::size_t recorded = tail.first + tail.samples.size();
    lost = std::max(lost, recorded - std::min(recorded, on_disk));
  };
  count("microphone", local);
  if (remote) count("system-audio", *remote);
  return lost;
}

// Track `name` whole, as the core takes it: read back from its kept file (whole or cut short by a
// write error) followed by what its capture still held beyond that, or, without a file, the
// capture's tail (which then starts at 0).
Result<std::vector<float>> whole_track(const KeptRecording& kept, std::string_view name, TrackTail tail) {
  auto read = kept.read(name);
  if (!read) return std::move(tail.samples);
  if (!*read) return read->error();
  std::vector<float> samples = std::move(**read);
  if (samples.size() < tail.first) return make_error("the track lost what it released");
  // Whole: the file holds the tail too.
  if (samples.size() >= tail.first + tail.samples.size()) return samples;
  samples.resize(tail.first);
  samples.insert(samples.end(), tail.samples.begin(), tail.samples.end());
  return samples;
}

}  // namespace

void MeetingRecorder::disk_changed(int meeting, bool refused) {
  if (meeting != meeting_ || !recording_) return;
  if (refused) {
    if (!std::exchange(said_refused_, true)) add_notice(meeting, kMeetingDiskRefused);
    return;
  }
  if (said_refused_ && !std::exchange(said_written_, true)) add_notice(meeting, kMeetingDiskWritten);
  if (on_written_) on_written_();
}

std::optional<double> MeetingRecorder::unwritten_seconds() const {
  if (!recording_)
    return unkept_samples_ > 0 ? std::optional(static_cast<double>(unkept_samples_) / MeetingClock::kRate)
                               : std::nullopt;
  const std::size_t due = clock_->due();
  std::size_t written = 0;
  if (tracks_) {
    const MeetingTracks::OnDisk on = tracks_->on_disk();
    if (!on.refused) return std::nullopt;
    written = on.samples;
  }
  return static_cast<double>(due - std::min(due, written)) / MeetingClock::kRate;
}

std::string lost_at_quit_text(double seconds, bool whole) {
  const std::string n = std::to_string(std::max(1L, std::lround(seconds)));
  if (whole) return "上次退出时磁盘空间不足，会议录音（" + n + " 秒）全部未能保存";
  return "上次退出时磁盘空间不足，会议录音的最后 " + n + " 秒未能保存；其余部分可在会议页转写";
}

void MeetingRecorder::untold_losses(std::function<void(const std::vector<std::string>&)> completion) {
  const std::optional<fs::path> folder = this->folder();
  if (!folder) return;
  platform::Dispatch& dispatch = dispatch_;
  dispatch.post_background([weak = weak_from_this(), &dispatch, folder = *folder, rows = transcribing_,
                            completion = std::move(completion)]() mutable {
    std::vector<std::string> lines;
    {
      MutexLock look(rows->looking);
      for (const MeetingLoss& loss : take_untold_losses(folder))
        lines.push_back(lost_at_quit_text(loss.seconds, loss.whole));
    }
    if (lines.empty() || weak.expired()) return;
    dispatch.post_main([lines = std::move(lines), completion = std::move(completion)] { completion(lines); });
  });
}

void MeetingRecorder::add_notice(int meeting, std::string line) {
  if (meeting != meeting_ || !recording_) return;  // said of a meeting that is over: too late to show
  notices_.push_back(std::move(line));
  if (on_notice_) on_notice_();
}

void MeetingRecorder::stop(NativeCompletion completion) {
  if (!recording_) return completion(NativeFailure{kMeetingNotRecording});
  TrackTail local;
  std::optional<TrackTail> remote;
  stop_captures(local, remote);
  ++stopped_transcribing_;
  platform::Dispatch& dispatch = dispatch_;
  dispatch.post_background([weak = weak_from_this(), &dispatch, bridge = bridge_, local = std::move(local),
                            remote = std::move(remote), mode = mode_, title = meeting_title(started_),
                            notice = joined(notices_), tracks = std::shared_ptr<MeetingTracks>(std::move(tracks_)),
                            completion = std::move(completion)]() mutable {
    // Whole on disk (and held) before the core sees it: whatever the core's answer, the audio
    // is not lost, and no other session offers it meanwhile.
    KeptRecording kept =
        tracks ? tracks->finish(tails_of(local, remote)) : KeptRecording({}, {}, "the core names no data folder");
    // What the disk refused is in the core's hands alone until it answers: a quit meanwhile loses it.
    const std::size_t lost = lost_samples(kept, local, remote);
    if (lost > 0 && !weak.expired())
      dispatch.post_main([weak, lost] {
        if (auto self = weak.lock()) self->unkept_samples_ += lost;
      });
    // The core hears the tracks as the files hold them; the tails go before it works.
    Result<std::vector<float>> microphone = whole_track(kept, "microphone", std::move(local));
    std::optional<Result<std::vector<float>>> system;
    if (remote) system = whole_track(kept, "system-audio", std::move(*remote));
    std::string answer;
    if (!microphone) {
      answer = microphone.error().message;
    } else if (system && !*system) {
      answer = system->error().message;
    } else {
      std::optional<std::span<const float>> heard;
      if (system) heard = std::span<const float>(**system);
      answer = bridge->process_meeting_pcm(*microphone, heard, mode, title);
    }
    NativeResult outcome = meeting_outcome(answer);
    if (std::holds_alternative<NativeFailure>(outcome)) {
      std::string& description = std::get<NativeFailure>(outcome).description;
      description = kept_recording_text(description, kept) + (notice.empty() ? "" : "\n" + notice);
    } else {
      kept.discard(saved_archive_id(outcome));
      if (!notice.empty()) std::get<nlohmann::json>(outcome)["notice"] = notice;
    }
    if (weak.expired()) return;
    dispatch.post_main([weak, lost, outcome = std::move(outcome), completion = std::move(completion)] {
      if (auto self = weak.lock()) {
        --self->stopped_transcribing_;
        self->unkept_samples_ -= lost;
      }
      completion(outcome);
    });
  });
}

std::vector<fs::path> MeetingRecorder::close_for_exit() {
  if (!recording_) return {};
  TrackTail local;
  std::optional<TrackTail> remote;
  stop_captures(local, remote);
  std::unique_ptr<MeetingTracks> tracks = std::move(tracks_);
  KeptRecording kept = tracks ? tracks->finish(tails_of(local, remote)) : KeptRecording();
  // What the disk still refused ends with the process: said, and noted beside what is kept, so
  // the next start says it.
  if (const std::size_t lost = lost_samples(kept, local, remote); lost > 0) {
    const double seconds = static_cast<double>(lost) / MeetingClock::kRate;
    std::fprintf(stderr, "CorvaneApp: the disk refused the meeting's last %.1f s, which are lost\n", seconds);
    kept.note_loss(seconds);
  }
  for (const KeptTrack& t : kept.tracks()) {
    std::fprintf(stderr,
                 "CorvaneApp: the meeting was still recording; its track is kept for a later transcription: %s\n",
                 t.file.c_str());
    if (!t.whole)
      std::fprintf(stderr, "CorvaneApp: only the first %s of %s were written: %s\n", minutes_seconds(t.seconds).c_str(),
                   t.file.c_str(), t.failure.c_str());
  }
  if (!kept.failure().empty() || (!tracks && !local.samples.empty()))
    std::fprintf(stderr, "CorvaneApp: the meeting was still recording; a track could not be kept: %s\n",
                 kept.failure().empty() ? "no data folder" : kept.failure().c_str());
  std::fflush(stderr);
  return kept.files();
}

std::optional<fs::path> MeetingRecorder::folder() const {
  MutexLock lock(mu_);
  return folder_;
}

bool MeetingRecorder::transcribing(const std::string& name) const {
  MutexLock lock(transcribing_->mu);
  return transcribing_->rows.contains(name);
}

NativeMeetingState MeetingRecorder::state() const {
  int kept = 0;
  {
    MutexLock lock(transcribing_->mu);
    kept = static_cast<int>(transcribing_->rows.size());
  }
  MutexLock lock(mu_);
  return {recording_, recording_ ? mode_ : std::string(), stopped_transcribing_ + kept,
          recording_ ? joined(notices_) : std::string()};
}

std::vector<UnfinishedRecording> MeetingRecorder::unfinished() const {
  const std::optional<fs::path> folder = this->folder();
  if (!folder) return {};
  std::map<std::string, UnfinishedRecording> rows;
  {
    MutexLock look(transcribing_->looking);
    for (UnfinishedRecording& row : list_unfinished_recordings(*folder)) rows.emplace(row.name, std::move(row));
  }
  // A transcription here may have begun or ended while the disk was read (its files held or let
  // go under the read): what this process says now decides, and the meeting shows once. One whose
  // files were being held as the disk was read is waited for, as it is listed in a moment.
  {
    Transcriptions& t = *transcribing_;
    MutexLock lock(t.mu);
    const auto unsettled = [&]() REQUIRES(t.mu) {
      return std::any_of(t.rows.begin(), t.rows.end(),
                         [&](const auto& r) { return !r.second && !rows.contains(r.first); });
    };
    for (const auto limit = std::chrono::steady_clock::now() + kHoldWait; unsettled();)
      if (!t.mu.wait_until(t.changed, limit)) break;
    for (const auto& [name, row] : t.rows) {
      if (row) {
        rows.insert_or_assign(name, *row);
      } else if (auto it = rows.find(name); it != rows.end()) {
        it->second.transcribing = true;
      }
    }
  }
  std::vector<UnfinishedRecording> listed;
  for (auto& [name, row] : rows) listed.push_back(std::move(row));
  return listed;
}

namespace {

// Holds the kept meeting `name` while no look at the folder holds its files.
HoldOutcome hold(Mutex& looking, const std::optional<fs::path>& folder, const std::string& name, HeldMeeting& out) {
  if (!folder) return HoldOutcome::not_found;
  MutexLock look(looking);
  return hold_unfinished_recording(*folder, name, out);
}

// Why a kept meeting cannot be held, in the page's words: to a transcription, one whose leftovers
// were removed is as missing as one that was never there.
NativeFailure hold_failure(HoldOutcome outcome) {
  return NativeFailure{outcome == HoldOutcome::in_use ? kRecordingInUse : kRecordingNotFound};
}

}  // namespace

// The job never holds the recorder, so its last reference cannot go on the job's thread: it
// reaches the dispatcher directly (which outlives it) and tests the weak reference.
void MeetingRecorder::remove(const std::string& name, NativeDeleteCompletion completion) {
  if (transcribing(name)) return completion(make_error(kRecordingTranscribing));
  platform::Dispatch& dispatch = dispatch_;
  dispatch.post_background([weak = weak_from_this(), &dispatch, folder = this->folder(), name, rows = transcribing_,
                            completion = std::move(completion)]() mutable {
    HeldMeeting held;
    const HoldOutcome got = hold(rows->looking, folder, name, held);
    // Leftovers the hold removed (its notes, once its track was deleted by hand) were what the
    // user asked to delete: that is a delete done.
    Status removed;
    if (got == HoldOutcome::held)
      held.remove();
    else if (got != HoldOutcome::removed)
      removed = make_error(hold_failure(got).description);
    if (weak.expired()) return;
    dispatch.post_main([removed = std::move(removed), completion = std::move(completion)] { completion(removed); });
  });
}

void MeetingRecorder::transcribe(const std::string& name, NativeCompletion completion) {
  if (transcribing(name)) return completion(NativeFailure{kRecordingTranscribing});
  {
    // Known at once, before its files are held: a second request or a delete asked after this
    // one is refused as a transcription's.
    MutexLock lock(transcribing_->mu);
    transcribing_->rows[name] = std::nullopt;
  }
  platform::Dispatch& dispatch = dispatch_;
  dispatch.post_background([weak = weak_from_this(), &dispatch, bridge = bridge_, folder = this->folder(), name,
                            rows = transcribing_, completion = std::move(completion)]() mutable {
    const auto settle = [&](const std::optional<UnfinishedRecording>& row) {
      {
        MutexLock lock(rows->mu);
        if (row)
          rows->rows[name] = row;
        else
          rows->rows.erase(name);
      }
      rows->changed.notify_all();
    };
    auto held = std::make_shared<HeldMeeting>();
    if (const HoldOutcome got = hold(rows->looking, folder, name, *held); got != HoldOutcome::held) {
      settle(std::nullopt);
      if (weak.expired()) return;
      dispatch.post_main([completion = std::move(completion), failure = hold_failure(got)] { completion(failure); });
      return;
    }
    held->listed.transcribing = true;
    settle(held->listed);
    std::vector<float> local;
    std::optional<std::vector<float>> remote;
    std::string failure;
    for (std::size_t i = 0; i < held->listed.tracks.size() && failure.empty(); ++i) {
      auto samples = held->read_track(i);
      if (!samples)
        failure = samples.error().message;
      else if (held->listed.tracks[i] == "system-audio")
        remote = std::move(*samples);
      else
        local = std::move(*samples);
    }
    std::string answer;
    if (!failure.empty()) {
      answer = failure;
    } else if (!held->mode && held->listed.tracks.size() == 1) {
      // A track kept before meetings noted their mode: an imported file, named by its file.
      const std::vector<float>& only = remote ? *remote : local;
      answer = bridge->process_meeting_pcm(only, std::nullopt, "imported_file",
                                           held->files.tracks[0].second.path().stem().string());
    } else {
      const std::string mode = held->mode.value_or(remote ? "online_group" : "offline_single");
      std::optional<std::span<const float>> system;
      if (remote) system = std::span<const float>(*remote);
      answer = bridge->process_meeting_pcm(local, system, mode, meeting_title(held->started));
    }
    NativeResult outcome = meeting_outcome(answer);
    // Saved as a dialogue: its files are no longer needed.
    if (std::holds_alternative<nlohmann::json>(outcome)) held->remove(saved_archive_id(outcome));
    held.reset();
    if (weak.expired()) return;
    // Let go on the main thread, where the page learns the outcome: a look meanwhile still
    // shows the meeting as being transcribed.
    dispatch.post_main([rows, name, outcome = std::move(outcome), completion = std::move(completion)] {
      {
        MutexLock lock(rows->mu);
        rows->rows.erase(name);
      }
      rows->changed.notify_all();
      completion(outcome);
    });
  });
}

}  // namespace corvane::app
