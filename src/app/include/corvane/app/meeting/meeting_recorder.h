// The application's meetings: the one recording now (the captures' use, its tracks on disk), the
// stopped ones whose transcription runs, and those left on disk unfinished, to transcribe or
// delete. Main thread unless a comment says otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/core_bridge.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/app/meeting/system_audio_tap_session.h"
#include "corvane/app/platform/dispatch.h"
#include "corvane/app/workbench_window_controller.h"
#include "corvane/common/mutex.h"

namespace corvane::app {

// A stop while no meeting records.
inline constexpr char kMeetingNotRecording[] = "未在录制会议";  // code 3
// A kept meeting the page named is no longer there.
inline constexpr char kRecordingNotFound[] = "没有找到这段会议录音";
// Its files are held: it records or is transcribed, here or in another session on this data root.
inline constexpr char kRecordingInUse[] = "这段会议录音正在录制或转写，请稍后再试";
// It is being transcribed here.
inline constexpr char kRecordingTranscribing[] = "这段会议录音正在转写";

// The disk refuses the recording meeting's tracks, which wait in memory; and takes them again.
inline constexpr char kMeetingDiskRefused[] = "磁盘空间不足，会议录音暂存在内存中";
inline constexpr char kMeetingDiskWritten[] = "磁盘已有空间，会议录音已继续写入";
// The next start, of a meeting a quit kept only in part ("N" the seconds lost), or not at all
// (`whole`, "N" its length).
std::string lost_at_quit_text(double seconds, bool whole = false);

// A meeting or import saved without a word recognised in it.
inline constexpr char kNoSpeechRecognised[] = "没有识别到语音";

// Meeting modes that also record the sound of other applications.
bool is_online_meeting_mode(std::string_view mode);
// Ends a meeting or import job: the archive of a successful answer (with the answer's
// "speech_heard"), else the core's reason in the user's words (its answer goes to standard
// error). Any thread.
NativeResult meeting_outcome(const std::string& answer);
// The page's text for a meeting the core did not save: its answer (the reason in words that
// meeting_outcome gives), then where its recording is kept, how much of a track a write error cut
// short, or why a track could not be kept.
std::string kept_recording_text(const std::string& answer, const KeptRecording& kept);
// A saved meeting or import that holds no segment says why first in its notice: no speech was
// found, or (`demonstration`) the demonstration models, which recognise none, heard speech
// ("speech_heard").
void say_why_empty(NativeResult& outcome, bool demonstration);
// The outcome in one line, for the HUD while the workbench is closed: saved (with the first line
// of its notice) or not (with the first line of why). Nothing for an import the user cancelled.
std::optional<std::string> outcome_headline(const NativeResult& outcome, bool imported);
// What the page says of an end or return of the system audio `seconds` into the meeting, and
// whether a new helper follows.
std::string system_audio_notice_text(const SystemAudioNotice& notice);

class MeetingRecorder : public std::enable_shared_from_this<MeetingRecorder> {
 public:
  // The captures outlive the recorder.
  static std::shared_ptr<MeetingRecorder> create(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge,
                                                 MicCaptureSession& mic, SystemAudioTapSession& sys_tap);
  ~MeetingRecorder();

  // The "meeting-recordings" folder, once the core has named its data root.
  void set_folder(std::filesystem::path folder) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    folder_ = std::move(folder);
  }
  bool recording() const { return recording_; }
  // Runs on the main thread whenever the recording meeting's notices grew, so the page shows
  // them at once.
  void set_on_notice(std::function<void()> callback) { on_notice_ = std::move(callback); }
  // The mode of the last meeting started.
  const std::string& mode() const { return mode_; }

  // Starts the captures (the system's sound through `helper` when there is one) and the
  // tracks; a failure when it cannot.
  std::optional<NativeFailure> start(const std::string& mode, const std::optional<std::filesystem::path>& helper);
  // Stops the captures; the core transcribes in the background, titled by the start. Not
  // recording: `completion` fails at once.
  void stop(NativeCompletion completion);
  // The process ends: a meeting still recording stops and its tracks are closed on disk, their
  // places said on standard error; what the disk refused is said there too, and noted beside the
  // kept meeting for the next start. Answers the files kept.
  std::vector<std::filesystem::path> close_for_exit();
  // The seconds of the recording meeting that only memory holds while the disk refuses its tracks
  // (or no folder takes them), or, while none records, that the stopped meetings being
  // transcribed could not keep on disk: what a quit now would lose. None while nothing would be.
  std::optional<double> unwritten_seconds() const;
  // Runs on the main thread each time the disk takes every track of the recording meeting again.
  void set_on_written(std::function<void()> callback) { on_written_ = std::move(callback); }
  // What the start says of kept meetings a quit could not keep whole, once: a line each, each then
  // noted as said. The disk is read on the background pool; `completion` runs on the main thread,
  // only when there is something to say.
  void untold_losses(std::function<void(const std::vector<std::string>&)> completion);

