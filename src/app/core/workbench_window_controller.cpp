/*
 * Serves the workbench page from memory over its own scheme and carries the page's bridge
 * messages. Each message is parsed and then either run as a core RPC on the background pool or
 * handled as a native action; the answer reaches the page as a resolve script evaluated on the
 * main thread. Background jobs hold only weak references, and any strong reference they take is
 * dropped on the main thread through release_on_main. Beyond per-request replies, the controller
 * keeps one outcome message per kind of long native action, follows an advised pack download by
 * polling, and on a timer compares the models status with the page's last copy to tell the page
 * when it changed.
 */
#include "corvane/app/workbench_window_controller.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "corvane/common/reason.h"

namespace corvane::app {

using Json = nlohmann::json;

// The generator is kept rather than its text, so every request gets the page as it is at that
// moment.
MemoryUISchemeHandler::MemoryUISchemeHandler(std::function<std::optional<std::string>()> ui_html)
    : ui_html_(std::move(ui_html)) {}

// A missing generator, or one that yields nothing, gives a 500 failure in the scheme error domain
// instead of a response. An absent or empty url is answered as the workbench page url, and
// no-store keeps the view from caching a page that is rebuilt each time.
platform::SchemeAnswer MemoryUISchemeHandler::serve(const std::optional<std::string>& url) const {
  platform::SchemeAnswer answer;
  std::optional<std::string> page = ui_html_ ? ui_html_() : std::nullopt;
  if (!page) {
    answer.failure = {platform::kSchemeErrorDomain, 500};
    return answer;
  }
  platform::SchemeResponse r;
  r.url = url && !url->empty() ? *url : std::string(kWorkbenchPageUrl);
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = std::move(*page);
  answer.response = std::move(r);
  return answer;
}

// Gives the name the page receives; none, and any value the switch does not list, fall through to
// "none".
std::string_view chord_state_name(platform::ChordState state) {
  switch (state) {
    case platform::ChordState::taken: return "taken";
    case platform::ChordState::held_elsewhere: return "held_elsewhere";
    case platform::ChordState::no_display: return "no_display";
    case platform::ChordState::none: break;
  }
  return "none";
}

// The scheme is the text before the first colon and must equal the workbench scheme exactly. An
// absent url, or one with no colon, is refused.
bool workbench_navigation_allowed(const std::optional<std::string>& url) {
  if (!url) return false;
  auto colon = url->find(':');
  return colon != std::string::npos && url->compare(0, colon, kWorkbenchScheme) == 0;
}

// Parsing is done without exceptions: bad JSON yields a discarded value, which fails the object
// test. A message needs an id and a string method; params default to an empty object when missing
// or not an object.
std::optional<WorkbenchBridgeMessage> read_bridge_message(const std::optional<std::string>& body_json) {
  if (!body_json) return std::nullopt;
  Json body = Json::parse(*body_json, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("id");
  auto method = body.find("method");
  if (id == body.end() || method == body.end() || !method->is_string()) return std::nullopt;
  WorkbenchBridgeMessage m;
  // Script numbers carry no integer type: an integral value in range is an integer.
  if (id->is_number_integer()) {
    // An unsigned id above the int64 maximum would wrap negative when read as int64, so it is
    // refused.
    if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    m.id = id->get<int64_t>();
  } else if (id->is_number_float()) {
    double v = id->get<double>();
    // A float id is taken only when it is finite, whole and within the bound: 3.0 becomes 3, while
    // 3.5, NaN or infinity drop the message.
    if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) > 9007199254740992.0) return std::nullopt;
    m.id = static_cast<int64_t>(v);
  } else {
    return std::nullopt;
  }
  m.method = method->get<std::string>();
  auto params = body.find("params");
  m.params = params != body.end() && params->is_object() ? std::move(*params) : Json::object();
  return m;
}

// Replies without the compact text "ok":false are returned without parsing. Only a string error
// that failure_words actually rewrites is replaced; the raw text goes to standard error with the
// method name, and the reply is re-serialized.
std::string reply_in_user_words(std::string_view method, const std::string& response) {
  if (response.find("\"ok\":false") == std::string::npos) return response;
  Json reply = Json::parse(response, nullptr, false);
  if (!reply.is_object()) return response;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return response;
  const std::string raw = error->get<std::string>();
  std::string words = failure_words(raw);
  if (words == raw) return response;
  std::fprintf(stderr, "CorvaneApp: %.*s failed: %s\n", static_cast<int>(method.size()), method.data(), raw.c_str());
  *error = std::move(words);
  return reply.dump();
}

