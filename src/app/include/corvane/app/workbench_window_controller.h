// The workbench: the window showing the core's page and the bridge that carries the page's
// requests. "native." actions are answered here (permissions, the Obsidian folder, meetings,
// audio import, the microphones to choose from, whether the selection chord is ours); every
// other method goes unchanged to the core's JSON RPC entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/platform/audio_input.h"
#include "corvane/app/platform/dispatch.h"
#include "corvane/app/platform/global_input.h"
#include "corvane/app/platform/native_actions.h"
#include "corvane/app/platform/web_view.h"
#include "corvane/common/mutex.h"

namespace corvane::app {

inline constexpr char kWorkbenchScheme[] = "kestrune-ui";
inline constexpr char kWorkbenchPageUrl[] = "kestrune-ui://app/index.html";
inline constexpr char kWorkbenchHandler[] = "vpBridge";
inline constexpr char kObsidianConfirmLabel[] = "选择 Obsidian 库";
// The advised tiers asked for again while their packs download.
inline constexpr char kAdviceRunning[] = "正在下载建议档位的模型，请等待下载完成";
// Sent when the application cannot write its own reply object.
inline constexpr char kFallbackSuccess[] = R"({"ok":true,"data":{}})";
inline constexpr char kFallbackFailure[] = R"({"ok":false,"error":"unknown"})";

// What the workbench needs of the core: the RPC entry (method and params in, the response
// text out, never failing) and the page text (nothing when the core cannot give it).
struct WorkbenchCore {
  std::function<std::string(const std::string& method, const nlohmann::json& params)> dispatch_rpc;
  std::function<std::optional<std::string>()> ui_html;
};

// A native action that failed, with the text the page shows.
struct NativeFailure {
  std::string description;
};
// The archive of a finished meeting or import (a JSON object), or why there is none.
using NativeResult = std::variant<nlohmann::json, NativeFailure>;
using NativeCompletion = std::function<void(NativeResult)>;
// Nothing when the meeting started, else why it did not.
using NativeStartCompletion = std::function<void(std::optional<NativeFailure>)>;
// Receives whether a kept meeting was deleted, or why not.
using NativeDeleteCompletion = std::function<void(Status)>;

// Where the meetings stand, for a page that was loaded after they began.
struct NativeMeetingState {
  bool recording = false;
  std::string mode;      // of the recording meeting, else empty
  int transcribing = 0;  // stopped meetings whose transcript is not saved yet
  std::string notice;    // what happened to the recording meeting's sound, a line each
};

// The application's side of meetings, imports and settings changes.
class WorkbenchNativeDelegate {
 public:
  virtual ~WorkbenchNativeDelegate() = default;
  // Starts recording in `mode`; `completion` gets a failure when it cannot start. It may wait
  // for the user (the consent alert) and runs on the main thread.
  virtual void nativeStartMeeting(const std::string& mode, NativeStartCompletion completion) = 0;
  // Stops and transcribes; `completion` may run on any thread.
  virtual void nativeStopMeeting(NativeCompletion completion) = 0;
  // Asks for an audio file and transcribes it; `completion` may run on any thread.
  virtual void nativeImportAudioFile(NativeCompletion completion) = 0;
  // The settings changed through the page; re-read them. Main thread.
  virtual void nativeConfigDidUpdate() = 0;
  // The microphones the page offers for the setting `input_device`, or why there are none. Asks
  // the sound server and waits for it: any thread but the main one.
  virtual Result<std::vector<platform::InputDevice>> nativeInputDevices() = 0;
  // How the selection-translation chord stands: ours, held by another program, or unreachable
  // for want of the display server. Main thread.
  virtual platform::ChordState nativeSelectionChordState() { return platform::ChordState::none; }
  // Reads only. Main thread.
  virtual NativeMeetingState nativeMeetingState() { return {}; }
  // The meetings never saved that are left on disk, one row each, and those being transcribed
  // here (marked). Reads the disk: any thread but the main one.
  virtual std::vector<UnfinishedRecording> nativeUnfinishedRecordings() { return {}; }
  // Transcribes the listed meeting `name` as the meeting it was; once saved, its files go.
  // `completion` may run on any thread.
  virtual void nativeTranscribeRecording(const std::string& name, NativeCompletion completion) {
    (void)name;
    completion(NativeFailure{"unsupported"});
  }
  // Removes the listed meeting `name`; `completion` may run on any thread.
  virtual void nativeDeleteRecording(const std::string& name, NativeDeleteCompletion completion) {
    (void)name;
    completion(make_error("unsupported"));
  }
};

// Serves the page for every request of the scheme, whatever its path.
class MemoryUISchemeHandler {
 public:
  explicit MemoryUISchemeHandler(std::function<std::optional<std::string>()> ui_html);
  // 200 with the two header fields and the page, or the "KestruneUI" 500 failure.
  platform::SchemeAnswer serve(const std::optional<std::string>& url) const;