  NativeMeetingState state() const EXCLUDES(mu_);
  // The kept meetings no other process holds, and those this one transcribes (marked), by name.
  // Reads the disk: any thread.
  std::vector<UnfinishedRecording> unfinished() const EXCLUDES(mu_);
  // Runs a kept meeting through the meeting road with its mode and start; a lone track kept
  // without its meeting's note is transcribed as an imported file. Once saved, its files go.
  // Its files are held on the background pool; `completion` runs on the main thread.
  void transcribe(const std::string& name, NativeCompletion completion) EXCLUDES(mu_);
  // Removes a kept meeting's files on the background pool; `completion` runs on the main thread.
  // One being transcribed here is refused at once, so a delete asked after a transcription is
  // refused whatever the disk does.
  void remove(const std::string& name, NativeDeleteCompletion completion) EXCLUDES(mu_);

 private:
  MeetingRecorder(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge, MicCaptureSession& mic,
                  SystemAudioTapSession& sys_tap)
      : dispatch_(dispatch), bridge_(std::move(bridge)), mic_(mic), sysTap_(sys_tap) {}
  void stop_captures(TrackTail& local, std::optional<TrackTail>& remote);
  // Main thread; a notice of an earlier meeting (`meeting` is its number) is dropped.
  void add_notice(int meeting, std::string line);
  // The writer found the disk refusing the meeting's tracks, or taking them all again. Main thread.
  void disk_changed(int meeting, bool refused);
  std::optional<std::filesystem::path> folder() const EXCLUDES(mu_);
  // Whether `name` is being transcribed here.
  bool transcribing(const std::string& name) const EXCLUDES(mu_);

  platform::Dispatch& dispatch_;
  std::shared_ptr<CoreBridge> bridge_;
  MicCaptureSession& mic_;
  SystemAudioTapSession& sysTap_;
  // What unfinished() reads from another thread; the main thread alone changes it. Never held
  // across the disk.
  mutable Mutex mu_;
  std::optional<std::filesystem::path> folder_ GUARDED_BY(mu_);
  bool recording_ = false;
  std::string mode_ = "offline_single";
  std::chrono::system_clock::time_point started_;
  std::chrono::steady_clock::time_point steady_started_;
  std::shared_ptr<MeetingClock> clock_;  // the recording meeting's: both tracks follow it
  int meeting_ = 0;                      // counts the starts, so a late notice finds its meeting gone
  // What happened to the recording meeting's sound, a line each, in order: shown on the page
  // while it records and in the notice of its outcome.
  std::vector<std::string> notices_;
  std::function<void()> on_notice_;
  std::function<void()> on_written_;
  // Said once a meeting each, however often the disk refuses and takes the tracks again.
  bool said_refused_ = false;
  bool said_written_ = false;
  // The recording meeting's tracks; its writer reads the captures.
  std::unique_ptr<MeetingTracks> tracks_;
  int stopped_transcribing_ = 0;    // stopped meetings whose answer has not come back
  std::size_t unkept_samples_ = 0;  // what their kept files lack, in the core's hands alone
  // Kept meetings being transcribed here, by name, as listed once their files were held (none
  // while they are being held); shared with the jobs, which fill their rows in.
  struct Transcriptions {
    // Held for each look at the folder and each hold of a meeting here: a look holds every
    // meeting's files for a moment, and a hold asked meanwhile would take them for another
    // session's.
    Mutex looking;
    Mutex mu;
    std::condition_variable changed;  // a row was filled in or let go
    std::map<std::string, std::optional<UnfinishedRecording>> rows GUARDED_BY(mu);
  };
  const std::shared_ptr<Transcriptions> transcribing_ = std::make_shared<Transcriptions>();
};

}  // namespace corvane::app