// The response is embedded as a JSON string literal, so the page receives text to parse itself: id
// 7 and {"ok":true} give window.__vpResolve(7, "{\"ok\":true}"). The leading test makes the script
// do nothing if the page has not defined its resolver yet.
std::optional<std::string> workbench_reply_script(int64_t id, std::string_view response_text) {
  std::string literal;
  try {
    literal = Json(std::string(response_text)).dump();
  } catch (const Json::exception&) {
    return std::nullopt;  // not valid UTF-8: no reply, as the page cannot be given the text
  }
  return "window.__vpResolve && window.__vpResolve(" + std::to_string(id) + ", " + literal + ");";
}

// Closing only hides the window, so the controller and the page's address survive it, and
// ephemeral data keeps nothing from the page on disk.
platform::WebViewSettings WorkbenchWindowController::view_settings() {
  platform::WebViewSettings s;
  s.width = 1080;
  s.height = 720;
  s.min_width = 860;
  s.min_height = 580;
  s.title = "工作台";
  s.scheme = kWorkbenchScheme;
  s.message_handler = kWorkbenchHandler;
  s.developer_extras = false;
  s.ephemeral_data = true;
  s.hide_on_close = true;
  // The page's process holds a few hundred megabytes nobody sees while the window is closed; it
  // comes back in about a second, on the section and scroll position it keeps in its address.
  s.release_hidden_after_ms = 5000;
  return s;
}

WorkbenchWindowController::WorkbenchWindowController(platform::Dispatch& dispatch, WorkbenchCore core,
                                                     platform::NativeActions& native)
    : dispatch_(dispatch), core_(std::move(core)), native_(native), scheme_handler_(core_.ui_html) {}

// The controller is owned by a shared_ptr before any hook is made, so weak_from_this works from
// then on. The hooks hold only weak references: the view never keeps the controller alive, and a
// scheme request after it is gone gets a 500. A factory that returns no view leaves a controller
// whose page calls are all skipped.
std::shared_ptr<WorkbenchWindowController> WorkbenchWindowController::create(
    platform::Dispatch& dispatch, WorkbenchCore core, platform::NativeActions& native,
    const platform::WebViewFactory& make_view) {
  std::shared_ptr<WorkbenchWindowController> c(new WorkbenchWindowController(dispatch, std::move(core), native));
  std::weak_ptr<WorkbenchWindowController> weak = c;
  platform::WebViewHooks hooks;
  hooks.serve_scheme = [weak](const std::optional<std::string>& url) {
    if (auto self = weak.lock()) return self->scheme_handler_.serve(url);
    return platform::SchemeAnswer{std::nullopt, {platform::kSchemeErrorDomain, 500}};
  };
  hooks.allow_navigation = workbench_navigation_allowed;
  hooks.on_message = [weak](const std::string& handler, const std::optional<std::string>& body) {
    if (auto self = weak.lock()) self->didReceiveScriptMessage(handler, body);
  };
  c->web_view_ = make_view(view_settings(), std::move(hooks));
  if (c->web_view_) c->web_view_->load(kWorkbenchPageUrl);
  return c;
}

// A reference taken off the main thread is dropped on it, so the window is never torn down elsewhere.
void WorkbenchWindowController::release_on_main(std::shared_ptr<WorkbenchWindowController> self) {
  // The dispatch reference is read before self is moved into the task, because self is empty
  // afterwards.
  platform::Dispatch& dispatch = self->dispatch_;
  // The task does nothing; its capture is destroyed on the main thread once it has run.
  dispatch.post_main([keep = std::move(self)] {});
}

// Held weakly, so the window never keeps the application alive; each use locks it and copes with
// it being gone.
void WorkbenchWindowController::setNativeDelegate(std::weak_ptr<WorkbenchNativeDelegate> delegate) {
  delegate_ = std::move(delegate);
}

// Showing also asks the page to refresh and starts the state look, which stops again once the
// window is off screen.
void WorkbenchWindowController::showAndFocus() {
  if (web_view_) web_view_->show_and_focus();
  notifyRefresh();
  armStateLook();
}