 private:
  std::function<std::optional<std::string>()> ui_html_;
};

// While the advised tiers' packs download, how often the application looks at the download.
inline constexpr std::chrono::seconds kAdviceFollowEvery{1};
// While the window is on the screen, how often the application looks at how the models stand for
// what nobody announces (a worker that ended, files put in the models folder).
inline constexpr std::chrono::seconds kStateLookEvery{60};

// The page's name of a chord state: "none", "taken", "held_elsewhere" or "no_display".
std::string_view chord_state_name(platform::ChordState state);

// A navigation may go ahead only to the application's scheme (compared case-sensitively).
bool workbench_navigation_allowed(const std::optional<std::string>& url);

// A page message that passed validation.
struct WorkbenchBridgeMessage {
  int64_t id = 0;
  std::string method;
  nlohmann::json params;  // always an object
};
// Reads a page message: an object with an integer "id" and a string "method"; "params" that
// is not an object counts as empty. Nothing for anything else (such a message gets no reply).
std::optional<WorkbenchBridgeMessage> read_bridge_message(const std::optional<std::string>& body_json);

// `response` as the page may show it: a failure's error in the user's words (the core's own
// text is written to standard error, naming `method`); anything else unchanged.
std::string reply_in_user_words(std::string_view method, const std::string& response);

// The reply script for `id`, the response text carried as a JSON string literal; nothing
// when the text cannot be written as one (it is not valid UTF-8).
std::optional<std::string> workbench_reply_script(int64_t id, std::string_view response_text);

class WorkbenchWindowController : public std::enable_shared_from_this<WorkbenchWindowController> {
 public:
  // Builds the window and view, registers the handler and the policy, starts the first load.
  static std::shared_ptr<WorkbenchWindowController> create(platform::Dispatch& dispatch, WorkbenchCore core,
                                                           platform::NativeActions& native,
                                                           const platform::WebViewFactory& make_view);
  // Held weakly: meetings and imports get no reply while it is empty.
  void setNativeDelegate(std::weak_ptr<WorkbenchNativeDelegate> delegate);

  // Shows, raises and focuses the window, then refreshes the page; the application looks at how
  // the models stand once a kStateLookEvery until the window leaves the screen. Main thread.
  void showAndFocus();
  // Whether the window is on the screen, where its page shows what happens. Main thread.
  bool isOnScreen() const { return web_view_ && web_view_->on_screen(); }
  // Tells the page to refresh (queued on the main thread); any thread.
  void notifyRefresh();
  // Tells the page that how the models or the selection chord stand may have changed, so that it
  // reads them again (queued on the main thread); any thread. The page reads them only when told,
  // on entering a section and, during a download, once a second.
  void notifyStateChanged();

  // A message from the page's script handler. Main thread.
  void didReceiveScriptMessage(const std::string& handler, const std::optional<std::string>& body_json);
  // The window and view settings.
  static platform::WebViewSettings view_settings();

