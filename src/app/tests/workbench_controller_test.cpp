/*
 * Drives the workbench window controller through a headless dispatcher and web view, with a core
 * whose RPC answer and page HTML each test can change. The Workbench fixture wires the controller
 * to these pieces and to a RecordingDelegate that records native calls and returns preset answers.
 * Tests post JSON bodies as the page would and drain background work. They then decode the new
 * `window.__vpResolve` scripts back into ids and responses. Timed work, such as advice downloads
 * and model looks, moves only when a test advances the dispatcher's clock. WorkbenchThreads runs
 * background work off the main thread to check which calls stay off it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app/headless/headless_dispatch.h"
#include "corvane/app/headless/headless_web_view.h"
#include "corvane/app/workbench_window_controller.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// The page body the core hands out. SchemeServesThePageForEveryPath compares each served body with
// it byte for byte.
constexpr char kPage[] = "<!DOCTYPE html><title>工作台</title>";

// One call the controller passed to the core's dispatch_rpc, kept in arrival order in the
// fixture's `forwarded`.
struct Forwarded {
  std::string method;
  json params;
};

// Each native hook records its argument or thread and answers from a public field. NativeActions
// resets every field between cases by assigning a fresh object through the shared pointer.
class RecordingDelegate : public WorkbenchNativeDelegate {
 public:
  // Every mode passed to nativeStartMeeting, in call order. The default-mode check at the end of
  // NativeActions reads it.
  std::vector<std::string> modes;
  // Passed straight to the completion, so a start answers within the same dispatch. An empty
  // optional means the start succeeded.
  std::optional<NativeFailure> start_failure;
  // Completion of the latest stop or import call. It stays unrun until the test calls it, possibly
  // from another thread. A second call overwrites the first.
  NativeCompletion pending;
  int config_updates = 0;
  std::function<void()> on_config_update;
  // Defaults to a successful empty list, so a case that never sets it answers with no devices.
  Result<std::vector<platform::InputDevice>> devices = std::vector<platform::InputDevice>{};
  // Thread of the last listing. The thread tests preset it to the test thread and expect it to
  // change.
  std::thread::id devices_listed_on;
  NativeMeetingState meeting;
  // When unset, the delegate reports no unfinished recordings.
  std::function<std::vector<UnfinishedRecording>()> unfinished;

  void nativeStartMeeting(const std::string& mode, NativeStartCompletion completion) override {
    modes.push_back(mode);
    completion(start_failure);
  }
  // Stop and import never complete here. The test completes them later through `pending`.
  void nativeStopMeeting(NativeCompletion completion) override { pending = std::move(completion); }
  void nativeImportAudioFile(NativeCompletion completion) override { pending = std::move(completion); }
  void nativeConfigDidUpdate() override {
    ++config_updates;
    if (on_config_update) on_config_update();
  }
  // Defaults to `taken`, which is what the "chord ours" case expects to read back.
  platform::ChordState chord = platform::ChordState::taken;
  platform::ChordState nativeSelectionChordState() override { return chord; }
  Result<std::vector<platform::InputDevice>> nativeInputDevices() override {
    devices_listed_on = std::this_thread::get_id();
    return devices;
  }
  NativeMeetingState nativeMeetingState() override { return meeting; }
  std::vector<UnfinishedRecording> nativeUnfinishedRecordings() override {
    return unfinished ? unfinished() : std::vector<UnfinishedRecording>{};
  }
};

// Aggregate-initialised in declaration order. kKeptMeetingRow below is the page row the controller
// is expected to build from it, field by field.
const UnfinishedRecording kKeptMeeting = {
    "2026-03-05_14-30-00", "2026-03-05 14:30:00", {"microphone", "system-audio"}, 125.5, true, true};
const json kKeptMeetingRow = {{"name", "2026-03-05_14-30-00"},
                              {"started", "2026-03-05 14:30:00"},
                              {"tracks", {"microphone", "system-audio"}},
                              {"seconds", 125.5},
                              {"transcribing", true},
                              {"unsure", true}};

// The page's end of a reply: the id and the response text decoded from its string literal.
struct Reply {
  // Stays -1 when the script is not a resolve call. Notify scripts decode this way.
  int64_t id = -1;
  std::string text;
  // Parsed without exceptions, so text that is not JSON leaves a discarded value rather than
  // throwing.
  json response;
};

// Splits `window.__vpResolve && window.__vpResolve(<id>, "<literal>");` into its parts. For
// `...(3, "{}");` the id is the text between the head and the first ", " (3). The literal runs
// from two past that comma to just before the final `);`, which is size - comma - 4 characters.
// Decoding it as a JSON string undoes the escaping and gives `{}`.
Reply decode(const std::string& script) {
  const std::string head = "window.__vpResolve && window.__vpResolve(";
  Reply r;
  // `rfind(head, 0) == 0` is a starts-with test. Any other script returns the default Reply.
  if (script.rfind(head, 0) != 0 || script.size() < head.size() + 2 || script.substr(script.size() - 2) != ");")
    return r;
  auto comma = script.find(", ", head.size());
  r.id = std::stoll(script.substr(head.size(), comma - head.size()));
  // The literal is itself a JSON string, so parsing it restores quotes, backslashes and newlines
  // exactly as the core sent them.
  r.text = json::parse(script.substr(comma + 2, script.size() - comma - 4)).get<std::string>();
  r.response = json::parse(r.text, nullptr, false);
  return r;
}

class Workbench : public ::testing::Test {
 protected:
  // The flag goes to HeadlessDispatch. The default is used by most tests, and WorkbenchThreads
  // passes false so background work runs on other threads. All members are initialised before this
  // body runs, so `view` is already null when the factory fills it in.
  explicit Workbench(bool inline_background = true) : dispatch(inline_background) {
    WorkbenchCore core;
    // Both lambdas capture `this` and read fields on every call. A test can change `core_answer`
    // or `page` after construction and the next request sees the new value.
    core.dispatch_rpc = [this](const std::string& method, const json& params) {
      forwarded.push_back({method, params});
      return core_answer;
    };
    core.ui_html = [this]() -> std::optional<std::string> { return page; };
    controller = WorkbenchWindowController::create(dispatch, core, native, headless::headless_web_view_factory(&view));
    // The fixture keeps the only owning pointer the tests reset.
    // MeetingCompletionsAndMissingDelegate drops it and then sees the missing-delegate answers, so
    // the controller is not expected to keep it alive.
    controller->setNativeDelegate(delegate);
  }

  // Counts the scripts first so only those produced by this message are decoded. Draining
  // background work lets off-thread answers land before reading. Each new script is decoded, so a
  // notify script would appear as an entry with id -1.
  std::vector<Reply> post(const std::string& body) {
    std::size_t before = view->scripts().size();
    view->post(body);
    dispatch.drain_background();
    std::vector<Reply> out;
    auto scripts = view->scripts();
    for (std::size_t i = before; i < scripts.size(); ++i) out.push_back(decode(scripts[i]));
    return out;
  }

  // The last reply the page was sent.
  Reply last_reply() const {
    const auto scripts = view->scripts();
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
      if (it->rfind("window.__vpResolve", 0) == 0) return decode(*it);
    return {};
  }

  // Declared first so it exists before the controller that is built on it in the constructor body.
  headless::HeadlessDispatch dispatch;
  headless::HeadlessNativeActions native;
  // Registered with the controller. Tests change its fields in place so the registered object sees
  // them.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::vector<Forwarded> forwarded;
  // Replies are expected to carry this text verbatim. MessageValidation compares `text` with it.
  std::string core_answer = R"({"ok":true,"data":{"realtime_mode":"stream_polished"}})";
  std::optional<std::string> page = std::string(kPage);
  // Filled by the web view factory when the controller creates its view. A test that rebuilds the
  // controller gets the new view here.
  headless::HeadlessWebView* view = nullptr;
  std::shared_ptr<WorkbenchWindowController> controller;
};

TEST_F(Workbench, WindowSettingsAndFirstLoad) {
  const auto& s = view->settings();
  // Window geometry as (width, height, min width, min height), compared in one tuple.
  EXPECT_EQ(std::tie(s.width, s.height, s.min_width, s.min_height), std::make_tuple(1080, 720, 860, 580));
  EXPECT_EQ(s.title, "工作台");
  EXPECT_EQ(s.scheme, "kestrune-ui");
  EXPECT_EQ(s.message_handler, "vpBridge");
  EXPECT_FALSE(s.developer_extras);
  EXPECT_TRUE(s.ephemeral_data);
  EXPECT_TRUE(s.hide_on_close);
  EXPECT_EQ(s.release_hidden_after_ms, 5000);
  // Creating the controller loads the index page exactly once.
  EXPECT_EQ(view->loads(), std::vector<std::string>{"kestrune-ui://app/index.html"});
}

// Every path of the scheme gets the same page with exactly the two header fields.
TEST_F(Workbench, SchemeServesThePageForEveryPath) {
  // An absent URL is answered as if the index page had been asked for. Every other path gets the
  // page under its own URL.
  const struct {
    std::optional<std::string> url;
    std::string answered_url;
  } cases[] = {{"kestrune-ui://app/index.html", "kestrune-ui://app/index.html"},
               {"kestrune-ui://app/other.css", "kestrune-ui://app/other.css"},
               {std::nullopt, "kestrune-ui://app/index.html"}};
  for (const auto& c : cases) {
    auto a = view->request(c.url);
    ASSERT_TRUE(a.response) << c.answered_url;
    EXPECT_EQ(a.response->url, c.answered_url);
    EXPECT_EQ(a.response->status, 200);
    EXPECT_EQ(a.response->http_version, "HTTP/1.1");
    EXPECT_EQ(a.response->headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(a.response->body, kPage);
  }
  // With no HTML from the core, the scheme answers with a failure instead of a response.
  page.reset();
  auto failed = view->request("kestrune-ui://app/index.html");
  EXPECT_FALSE(failed.response);
  EXPECT_EQ(failed.failure.domain, "KestruneUI");
  EXPECT_EQ(failed.failure.code, 500);
}

// Only the exact lowercase scheme followed by a colon passes. An uppercase scheme, a longer scheme
// name, the bare name without a colon, and an absent URL are all refused.
TEST(WorkbenchPolicy, OnlyTheOwnSchemeMayBeNavigatedTo) {
  const struct {
    std::optional<std::string> url;
    bool allowed;
  } cases[] = {{"kestrune-ui://app/index.html", true},
               {"kestrune-ui:other", true},
               {"https://example.com/", false},
               {"file:///etc/passwd", false},
               {"KESTRUNE-UI://app/index.html", false},
               {"kestrune-uix://app/", false},
               {"about:blank", false},
               {"kestrune-ui", false},
               {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(workbench_navigation_allowed(c.url), c.allowed) << c.url.value_or("(none)");
}

// Malformed messages are dropped silently; params that are not an object count as empty.
TEST_F(Workbench, MessageValidation) {
  // The id must be a JSON number with an integral value: 11.0 is taken as 11, while 7.5 and "7"
  // are refused. The method must be a string, and the body must be an object.
  const struct {
    const char* body;
    bool forwarded;
    int64_t id;
    json params;
  } cases[] = {
      {R"({"id":7,"method":"config.get"})", true, 7, json::object()},
      {R"({"id":8,"method":"hotwords.add","params":{"term":"Zig"}})", true, 8, {{"term", "Zig"}}},
      {R"({"id":9,"method":"config.get","params":[1,2]})", true, 9, json::object()},
      {R"({"id":10,"method":"config.get","params":null})", true, 10, json::object()},
      {R"({"id":11.0,"method":"config.get"})", true, 11, json::object()},
      {R"({"id":"7","method":"config.get"})", false, 0, {}},
      {R"({"id":7.5,"method":"config.get"})", false, 0, {}},
      {R"({"id":7})", false, 0, {}},
      {R"({"id":7,"method":3})", false, 0, {}},
      {R"({"method":"config.get"})", false, 0, {}},
      {R"([7,"config.get"])", false, 0, {}},
      {R"("config.get")", false, 0, {}},
      {"not json", false, 0, {}},
  };
  for (const auto& c : cases) {
    // Cleared per case so each case sees only its own forwarded call.
    forwarded.clear();
    auto replies = post(c.body);
    ASSERT_EQ(replies.size(), c.forwarded ? 1u : 0u) << c.body;
    ASSERT_EQ(forwarded.size(), c.forwarded ? 1u : 0u) << c.body;
    if (!c.forwarded) continue;
    EXPECT_EQ(replies[0].id, c.id);
    EXPECT_EQ(replies[0].text, core_answer);
    EXPECT_EQ(forwarded[0].params, c.params) << c.body;
  }
  forwarded.clear();
  // A message with no body, and one sent to a handler other than the configured one, are both
  // ignored.
  view->post(std::nullopt);
  view->post(R"({"id":1,"method":"config.get"})", "otherHandler");
  dispatch.drain_background();
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(Workbench, ReplyCarriesTheResponseAsAStringLiteral) {
  // Quotes, backslashes, a newline, a closing script tag and non-ASCII text must all survive the
  // trip into a script and back through decode.
  core_answer = R"({"ok":true,"data":"引号 \" 反斜杠 \\ 换行 \n </script> ☃"})";
  auto replies = post(R"({"id":7,"method":"config.get"})");
  ASSERT_EQ(replies.size(), 1u);
  auto script = view->scripts().back();
  // The reply must open with the id and a quote, showing the response is passed as a string
  // literal rather than raw JSON.
  EXPECT_EQ(script.rfind("window.__vpResolve && window.__vpResolve(7, \"", 0), 0u) << script;
  EXPECT_EQ(replies[0].text, core_answer);
  // Text that is not UTF-8 cannot become a literal: no reply at all.
  core_answer = std::string("{\"ok\":true,\"data\":\"\xff\"}");
  EXPECT_TRUE(post(R"({"id":8,"method":"config.get"})").empty());
  // The builder returns an optional. Plain ASCII JSON yields a value, and the expected script
  // shows the exact wrapper decode relies on.
  EXPECT_EQ(workbench_reply_script(3, "{}").value(), "window.__vpResolve && window.__vpResolve(3, \"{}\");");
}

// The core's reasons reach the page in words; successes and words pass unchanged.
TEST_F(Workbench, FailuresReachThePageInTheUsersWords) {
  // Known English error texts from the core are replaced by user-facing text. A reason already in
  // the page's language passes as is. An `error` key inside a successful `data` is left alone.
  const struct {
    std::string answer;
    json reply;
  } cases[] = {
      {R"x({"ok":false,"error":"failed to save dialogue archive: Not a directory (os error 20)"})x",
       {{"ok", false}, {"error", "会议记录无法保存：路径中有一项不是文件夹"}}},
      {R"({"ok":false,"error":"dialogue not found"})", {{"ok", false}, {"error", "找不到这条会议记录"}}},
      {R"({"ok":false,"error":"已有正在进行的模型下载任务，请先等待或取消。"})",
       {{"ok", false}, {"error", "已有正在进行的模型下载任务，请先等待或取消。"}}},
      {R"({"ok":true,"data":{"error":"No space left on device"}})",
       {{"ok", true}, {"data", {{"error", "No space left on device"}}}}},
  };
  for (const auto& c : cases) {
    core_answer = c.answer;
    auto replies = post(R"({"id":4,"method":"dialogues.get"})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response, c.reply) << c.answer;
  }
}

TEST_F(Workbench, RefreshAndShow) {
  controller->showAndFocus();
  // showAndFocus queues its work on the main thread, so nothing is shown until the pending tasks
  // run.
  dispatch.run_pending();
  EXPECT_EQ(view->shown(), 1);
  // Showing the window sends exactly one 'refresh' notice and no replies.
  EXPECT_EQ(view->scripts(), std::vector<std::string>{"window.__vpNotify && window.__vpNotify('refresh');"});
}

struct NativeCase {
  const char* name;
  const char* body;
  // Prepares the native actions and the delegate before the message is posted.
  std::function<void(headless::HeadlessNativeActions&, RecordingDelegate&)> arrange;
  json response;  // null: no reply expected
};

TEST_F(Workbench, NativeActions) {
  // Every case here expects exactly one reply. No case leaves `response` null.
  const std::vector<NativeCase> cases = {
      {"permissions",
       R"({"id":1,"method":"native.checkPermissions"})",
       [](auto& n, auto&) { n.states = {false, false, true, true, true, "没有可用的麦克风"}; },
       {{"ok", true},
        {"data",
         {{"mic", false},
          {"mic_problem", "没有可用的麦克风"},
          {"ax", false},
          {"input", true},
          {"sys_audio", true},
          {"ax_switch", true}}}}},
      {"open default kind",
       R"({"id":2,"method":"native.openPermissions"})",
       [](auto&, auto&) {},
       {{"ok", true}, {"data", {{"opened", true}}}}},
      {"open ax",
       R"({"id":3,"method":"native.openPermissions","params":{"kind":"ax"}})",
       [](auto&, auto&) {},
       {{"ok", true}, {"data", {{"opened", true}}}}},
      {"no settings program",
       R"({"id":17,"method":"native.openPermissions","params":{"kind":"mic"}})",
       [](auto& n, auto&) { n.settings_program = false; },
       {{"ok", true}, {"data", {{"opened", false}}}}},
      {"meeting recording",
       R"({"id":18,"method":"native.meetingState"})",
       [](auto&, auto& d) {
         // Positional fields of NativeMeetingState. The expected reply shows which becomes
         // recording, mode, transcribing and notice.
         d.meeting = {true, "online_1v1", 0, "系统声音已恢复（0:03）"};
       },
       {{"ok", true},
        {"data",
         {{"recording", true}, {"mode", "online_1v1"}, {"transcribing", 0}, {"notice", "系统声音已恢复（0:03）"}}}}},
      {"meeting transcribing",
       R"({"id":19,"method":"native.meetingState"})",
       [](auto&, auto& d) {
         // The notice is left out and becomes an empty string in the reply.
         d.meeting = {false, "", 2};
       },
       {{"ok", true}, {"data", {{"recording", false}, {"mode", ""}, {"transcribing", 2}, {"notice", ""}}}}},
      {"folder chosen",
       R"({"id":4,"method":"native.pickObsidianFolder"})",
       [](auto& n, auto&) { n.folder = "/home/u/库"; },
       {{"ok", true}, {"data", {{"path", "/home/u/库"}}}}},
      {"folder cancelled",
       R"({"id":5,"method":"native.pickObsidianFolder"})",
       [](auto& n, auto&) { n.folder.reset(); },
       {{"ok", true}, {"data", {{"path", ""}}}}},
      {"folder not UTF-8", R"({"id":6,"method":"native.pickObsidianFolder"})",
       [](auto& n, auto&) { n.folder = std::string("/home/\xfe"); }, json::parse(kFallbackSuccess)},
      {"start default mode",
       R"({"id":7,"method":"native.startMeeting"})",
       [](auto&, auto&) {},
       {{"ok", true}, {"data", {{"started", true}}}}},
      {"start fails",
       R"({"id":8,"method":"native.startMeeting","params":{"mode":"online_dual"}})",
       [](auto&, auto& d) { d.start_failure = NativeFailure{"麦克风不可用"}; },
       {{"ok", false}, {"error", "麦克风不可用"}}},
      {"start error not UTF-8", R"({"id":9,"method":"native.startMeeting"})",
       [](auto&, auto& d) { d.start_failure = NativeFailure{"\xc3"}; }, json::parse(kFallbackFailure)},
      {"unknown",
       R"({"id":10,"method":"native.foo"})",
       [](auto&, auto&) {},
       {{"ok", false}, {"error", "unsupported native action: native.foo"}}},
      {"microphones",
       R"({"id":15,"method":"native.listInputDevices"})",
       [](auto&, auto& d) {
         d.devices = std::vector<platform::InputDevice>{{"alsa_input.usb", "USB 麦克风"}, {"ci_mic", "ci_mic"}};
       },
       {{"ok", true},
        {"data",
         {{"devices",
           {{{"name", "alsa_input.usb"}, {"description", "USB 麦克风"}},
            {{"name", "ci_mic"}, {"description", "ci_mic"}}}}}}}},
      {"no sound server",
       R"({"id":16,"method":"native.listInputDevices"})",
       [](auto&, auto& d) { d.devices = make_error("Connection refused"); },
       {{"ok", false}, {"error", "连接被拒绝"}}},
      {"kept meetings",
       R"({"id":20,"method":"native.listUnfinishedRecordings"})",
       [](auto&, auto& d) { d.unfinished = [] { return std::vector<UnfinishedRecording>{kKeptMeeting}; }; },
       {{"ok", true}, {"data", {{"items", {kKeptMeetingRow}}}}}},
      {"no kept meetings",
       R"({"id":21,"method":"native.listUnfinishedRecordings"})",
       [](auto&, auto&) {},
       {{"ok", true}, {"data", {{"items", json::array()}}}}},
      {"chord ours",
       R"({"id":17,"method":"native.selectionChordState"})",
       [](auto&, auto&) {},
       {{"ok", true}, {"data", {{"held_elsewhere", false}, {"state", "taken"}}}}},
      {"chord held by another program",
       R"({"id":18,"method":"native.selectionChordState"})",
       [](auto&, auto& d) { d.chord = platform::ChordState::held_elsewhere; },
       {{"ok", true}, {"data", {{"held_elsewhere", true}, {"state", "held_elsewhere"}}}}},
      {"no display server for the chord",
       R"({"id":19,"method":"native.selectionChordState"})",
       [](auto&, auto& d) { d.chord = platform::ChordState::no_display; },
       {{"ok", true}, {"data", {{"held_elsewhere", false}, {"state", "no_display"}}}}},
  };
  for (const auto& c : cases) {
    // Fresh native actions per case, so settings from an earlier case don't leak into the next
    // one.
    native = {};
    *delegate = RecordingDelegate{};
    c.arrange(native, *delegate);
    auto replies = post(c.body);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].response, c.response) << c.name << ": " << replies[0].text;
  }
  // Every `native.` method is answered locally. None reaches the core.
  EXPECT_TRUE(forwarded.empty());
  // Empty because the last case reset the native actions and picked no folder.
  EXPECT_EQ(native.chooser_labels, std::vector<std::string>{});
  post(R"({"id":11,"method":"native.pickObsidianFolder"})");
  EXPECT_EQ(native.chooser_labels, std::vector<std::string>{"选择 Obsidian 库"});
  post(R"({"id":12,"method":"native.openPermissions"})");
  post(R"({"id":13,"method":"native.openPermissions","params":{"kind":"sys_audio"}})");
  // A request without a kind opens the "mic" settings, after which the named kind is used as
  // given.
  EXPECT_EQ(native.opened, (std::vector<std::string>{"mic", "sys_audio"}));
  post(R"({"id":14,"method":"native.startMeeting"})");
  // A start without a mode uses "offline_single". Only this one start is recorded because the
  // delegate was reset in the last case.
  EXPECT_EQ(delegate->modes, std::vector<std::string>{"offline_single"});
}

// Stop and import answer when the delegate's completion runs, from whatever thread.
TEST_F(Workbench, MeetingCompletionsAndMissingDelegate) {
  int64_t seq = 0;
  for (const char* method : {"native.stopMeeting", "native.importAudioFile"}) {
    // Stop and import give no immediate reply. The answer waits for the delegate's completion.
    EXPECT_TRUE(post(std::string(R"({"id":20,"method":")") + method + "\"}").empty());
    ASSERT_TRUE(delegate->pending) << method;
    // The completion runs on another thread, which is joined before the main queue runs. The reply
    // only appears after run_pending.
    std::thread([&] { delegate->pending(json{{"archive_id", "a1"}}); }).join();
    dispatch.run_pending();
    auto ok = last_reply();
    EXPECT_EQ(ok.id, 20);
    // Each outcome gets a `message_seq`. The counter keeps rising across both methods and across
    // success and failure.
    EXPECT_EQ(ok.response, (json{{"ok", true}, {"data", {{"archive_id", "a1"}}}, {"message_seq", ++seq}})) << method;
    post(std::string(R"({"id":21,"method":")") + method + "\"}");
    // The same completion called on the test thread must answer the same way.
    delegate->pending(NativeFailure{"录音太短"});
    dispatch.run_pending();
    EXPECT_EQ(last_reply().response, (json{{"ok", false}, {"error", "录音太短"}, {"message_seq", ++seq}}));
    // After the reply, the page is told new messages exist, so the notice is the newest script.
    EXPECT_EQ(view->scripts().back(), "window.__vpNotify && window.__vpNotify('messages');");
  }
  auto count = view->scripts().size();
  // Dropping the fixture's pointer leaves the controller with no delegate.
  delegate.reset();
  EXPECT_TRUE(post(R"({"id":22,"method":"native.stopMeeting"})").empty());
  EXPECT_TRUE(post(R"({"id":23,"method":"native.importAudioFile"})").empty());
  auto started = post(R"({"id":24,"method":"native.startMeeting"})");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].response, (json{{"ok", true}, {"data", {{"started", true}}}}));
  auto devices = post(R"({"id":25,"method":"native.listInputDevices"})");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].response, (json{{"ok", true}, {"data", {{"devices", json::array()}}}}));
  auto meeting = post(R"({"id":26,"method":"native.meetingState"})");
  ASSERT_EQ(meeting.size(), 1u);
  EXPECT_EQ(meeting[0].response,
            (json{{"ok", true}, {"data", {{"recording", false}, {"mode", ""}, {"transcribing", 0}, {"notice", ""}}}}));
  auto kept = post(R"({"id":27,"method":"native.listUnfinishedRecordings"})");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].response, (json{{"ok", true}, {"data", {{"items", json::array()}}}}));
  // Four replies (start, devices, meeting state, unfinished list) and nothing else. Stop and
  // import sent neither a reply nor a notice.
  EXPECT_EQ(view->scripts().size(), count + 4);
}

// An outcome reaches a page loaded after the one that asked: kept, the latest of its kind, until
// a page says it showed it.
TEST_F(Workbench, OutcomesAreKeptUntilAPageShowsThem) {
  // Posts one stop or import, completes it, runs the main queue and returns the seq the reply
  // carried.
  const auto finish = [&](const char* method, NativeResult result) {
    post(std::string(R"({"id":30,"method":")") + method + "\"}");
    delegate->pending(std::move(result));
    dispatch.run_pending();
    return last_reply().response["message_seq"].get<int64_t>();
  };
  // Asks for the kept messages with `shown` as the list the page claims to have shown. It yields
  // null unless exactly one reply came back.
  const auto kept = [&](const std::string& shown) {
    auto r = post(R"({"id":31,"method":"native.messages","params":{"shown":)" + shown + "}}");
    return r.size() == 1 ? r[0].response["data"]["messages"] : json();
  };
  // Replaced by `failed` below, since only the latest outcome of each kind is kept.
  const int64_t lost = finish("native.stopMeeting", NativeFailure{"第一次"});
  const int64_t failed =
      finish("native.stopMeeting", NativeFailure{"转写失败\n会议录音已保留，可稍后导入转写：\n/x.wav"});
  const int64_t imported = finish("native.importAudioFile", json{{"archive_id", "a2"}, {"notice", "没有识别到语音"}});
  EXPECT_LT(lost, failed);
  const json both = {
      {{"seq", failed},
       {"kind", "meeting"},
       {"reply",
        {{"ok", false}, {"error", "转写失败\n会议录音已保留，可稍后导入转写：\n/x.wav"}, {"message_seq", failed}}}},
      {{"seq", imported},
       {"kind", "import"},
       {"reply",
        {{"ok", true}, {"data", {{"archive_id", "a2"}, {"notice", "没有识别到语音"}}}, {"message_seq", imported}}}}};
  // One entry per kind, ordered by seq. Each entry carries the full reply the page would have
  // received.
  EXPECT_EQ(kept("[]"), both) << "the latest of each kind, in order";
  EXPECT_EQ(kept("[]"), both) << "asking again shows nothing away";
  // Only the known seq `failed` is removed. The string entry and the unknown 99 are ignored,
  // leaving the import.
  EXPECT_EQ(kept("[" + std::to_string(failed) + ", \"x\", 99]"), json::array({both[1]}));
  // Showing the import clears the last kept outcome.
  EXPECT_EQ(kept("[" + std::to_string(imported) + "]"), json::array());
}

// The advised tiers taken with their packs missing: the application downloads them one after the
// other and switches the tiers after the last, though the window was closed meanwhile; a failed
// download leaves the tiers. Each look at the download waits for the clock the test moves.
TEST_F(Workbench, TheAdvisedTiersAreSwitchedAfterTheirDownloadsWithoutThePage) {
  // Builds a status answer whose download state and top-level state are both `state`.
  const auto status = [](const char* state) {
    return json{{"ok", true}, {"data", {{"download", {{"state", state}}}, {"state", state}}}}.dump();
  };
  const auto last_call = [&] { return forwarded.empty() ? Forwarded{} : forwarded.back(); };
  const auto advice_state = [&] {
    auto r = post(R"({"id":41,"method":"native.adviceState"})");
    return r.size() == 1 ? r[0].response["data"] : json();
  };
  core_answer = status("idle");
  // Packs download one at a time in the order given. The first request carries the first pack and
  // the mirror.
  auto started = post(R"({"id":40,"method":"native.adoptAdvice","params":{"offline_tier":"lite","llm_tier":"lite",)"
                      R"("packs":["lite","llm-lite"],"mirror":"https://mirror.example"}})");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0].id, 40);
  EXPECT_EQ(started[0].response["ok"], true);
  EXPECT_EQ(last_call().method, "models.download");
  EXPECT_EQ(last_call().params, (json{{"pack", "lite"}, {"mirror", "https://mirror.example"}}));
  EXPECT_EQ(advice_state(), (json{{"pending", {{"offline_tier", "lite"}, {"llm_tier", "lite"}}}, {"ended", nullptr}}));
  // A second adoption while one is pending is refused with kAdviceRunning.
  EXPECT_EQ(post(R"({"id":42,"method":"native.adoptAdvice","params":{"offline_tier":"lite","llm_tier":"lite",)"
                 R"("packs":["lite"]}})")[0]
                .response["error"],
            kAdviceRunning);
  // Closing the window does not stop the advice. The downloads go on with no page.
  view->close();

  core_answer = status("downloading");
  dispatch.advance(kAdviceFollowEvery);
  EXPECT_EQ(last_call().method, "models.status");
  const std::size_t looked = forwarded.size();
  // Half a period later the status has not been asked again, because looks come once per
  // kAdviceFollowEvery.
  dispatch.advance(kAdviceFollowEvery / 2);
  EXPECT_EQ(forwarded.size(), looked) << "not asked before its time";
  core_answer = status("completed");
  // On "completed", the same tick starts the next pack. The last call is the download, not the
  // status look.
  dispatch.advance(kAdviceFollowEvery);
  EXPECT_EQ(last_call().method, "models.download");
  EXPECT_EQ(last_call().params, (json{{"pack", "llm-lite"}, {"mirror", "https://mirror.example"}}));
  EXPECT_EQ(delegate->config_updates, 0);
  // After the last pack completes, the tiers are written through config.update and the delegate
  // hears of it once.
  dispatch.advance(kAdviceFollowEvery);
  EXPECT_EQ(last_call().method, "config.update");
  EXPECT_EQ(last_call().params, (json{{"offline_tier", "lite"}, {"llm_tier", "lite"}}));
  EXPECT_EQ(delegate->config_updates, 1) << "the application reads its settings again";
  EXPECT_EQ(advice_state(),
            (json{{"pending", nullptr},
                  {"ended", {{"result", "switched"}, {"offline_tier", "lite"}, {"llm_tier", "lite"}}}}));

  // A download that fails ends the advice with the tiers as they were.
  core_answer = status("idle");
  // The idle answer only acknowledges the download start. The status that follows reports "error".
  post(R"({"id":43,"method":"native.adoptAdvice","params":{"offline_tier":"pro","llm_tier":"pro","packs":["pro"]}})");
  core_answer = status("error");
  const std::size_t before = forwarded.size();
  dispatch.advance(kAdviceFollowEvery);
  // Exactly one status look, then the advice ends as failed with no config.update.
  ASSERT_EQ(forwarded.size(), before + 1);
  EXPECT_EQ(last_call().method, "models.status");
  EXPECT_EQ(advice_state()["ended"]["result"], "failed");
  dispatch.advance(kAdviceFollowEvery * 3);
  // Three more periods bring no calls. adviceState itself is answered locally and adds none.
  EXPECT_EQ(forwarded.size(), before + 1) << "nothing follows a failed download";
  EXPECT_EQ(delegate->config_updates, 1);
}

// What nobody announces (a worker that ended, files put in the models folder) reaches an open,
// idle page through the application's own look once a minute: the page is told only when the
// answer differs from the last one it read, and nothing is looked at while the window is closed.
TEST_F(Workbench, TheApplicationLooksAtTheModelsForAnOpenPageAndTellsItOnlyOfAChange) {
  const std::string kStateNotice = "window.__vpNotify && window.__vpNotify('state');";
  // Status answers differing only in whether the model runtime is ready.
  const auto status = [](bool llm_ready) {
    return json{{"ok", true}, {"data", {{"runtime", {{"llm_ready", llm_ready}}}, {"download", nullptr}}}}.dump();
  };
  // Counts every forwarded models.status, whether from the timed look or from the page's own
  // reads.
  const auto looks = [&] {
    return std::count_if(forwarded.begin(), forwarded.end(),
                         [](const Forwarded& f) { return f.method == "models.status"; });
  };
  const auto notices = [&] {
    const auto scripts = view->scripts();
    return std::count(scripts.begin(), scripts.end(), kStateNotice);
  };
  core_answer = status(true);
  controller->showAndFocus();
  dispatch.run_pending();
  // One period after showing, the first timed look happens. The page has never read the status, so
  // it is not told.
  dispatch.advance(kStateLookEvery);
  EXPECT_EQ(looks(), 1);
  EXPECT_EQ(notices(), 0) << "a page that never read is not told";

  // The page's own read is forwarded too and becomes the answer later looks compare against.
  post(R"({"id":1,"method":"models.status"})");  // the page reads as it enters a section
  // Worked count: the timed look at one period plus the page's read make 2. At two periods minus a
  // second there is still no third look, so the schedule runs from the show, not from the page's
  // read.
  dispatch.advance(kStateLookEvery - std::chrono::seconds(1));
  EXPECT_EQ(looks(), 2) << "looked at before its time";
  dispatch.advance(std::chrono::seconds(1));
  EXPECT_EQ(looks(), 3);
  EXPECT_EQ(notices(), 0) << "the same answer is not a change";

  core_answer = status(false);  // the worker ended
  dispatch.advance(kStateLookEvery);
  // The timed look now differs from what the page last read, so one 'state' notice goes out.
  EXPECT_EQ(notices(), 1);
  dispatch.advance(kStateLookEvery);
  EXPECT_EQ(notices(), 2) << "told again while the page has not read the change";
  post(R"({"id":2,"method":"models.status"})");
  // After the page rereads, two more periods with the same answer bring no notice.
  dispatch.advance(kStateLookEvery * 2);
  EXPECT_EQ(notices(), 2) << "what the page read is no change";

  // Closed, the window's page is let go: nothing is looked at until it shows again.
  view->close();
  // One period is allowed to pass after closing before the count is taken.
  dispatch.advance(kStateLookEvery);
  const auto closed_looks = looks();
  core_answer = status(true);
  dispatch.advance(kStateLookEvery * 5);
  EXPECT_EQ(looks(), closed_looks);
  controller->showAndFocus();
  // A second show must not start a second timer. One period later there is exactly one new look.
  controller->showAndFocus();  // shown twice: one look a minute still
  dispatch.advance(kStateLookEvery);
  EXPECT_EQ(looks(), closed_looks + 1);
  // The answer (ready again) differs from the page's last read (not ready), so a third notice is
  // sent.
  EXPECT_EQ(notices(), 3);
}

class WorkbenchThreads : public Workbench {
 protected:
  // Passes false to HeadlessDispatch so background work runs on threads other than the test's.
  WorkbenchThreads() : Workbench(false) {}
};

// The permission checks wait on the desktop's services, so the main thread never runs them;
// their answers still reach the page.
TEST_F(WorkbenchThreads, PermissionChecksAndRequestsRunOffTheMainThread) {
  for (const char* body : {R"({"id":1,"method":"native.checkPermissions"})",
                           R"({"id":2,"method":"native.openPermissions","params":{"kind":"ax"}})"}) {
    // Preset to the test thread. The headless native actions overwrite it with the thread that ran
    // the check.
    native.checked_on = std::this_thread::get_id();
    auto replies = post(body);
    EXPECT_NE(native.checked_on, std::this_thread::get_id()) << body;
    ASSERT_EQ(replies.size(), 1u) << body;
    EXPECT_EQ(replies[0].response["ok"], true) << body;
  }
}

// The sound server can be slow to answer: the microphones are listed off the main thread.
TEST_F(WorkbenchThreads, MicrophonesAreListedOffTheMainThread) {
  // Preset so the expected device name can be checked after the off-thread listing.
  delegate->devices = std::vector<platform::InputDevice>{{"ci_mic", "Built-in"}};
  delegate->devices_listed_on = std::this_thread::get_id();
  auto replies = post(R"({"id":3,"method":"native.listInputDevices"})");
  EXPECT_NE(delegate->devices_listed_on, std::this_thread::get_id());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].response["data"]["devices"][0]["name"], "ci_mic");
}

// Listing the kept meetings opens and locks each track: while a stuck disk holds the listing, the
// main thread still answers the page, and the list arrives once read.
TEST_F(WorkbenchThreads, KeptMeetingsAreListedOffTheMainThread) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, disk_answers = false;
  std::atomic<bool> listed_on_main{false};
  delegate->unfinished = [&] {
    // Recorded before blocking, so the check below holds even if the gate times out.
    listed_on_main = dispatch.on_main_thread();
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // Bounded, so a listing on the main thread fails the test instead of hanging it.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return disk_answers; });
    return std::vector<UnfinishedRecording>{kKeptMeeting};
  };
  // Posted without draining, so the listing can start and block on the gate while the test goes
  // on.
  view->post(R"({"id":1,"method":"native.listUnfinishedRecordings"})");
  {
    std::unique_lock lock(m);
    // Waits until the listing is inside the delegate before posting the second message.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // The meeting state must be answered on the main queue while the listing is still blocked.
  view->post(R"({"id":2,"method":"native.meetingState"})");
  dispatch.run_pending();
  // No early return while the listing may still wait on the gate, which lives on this stack.
  std::vector<int64_t> answered;
  // Every script so far is decoded. Only reply 2 may be present.
  for (const std::string& script : view->scripts()) answered.push_back(decode(script).id);
  EXPECT_EQ(answered, std::vector<int64_t>{2}) << "only the meeting state, while the listing waits on the disk";
  EXPECT_FALSE(listed_on_main);
  {
    // Opens the gate under the lock so the listing's wait sees the change.
    std::lock_guard lock(m);
    disk_answers = true;
  }
  cv.notify_all();
  dispatch.drain_background();
  // Exactly two scripts: the meeting state first, then the list.
  ASSERT_EQ(view->scripts().size(), 2u);
  const Reply listed = decode(view->scripts()[1]);
  EXPECT_EQ(listed.id, 1);
  EXPECT_EQ(listed.response, (json{{"ok", true}, {"data", {{"items", {kKeptMeetingRow}}}}}));
}

// The settings follow-up must run before the page hears back, whatever the answer was.
TEST_F(WorkbenchThreads, ConfigUpdateFollowUpRunsBeforeTheReply) {
  std::vector<std::size_t> scripts_at_follow_up;
  // Records how many scripts exist when the follow-up runs. Zero means it ran before the reply was
  // sent.
  delegate->on_config_update = [&] { scripts_at_follow_up.push_back(view->scripts().size()); };
  std::atomic<bool> off_main{false};
  // The controller is rebuilt with a failing core, and the factory points `view` at the new view.
  controller.reset();
  WorkbenchCore core;
  core.dispatch_rpc = [&](const std::string&, const json&) {
    // The settings update itself must be forwarded off the main thread.
    off_main = !dispatch.on_main_thread();
    return std::string(R"({"ok":false,"error":"boom"})");
  };
  core.ui_html = [] { return std::optional<std::string>("x"); };
  controller = WorkbenchWindowController::create(dispatch, core, native, headless::headless_web_view_factory(&view));
  controller->setNativeDelegate(delegate);
  auto replies = post(R"({"id":5,"method":"config.update","params":{"realtime_mode":"translate_en"}})");
  EXPECT_TRUE(off_main);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(scripts_at_follow_up, std::vector<std::size_t>{0});
  // The core's unknown English reason "boom" reaches the page as the generic error text.
  EXPECT_EQ(replies[0].response["error"], "意外错误（详情见日志）");
  post(R"({"id":6,"method":"config.get"})");
  // A config.get brings no follow-up, so the count stays at the one from config.update.
  EXPECT_EQ(delegate->config_updates, 1);
}

// A forwarded request may hold the last reference when it finishes; the window must still
// be torn down on the main thread.
TEST_F(WorkbenchThreads, LastReferenceIsDroppedOnTheMainThread) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  controller.reset();
  WorkbenchCore core;
  // Blocks the request on a background thread until the test releases it, keeping the request's
  // reference alive.
  core.dispatch_rpc = [&](const std::string&, const json&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::string(R"({"ok":true,"data":{}})");
  };
  controller = WorkbenchWindowController::create(dispatch, core, native, headless::headless_web_view_factory(&view));
  std::atomic<bool> destroyed_on_main{false}, destroyed{false};
  // Records whether the view's teardown ran on the main thread.
  view->on_destroyed = [&] {
    destroyed_on_main = dispatch.on_main_thread();
    destroyed = true;
  };
  view->post(R"({"id":1,"method":"config.get"})");
  {
    std::unique_lock lock(m);
    // Waits until the request is running before dropping the test's reference.
    cv.wait(lock, [&] { return entered; });
  }
  controller.reset();  // the running request now holds the only reference
  EXPECT_FALSE(destroyed);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Draining lets the request finish and release the last reference. The teardown must then happen
  // on the main thread.
  dispatch.drain_background();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(destroyed_on_main);
}

}  // namespace
}  // namespace corvane::app