// The page used to look once a minute itself: each look cost its process and this one some 40 ms
// of processor time (the script's allocations and the collections they bring), nearly all an open,
// idle page cost. Looked at from here, the page's process sleeps until something changed.
void WorkbenchWindowController::armStateLook() {
  // The flag allows at most one pending look, so repeated shows do not stack timers.
  if (state_look_due_) return;
  state_look_due_ = true;
  dispatch_.post_main_after(kStateLookEvery, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookAtState();
  });
}

// The flag is cleared first so the re-arm at the end can post a new timer. The core is asked off
// the main thread, and the re-arm goes back to the main thread so the flag is only touched there.
void WorkbenchWindowController::lookAtState() {
  state_look_due_ = false;
  if (!isOnScreen()) return;  // a window shown again looks again
  runInBackground([](WorkbenchWindowController& self) {
    const std::string answer = self.core_.dispatch_rpc("models.status", Json::object());
    bool changed = false;
    {
      MutexLock lock(self.page_state_mu_);
      // A change counts only when the page has fetched a status at least once and it differs from
      // the new one; forwardRpc writes this copy from background threads, hence the lock.
      changed = self.page_models_status_ && *self.page_models_status_ != answer;
    }
    if (changed) self.notifyStateChanged();
    self.dispatch_.post_main([weak = self.weak_from_this()] {
      if (auto me = weak.lock()) me->armStateLook();
    });
  });
}

void WorkbenchWindowController::notifyRefresh() { notifyPage("window.__vpNotify && window.__vpNotify('refresh');"); }

void WorkbenchWindowController::notifyStateChanged() { notifyPage("window.__vpNotify && window.__vpNotify('state');"); }

// Callable from any thread: evaluation is posted to the main thread. The script pointer is
// captured, not the text, so it must outlive the task; each caller passes a literal.
void WorkbenchWindowController::notifyPage(const char* script) {
  std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
  dispatch_.post_main([weak, script] {
    if (auto self = weak.lock(); self && self->web_view_) self->web_view_->evaluate_script(script);
  });
}

// Messages for another handler name are ignored. Methods beginning with "native." are handled here
// on the calling thread; anything else goes to the core on the background pool with the message's
// id, method and params moved into the job.
void WorkbenchWindowController::didReceiveScriptMessage(const std::string& handler,
                                                        const std::optional<std::string>& body_json) {
  if (handler != kWorkbenchHandler) return;
  auto message = read_bridge_message(body_json);
  if (!message) return;  // malformed messages are ignored without a reply
  if (message->method.rfind("native.", 0) == 0) {
    handleNativeAction(*message);
    return;
  }
  runInBackground([id = message->id, method = std::move(message->method), params = std::move(message->params)](
                      WorkbenchWindowController& self) { self.forwardRpc(id, method, params); });
}

// Runs on the background pool. The page's latest models.status reply is kept so lookAtState can
// tell whether what the page shows is stale.
void WorkbenchWindowController::forwardRpc(int64_t id, const std::string& method, const Json& params) {
  std::string response = core_.dispatch_rpc(method, params);
  if (method == "models.status") {
    MutexLock lock(page_state_mu_);
    page_models_status_ = response;
  }
  if (method == "config.update") {
    // Queued before the reply, so the application has re-read its settings when the page hears back.
    std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
    dispatch_.post_main([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto delegate = self->delegate_.lock()) delegate->nativeConfigDidUpdate();
    });
  }
  resolveRequest(id, reply_in_user_words(method, response));
}

// Nothing is sent when the text cannot become a script, or when the view is gone by the time the
// main thread runs.
void WorkbenchWindowController::resolveRequest(int64_t id, const std::string& response_text) {
  auto script = workbench_reply_script(id, response_text);
  if (!script) return;
  std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
  dispatch_.post_main([weak, script = std::move(*script)] {
    if (auto self = weak.lock(); self && self->web_view_) self->web_view_->evaluate_script(script);
  });
}

// Every success goes out as {"ok":true,"data":...}.
void WorkbenchWindowController::replySuccess(int64_t id, const Json& data) {
  replyObject(id, {{"ok", true}, {"data", data}}, kFallbackSuccess);
}