 private:
  WorkbenchWindowController(platform::Dispatch& dispatch, WorkbenchCore core, platform::NativeActions& native);
  void handleNativeAction(const WorkbenchBridgeMessage& message);
  // Runs `script` (a literal) in the page on the main thread; any thread.
  void notifyPage(const char* script);
  void forwardRpc(int64_t id, const std::string& method, const nlohmann::json& params);
  void resolveRequest(int64_t id, const std::string& response_text);
  void pickObsidianFolder(int64_t id);
  // Runs `job` on the background queue while the controller lives.
  void runInBackground(std::function<void(WorkbenchWindowController&)> job);
  // As runInBackground, with the delegate (null when there is none) for the job's length.
  void askDelegateInBackground(std::function<void(WorkbenchWindowController&, WorkbenchNativeDelegate*)> job);
  void listInputDevices(int64_t id);
  void listUnfinishedRecordings(int64_t id);
  void replyWithNativeResult(int64_t id, const NativeResult& result);
  // Replies with a meeting's or an import's outcome and keeps it as the latest of its `kind` until
  // a page says it showed it: the page asking may be let go before the outcome comes.
  void replyWithOutcome(int64_t id, const std::string& kind, const NativeResult& result) EXCLUDES(messages_mu_);
  // Drops the kept messages a page showed (`params.shown`) and answers the others.
  void answerMessages(int64_t id, const nlohmann::json& params) EXCLUDES(messages_mu_);
  // The advised tiers taken while their packs are missing: the packs are downloaded one after
  // the other and the tiers switched after the last, whether or not the page still lives. The
  // reply to `id` is the first download's start. Main thread, as are the steps below.
  void adoptAdvice(int64_t id, const nlohmann::json& params);
  // Starts the next pack's download; `id` is answered with its start when given.
  void downloadAdvisedPack(std::optional<int64_t> id);
  void adviceDownloadStarted(std::optional<int64_t> id, const std::string& answer);
  void followAdvice();
  void adviceDownloadStands(const std::string& answer);
  // Ends the advice: `result` is "switched", "failed", "cancelled", "not_started" or "not_switched".
  void endAdvice(const std::string& result, const std::string& error = "");
  // The look at how the models stand, due kStateLookEvery from now unless one is due already.
  void armStateLook();
  // Reads "models.status" in the background and tells the page when the answer differs from the
  // last one the page was given; looks again only while the window is on the screen.
  void lookAtState();
  void replySuccess(int64_t id, const nlohmann::json& data);
  void replyFailure(int64_t id, const std::string& description);
  void replyObject(int64_t id, const nlohmann::json& reply, const char* fallback);
  static void release_on_main(std::shared_ptr<WorkbenchWindowController> self);

  platform::Dispatch& dispatch_;
  WorkbenchCore core_;
  platform::NativeActions& native_;
  MemoryUISchemeHandler scheme_handler_;
  std::unique_ptr<platform::WebView> web_view_;
  std::weak_ptr<WorkbenchNativeDelegate> delegate_;
  // What the page was told that it must not miss, by kind, each numbered in order.
  struct KeptMessage {
    int64_t seq = 0;
    std::string kind;
    nlohmann::json reply;
  };
  // The advice being carried out (the tiers and the packs still to download), and how the last
  // one ended; main thread.
  struct Advice {
    std::string offline_tier, llm_tier;
    std::vector<std::string> packs;
    std::optional<std::string> mirror;
  };
  std::optional<Advice> advice_;
  nlohmann::json advice_end_;
  Mutex messages_mu_;
  std::vector<KeptMessage> messages_ GUARDED_BY(messages_mu_);
  int64_t last_message_ GUARDED_BY(messages_mu_) = 0;
  bool state_look_due_ = false;  // main thread
  Mutex page_state_mu_;
  std::optional<std::string> page_models_status_ GUARDED_BY(page_state_mu_);  // the last the page was given
};

}  // namespace corvane::app