namespace {

// A failure as the page shows it, in the user's words; the raw text goes to standard error.
Json failure_reply(const std::string& description) {
  // When failure_words leaves the text unchanged, nothing is logged.
  std::string words = failure_words(description);
  if (words != description) std::fprintf(stderr, "CorvaneApp: a workbench action failed: %s\n", description.c_str());
  return {{"ok", false}, {"error", std::move(words)}};
}

}  // namespace

void WorkbenchWindowController::replyFailure(int64_t id, const std::string& description) {
  replyObject(id, failure_reply(description), kFallbackFailure);
}

// The fallback is a fixed text used only when the reply cannot be serialized.
void WorkbenchWindowController::replyObject(int64_t id, const Json& reply, const char* fallback) {
  std::string text;
  try {
    text = reply.dump();
  } catch (const Json::exception&) {
    text = fallback;  // text that is not UTF-8 cannot be written
  }
  resolveRequest(id, text);
}

// Each native action replies through the same id path as core RPCs. text_param gives a string
// param or the fallback, so a request with no "kind", or a non-string one, opens the "mic"
// settings.
void WorkbenchWindowController::handleNativeAction(const WorkbenchBridgeMessage& message) {
  const std::string& m = message.method;
  const int64_t id = message.id;
  auto text_param = [&](const char* key, const char* fallback) {
    auto it = message.params.find(key);
    return it != message.params.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  if (m == "native.checkPermissions") {
    // The checks wait on the sound server, the buses and the display: never on the main thread.
    runInBackground([id](WorkbenchWindowController& self) {
      platform::PermissionStates s = self.native_.check_permissions();
      self.replySuccess(id, {{"mic", s.mic},
                             {"mic_problem", s.mic_problem},
                             {"ax", s.ax},
                             {"input", s.input},
                             {"sys_audio", s.sys_audio},
                             {"ax_switch", s.ax_switch}});
    });
  } else if (m == "native.openPermissions") {
    runInBackground([id, kind = text_param("kind", "mic")](WorkbenchWindowController& self) {
      // Whether a settings program started: the page says so when none is installed.
      self.replySuccess(id, {{"opened", self.native_.open_settings(kind)}});
    });
  } else if (m == "native.pickObsidianFolder") {
    pickObsidianFolder(id);
  } else if (m == "native.startMeeting") {
    // Without a delegate the completion is called at once with no failure, so the page is told the
    // meeting started.
    auto delegate = delegate_.lock();
    std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
    NativeStartCompletion started = [weak, id](std::optional<NativeFailure> failure) {
      auto self = weak.lock();
      if (!self) return;
      if (failure)
        self->replyFailure(id, failure->description);
      else
        self->replySuccess(id, {{"started", true}});
    };
    if (delegate)
      delegate->nativeStartMeeting(text_param("mode", "offline_single"), std::move(started));
    else
      started(std::nullopt);
  } else if (m == "native.listInputDevices") {
    listInputDevices(id);
  } else if (m == "native.selectionChordState") {
    // No delegate reads as none; the reply carries both the held_elsewhere flag and the state
    // name.
    auto delegate = delegate_.lock();
    const platform::ChordState state = delegate ? delegate->nativeSelectionChordState() : platform::ChordState::none;
    replySuccess(
        id, {{"held_elsewhere", state == platform::ChordState::held_elsewhere}, {"state", chord_state_name(state)}});
  } else if (m == "native.meetingState") {
    // With no delegate the page gets the default-constructed meeting state.
    NativeMeetingState state;
    if (auto delegate = delegate_.lock()) state = delegate->nativeMeetingState();
    replySuccess(id, {{"recording", state.recording},
                      {"mode", state.mode},
                      {"transcribing", state.transcribing},
                      {"notice", state.notice}});
  } else if (m == "native.listUnfinishedRecordings") {
    listUnfinishedRecordings(id);
  } else if (m == "native.deleteUnfinishedRecording") {
    // The completion may arrive on another thread, so the strong reference it takes is released on
    // the main thread. Without a delegate the page gets the failure text for "unsupported".
    auto delegate = delegate_.lock();
    std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
    NativeDeleteCompletion done = [weak, id](Status deleted) {
      auto self = weak.lock();
      if (!self) return;
      if (deleted)
        self->replySuccess(id, {{"deleted", true}});
      else
        self->replyFailure(id, deleted.error().message);
      release_on_main(std::move(self));
    };
    // The meeting's files are locked and removed on the background pool: a slow disk never holds
    // the window.
    if (delegate)
      delegate->nativeDeleteRecording(text_param("name", ""), std::move(done));
    else
      done(make_error("unsupported"));
  } else if (m == "native.stopMeeting" || m == "native.importAudioFile" ||
             m == "native.transcribeUnfinishedRecording") {
    // These three long actions share one path; their outcome is kept as a message under kind, so a
    // page loaded later can still learn it.
    auto delegate = delegate_.lock();
    if (!delegate) return;  // no delegate: these get no reply
    std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
    // stopMeeting maps to "meeting", importAudioFile to "import", and
    // transcribeUnfinishedRecording to "recording".
    const std::string kind = m == "native.stopMeeting"       ? "meeting"
                             : m == "native.importAudioFile" ? "import"
                                                             : "recording";
    NativeCompletion done = [weak, id, kind](NativeResult result) {
      if (auto self = weak.lock()) {
        self->replyWithOutcome(id, kind, result);
        release_on_main(std::move(self));
      }
    };
    if (m == "native.stopMeeting")
      delegate->nativeStopMeeting(std::move(done));
    else if (m == "native.importAudioFile")
      delegate->nativeImportAudioFile(std::move(done));
    else
      delegate->nativeTranscribeRecording(text_param("name", ""), std::move(done));
  } else if (m == "native.messages") {
    answerMessages(id, message.params);
  } else if (m == "native.adoptAdvice") {
    adoptAdvice(id, message.params);
  } else if (m == "native.adviceState") {
    // pending is null when no advice is running; ended is the last end record, or null since the
    // last adoption.
    Json pending = advice_ ? Json{{"offline_tier", advice_->offline_tier}, {"llm_tier", advice_->llm_tier}} : Json();
    replySuccess(id, {{"pending", std::move(pending)}, {"ended", advice_end_}});
  } else {
    // A page that asks for what this application lacks: the fixed text, as no user reaches it.
    replyObject(id, {{"ok", false}, {"error", "unsupported native action: " + m}}, kFallbackFailure);
  }
}

// The job runs only if the controller still exists when the pool reaches it, and the reference
// that kept it alive during the job is dropped on the main thread.
void WorkbenchWindowController::runInBackground(std::function<void(WorkbenchWindowController&)> job) {
  std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
  dispatch_.post_background([weak, job = std::move(job)] {
    if (auto self = weak.lock()) {
      job(*self);
      release_on_main(std::move(self));
    }
  });
}

// The dialog is opened on the main thread; a cancelled choice replies with an empty path.
void WorkbenchWindowController::pickObsidianFolder(int64_t id) {
  std::weak_ptr<WorkbenchWindowController> weak = weak_from_this();
  dispatch_.post_main([weak, id] {
    auto self = weak.lock();
    if (!self) return;
    self->native_.choose_folder(kObsidianConfirmLabel, [weak, id](std::optional<std::string> path) {
      if (auto s = weak.lock()) s->replySuccess(id, {{"path", path.value_or("")}});
    });
  });
}

// The delegate's weak reference is copied when the job is queued, so the job sees that delegate
// or, if the application is gone, a null pointer.
void WorkbenchWindowController::askDelegateInBackground(
    std::function<void(WorkbenchWindowController&, WorkbenchNativeDelegate*)> job) {
  runInBackground([weak_delegate = delegate_, job = std::move(job)](WorkbenchWindowController& self) {
    std::shared_ptr<WorkbenchNativeDelegate> delegate = weak_delegate.lock();
    job(self, delegate.get());
    // The application is let go of on the main thread, where it lives.
    if (delegate) self.dispatch_.post_main([keep = std::move(delegate)] {});
  });
}

// The sound server is waited for off the main thread, so a slow one does not freeze the window.
void WorkbenchWindowController::listInputDevices(int64_t id) {
  // Without a delegate the list is empty and the reply still succeeds; an error from the delegate
  // becomes a failure reply.
  askDelegateInBackground([id](WorkbenchWindowController& self, WorkbenchNativeDelegate* delegate) {
    if (!delegate) {
      self.replySuccess(id, {{"devices", Json::array()}});
      return;
    }
    auto devices = delegate->nativeInputDevices();
    if (!devices) {
      self.replyFailure(id, devices.error().message);
      return;
    }
    Json list = Json::array();
    for (const auto& d : *devices) list.push_back({{"name", d.name}, {"description", d.description}});
    self.replySuccess(id, {{"devices", std::move(list)}});
  });
}

// Each kept track is opened and locked to list it: a slow or stuck disk must not freeze the
// application.
void WorkbenchWindowController::listUnfinishedRecordings(int64_t id) {
  // Without a delegate the page gets an empty list.
  askDelegateInBackground([id](WorkbenchWindowController& self, WorkbenchNativeDelegate* delegate) {
    Json items = Json::array();
    if (delegate)
      for (const UnfinishedRecording& r : delegate->nativeUnfinishedRecordings())
        items.push_back({{"name", r.name},
                         {"started", r.started},
                         {"tracks", r.tracks},
                         {"seconds", r.seconds},
                         {"transcribing", r.transcribing},
                         {"unsure", r.unsure}});
    self.replySuccess(id, {{"items", std::move(items)}});
  });
}

// The result holds either reply data or a failure, and the failure's description goes through
// failure_words.
void WorkbenchWindowController::replyWithNativeResult(int64_t id, const NativeResult& result) {
  if (const auto* data = std::get_if<Json>(&result))
    replySuccess(id, *data);
  else
    replyFailure(id, std::get<NativeFailure>(result).description);
}

// At most one message is kept per kind: a new outcome replaces the older one. With kept seq 3 of
// kind "meeting", a new meeting outcome removes it and is kept as seq 4. The same reply, with its
// message_seq, also answers the request, and its fallback is chosen by its ok value.
void WorkbenchWindowController::replyWithOutcome(int64_t id, const std::string& kind, const NativeResult& result) {
  const auto* data = std::get_if<Json>(&result);
  Json reply = data ? Json{{"ok", true}, {"data", *data}} : failure_reply(std::get<NativeFailure>(result).description);
  {
    MutexLock lock(messages_mu_);
    std::erase_if(messages_, [&](const KeptMessage& k) { return k.kind == kind; });
    reply["message_seq"] = ++last_message_;
    messages_.push_back({last_message_, kind, reply});
  }
  replyObject(id, reply, reply["ok"] == true ? kFallbackSuccess : kFallbackFailure);
  // A page loaded after the request asks for what it missed.
  notifyPage("window.__vpNotify && window.__vpNotify('messages');");
}

// Only one advice runs at a time. Non-string pack entries are dropped, and packs plus both tiers
// are required. The request is answered only when the first download has been asked for, in
// adviceDownloadStarted.
void WorkbenchWindowController::adoptAdvice(int64_t id, const Json& params) {
  if (advice_) return replyFailure(id, kAdviceRunning);
  Advice advice;
  advice.offline_tier = params.value("offline_tier", "");
  advice.llm_tier = params.value("llm_tier", "");
  if (auto packs = params.find("packs"); packs != params.end() && packs->is_array())
    for (const Json& p : *packs)
      if (p.is_string()) advice.packs.push_back(p.get<std::string>());
  if (auto mirror = params.find("mirror"); mirror != params.end() && mirror->is_string())
    advice.mirror = mirror->get<std::string>();
  if (advice.packs.empty() || advice.offline_tier.empty() || advice.llm_tier.empty())
    return replyFailure(id, "no advised packs to download");
  advice_ = std::move(advice);
  advice_end_ = nullptr;
  downloadAdvisedPack(id);
}

// Always starts the first remaining pack; only the first pack carries the page's request id, and
// later packs pass none, so they send no reply.
void WorkbenchWindowController::downloadAdvisedPack(std::optional<int64_t> id) {
  Json params = {{"pack", advice_->packs.front()}};
  if (advice_->mirror) params["mirror"] = *advice_->mirror;
  runInBackground([id, params = std::move(params)](WorkbenchWindowController& self) {
    std::string answer = self.core_.dispatch_rpc("models.download", params);
    self.dispatch_.post_main([weak = self.weak_from_this(), id, answer = std::move(answer)] {
      if (auto me = weak.lock()) me->adviceDownloadStarted(id, answer);
    });
  });
}

// Runs on the main thread. The request is answered whether or not the download started; if it did
// not, the advice ends as "not_started". Otherwise the page is told and polling begins.
void WorkbenchWindowController::adviceDownloadStarted(std::optional<int64_t> id, const std::string& answer) {
  const Json reply = Json::parse(answer, nullptr, false);
  const bool started = reply.is_object() && reply.value("ok", false);
  if (id) resolveRequest(*id, reply_in_user_words("models.download", answer));
  if (!started) {
    endAdvice("not_started");
    return;
  }
  notifyStateChanged();
  dispatch_.post_main_after(kAdviceFollowEvery, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->followAdvice();
  });
}

// The status is fetched off the main thread and judged on it.
void WorkbenchWindowController::followAdvice() {
  runInBackground([](WorkbenchWindowController& self) {
    std::string answer = self.core_.dispatch_rpc("models.status", Json::object());
    self.dispatch_.post_main([weak = self.weak_from_this(), answer = std::move(answer)] {
      if (auto me = weak.lock()) me->adviceDownloadStands(answer);
    });
  });
}

// Polls on, whatever the answer, until data.download.state reads error, cancelled or completed;
// error ends as "failed". Each completion removes the front pack: with packs [a, b], a finishing
// starts b, and b finishing switches both tiers through config.update. Advice that has already
// ended ignores a late answer.
void WorkbenchWindowController::adviceDownloadStands(const std::string& answer) {
  if (!advice_) return;
  const Json reply = Json::parse(answer, nullptr, false);
  const Json* download = nullptr;
  if (reply.is_object() && reply.contains("data") && reply["data"].is_object() && reply["data"].contains("download"))
    download = &reply["data"]["download"];
  const std::string state = download && download->is_object() ? download->value("state", "") : "";
  if (state == "error" || state == "cancelled") return endAdvice(state == "error" ? "failed" : state);
  if (state != "completed") {
    // Still running, or the core could not be asked this time: looked at again.
    dispatch_.post_main_after(kAdviceFollowEvery, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->followAdvice();
    });
    return;
  }
  advice_->packs.erase(advice_->packs.begin());
  if (!advice_->packs.empty()) return downloadAdvisedPack(std::nullopt);
  // The tiers are copied into the job because advice_ may change before the job runs.
  runInBackground([tiers = Json{{"offline_tier", advice_->offline_tier}, {"llm_tier", advice_->llm_tier}}](
                      WorkbenchWindowController& self) {
    std::string answer = self.core_.dispatch_rpc("config.update", tiers);
    self.dispatch_.post_main([weak = self.weak_from_this(), answer = std::move(answer)] {
      auto me = weak.lock();
      if (!me) return;
      const Json updated = Json::parse(answer, nullptr, false);
      // On success the application re-reads its settings before the advice ends as "switched";
      // otherwise the error in the user's words is kept, or empty text when there is none.
      if (updated.is_object() && updated.value("ok", false)) {
        if (auto delegate = me->delegate_.lock()) delegate->nativeConfigDidUpdate();
        me->endAdvice("switched");
      } else {
        const Json words = Json::parse(reply_in_user_words("config.update", answer), nullptr, false);
        me->endAdvice("not_switched", words.is_object() ? words.value("error", "") : "");
      }
    });
  });
}

// The end record keeps the outcome and tiers for adviceState, with an error key only when an error
// is given; resetting advice_ lets a new advice be adopted.
void WorkbenchWindowController::endAdvice(const std::string& result, const std::string& error) {
  if (!advice_) return;
  advice_end_ = {{"result", result}, {"offline_tier", advice_->offline_tier}, {"llm_tier", advice_->llm_tier}};
  if (!error.empty()) advice_end_["error"] = error;
  advice_.reset();
  notifyRefresh();
}

// The page sends the seqs it has already shown; those are removed before the rest are listed, and
// non-integer entries are skipped. With kept seqs 4 and 5 and shown [4], only 5 is returned, and 4
// is never sent again.
void WorkbenchWindowController::answerMessages(int64_t id, const Json& params) {
  Json list = Json::array();
  {
    MutexLock lock(messages_mu_);
    if (auto shown = params.find("shown"); shown != params.end() && shown->is_array())
      for (const Json& seq : *shown)
        if (seq.is_number_integer())
          std::erase_if(messages_, [&](const KeptMessage& k) { return k.seq == seq.get<int64_t>(); });
    for (const KeptMessage& k : messages_) list.push_back({{"seq", k.seq}, {"kind", k.kind}, {"reply", k.reply}});
  }
  replySuccess(id, {{"messages", std::move(list)}});
}

}  // namespace corvane::app
