// The workbench page's own logic in headless Chromium. The page is the one sealed into the
// core; a test bridge stands in for WebKit's "vpBridge" handler and hands every message to a
// loopback server (127.0.0.1, random token, Origin checked) that forwards RPC methods to the
// real core and answers native actions from a script, recording everything it saw.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corvane/core/engine.h"
#include "corvane/core/rpc.h"
#include "corvane/core/ui.h"
#include "corvane/modelsync/test_server.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/hotword_store.h"
#include "corvane/storage/session_records.h"
#include "corvane/testing/support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using nj = nlohmann::json;
using corvane::testing::TempDir;

struct Call {
  std::string method;
  nj params;
  nj reply;
};

// A native action's scripted answer, delivered after `delay_ms` of page time.
struct NativeReply {
  NativeReply() = default;
  NativeReply(std::string text, int delay_ms = 0, std::string later = {})
      : text(std::move(text)), delay_ms(delay_ms), later(std::move(later)) {}
  std::string text;
  int delay_ms = 0;
  std::string later;  // from the second call on, when not empty
};

std::string random_token() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 32; ++i) t += "0123456789abcdef"[rd() % 16];
  return t;
}

std::string read_source(const std::string& rel) {
  return corvane::testing::read_file(fs::path(corvane::testing::source_dir()) / rel);
}

class PageServer {
 public:
  // `hook` runs for "/hook?name=...": the scenario changes the world behind the page by name.
  PageServer(Engine& engine, std::map<std::string, NativeReply> native, std::string extra_globals,
             std::function<void(const std::string&)> hook = {})
      : engine_(engine), native_(std::move(native)), token_(random_token()), globals_(std::move(extra_globals)),
        hook_(std::move(hook)) {
    server_.Get("/page", [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    server_.Post(R"(/(rpc|sleep|last|count|hook))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Test-Token") != token_ || req.get_header_value("Origin") != base()) {
        res.status = 403;
        return;
      }
      res.set_content(answer(req), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(bool scenario, const std::string& extra = "", const std::string& hash = "") const {
    return base() + "/page?t=" + token_ + (scenario ? "&scenario=1" : "") + extra + (hash.empty() ? "" : "#" + hash);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void page(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("t") != token_) {
      res.status = 403;
      return;
    }
    auto html = load_ui_html();
    if (!html) {
      res.status = 500;
      return;
    }
    std::string inject = "<script>window.__TEST_TOKEN__=" + nj(token_).dump() + ";" + globals_ + "</script><script>" +
                         read_source("src/corvane-core-ffi/tests/page/test_bridge.js") + "</script>";
    if (req.has_param("scenario"))
      inject += "<script>" + read_source("src/corvane-core-ffi/tests/page/scenario.js") + "</script>";
    std::string text = *html;
    text.insert(text.find("</head>"), inject);
    res.set_content(text, "text/html; charset=utf-8");
  }

  std::string answer(const httplib::Request& req) {
    if (req.path == "/hook") {
      if (hook_) hook_(req.get_param_value("name"));
      return "null";
    }
    if (req.path == "/sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      return "null";
    }
    if (req.path == "/last" || req.path == "/count") {
      std::string method = req.get_param_value("method");
      std::lock_guard lock(mutex_);
      nj last = nullptr;
      int count = 0;
      for (const auto& c : calls_)
        if (c.method == method) last = c.reply, ++count;
      return req.path == "/last" ? last.dump() : std::to_string(count);
    }
    nj message = nj::parse(req.body);
    std::string method = message.value("method", "");
    nj params = message.contains("params") ? message["params"] : nj(nullptr);
    std::string reply;
    int delay = 0;
    if (method == "native.adoptAdvice" && !native_.contains(method)) {
      // As the application does first: the first advised pack's download.
      nj download = {{"pack", params["packs"][0]}};
      if (params.contains("mirror")) download["mirror"] = params["mirror"];
      reply = dispatch_rpc(engine_, nj{{"method", "models.download"}, {"params", download}}.dump());
    } else if (method.rfind("native.", 0) == 0) {
      auto it = native_.find(method);
      reply = it != native_.end() ? it->second.text
                                  : R"({"ok":false,"error":"unsupported native action: )" + method + "\"}";
      if (it != native_.end() && !it->second.later.empty()) {
        std::lock_guard lock(mutex_);
        if (std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return c.method == method; }))
          reply = it->second.later;
      }
      if (it != native_.end()) delay = it->second.delay_ms;
    } else {
      reply = dispatch_rpc(engine_, nj{{"method", method}, {"params", params}}.dump());
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({method, params, nj::parse(reply)});
    }
    return nj{{"reply", reply}, {"delay_ms", delay}}.dump();
  }

  Engine& engine_;
  std::map<std::string, NativeReply> native_;
  std::string token_;
  std::string globals_;
  std::function<void(const std::string&)> hook_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

std::string base64_decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c == '\0' ? nullptr : std::strchr(digits, c);
    if (at == nullptr) continue;  // the padding
    bits = (bits << 6) | static_cast<uint32_t>(at - digits);
    if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xff);
  }
  return out;
}

// Headless Chromium driven over its DevTools pipe (fds 3 and 4, each message ended by a NUL).
// A page is opened as the browser's own --dump-dom and --screenshot commands open one: in a
// browser context of its own, so nothing an earlier page kept is there; loaded; its virtual time
// then run for the budget; and the DOM or a PNG taken. The browser runs with the switches a run
// for each page had, under the test's own home, and ends with the test.
class HeadlessChromium {
 public:
  explicit HeadlessChromium(const fs::path& dir) : log_(dir / "chromium.log") {
    const std::string cmd = "exec env " + corvane::testing::own_home_env(dir / "home") +
                            " chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars --lang=zh-CN"
                            // Without the address bar's suggestion pages, which Chromium loads
                            // ahead into renderers of their own and no headless run shows.
                            " --disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup"
                            " --user-data-dir=" +
                            corvane::testing::shell_quote((dir / "profile").string()) +
                            " --window-size=1080,720 --remote-debugging-pipe about:blank </dev/null >" +
                            corvane::testing::shell_quote(log_.string()) + " 2>&1";
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int end = ::dup(ends[1]);  // a copy without close-on-exec
      if (end < 0 || ::dup2(end, 3) < 0 || ::dup2(end, 4) < 0) ::_exit(126);
      ::execve(argv[0], const_cast<char* const*>(argv), environ);
      ::_exit(127);
    }
    ::close(ends[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(ends[0]);
      return;
    }
    fd_ = ends[0];
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;
  ~HeadlessChromium() { end(); }

  // The page's DOM as --dump-dom prints it; with `screenshot`, "" and the PNG written there.
  std::string open(const std::string& url, int budget_ms, const std::optional<fs::path>& screenshot) {
    if (pid_ <= 0) return "";
    try {
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(240);
      events_.clear();
      const auto context = call("Target.createBrowserContext", nj::object())["browserContextId"].get<std::string>();
      const auto target =
          call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context}})["targetId"]
              .get<std::string>();
      session_ =
          call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"].get<std::string>();
      // The page gets the room a run for each page gave it (see kPageHeight): the window less
      // the bars this one has.
      const nj window = call("Browser.getWindowForTarget", {{"targetId", target}});
      const int bars =
          window["bounds"]["height"].get<int>() -
          call("Runtime.evaluate", {{"expression", "innerHeight"}}, session_)["result"]["value"].get<int>();
      const auto page_height = [&](int height) {
        call("Browser.setWindowBounds", {{"windowId", window["windowId"]}, {"bounds", {{"height", height + bars}}}});
      };
      page_height(kPageHeight);
      call("Inspector.enable", nj::object(), session_);
      call("Page.enable", nj::object(), session_);
      call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_);
      const nj frame = call("Page.navigate", {{"url", url}}, session_)["frameId"];
      event([&](const nj& e) {
        return e.value("method", "") == "Page.lifecycleEvent" && e["params"].value("name", "") == "load" &&
               e["params"].value("frameId", nj()) == frame;
      });
      call("Emulation.setVirtualTimePolicy",
           {{"budget", budget_ms},
            {"maxVirtualTimeTaskStarvationCount", 9999},
            {"policy", "pauseIfNetworkFetchesPending"}},
           session_);
      event([](const nj& e) { return e.value("method", "") == "Emulation.virtualTimeBudgetExpired"; });
      std::string dom;
      if (screenshot) {
        page_height(kScreenshotHeight);
        const auto png = call("Page.captureScreenshot", {{"format", "png"}}, session_)["data"].get<std::string>();
        corvane::testing::write_file(*screenshot, base64_decode(png));
      } else {
        const char* script =
            "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) + '\\n' : '')"
            " + document.documentElement.outerHTML";
        dom = call("Runtime.evaluate", {{"expression", script}}, session_)["result"]["value"].get<std::string>() + "\n";
      }
      call("Target.closeTarget", {{"targetId", target}});
      call("Target.disposeBrowserContext", {{"browserContextId", context}});
      session_.clear();
      return dom;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "headless Chromium on " << url << ": " << e.what() << "\n" << corvane::testing::read_file(log_);
      end();
      return "";
    }
  }

 private:
  // A run with --window-size=1080,720 and --dump-dom or --screenshot lays the page out this
  // high (its window less the bars Chromium has in that mode), and takes the screenshot at the
  // window's whole height.
  static constexpr int kPageHeight = 577;
  static constexpr int kScreenshotHeight = 720;

  // Sends a command and answers its result; the page's events that come meanwhile are kept.
  nj call(const std::string& method, nj params, const std::string& session = "") {
    const int id = ++last_id_;
    nj message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser's pipe is closed: " + std::string(std::strerror(errno)));
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      nj reply = next();
      if (reply.value("id", 0) != id) continue;
      if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
      return reply["result"];
    }
  }

  // The first event of the page that `match` takes, dropped with those before it; the page's
  // renderer ending ends the wait.
  nj event(const std::function<bool(const nj&)>& match) {
    for (std::size_t seen = 0;; ++seen) {
      while (seen == events_.size()) next();
      if (events_[seen].value("method", "") == "Inspector.targetCrashed")
        throw std::runtime_error("the page's renderer ended");
      if (match(events_[seen])) {
        nj e = std::move(events_[seen]);
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(seen) + 1);
        return e;
      }
    }
  }

  // Reads the next message; the page's events are kept in events_.
  nj next() {
    for (;;) {
      if (const auto end = buffer_.find('\0'); end != std::string::npos) {
        auto message = nj::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (!message.contains("id") && message.value("sessionId", "") == session_) events_.push_back(message);
        return message;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) throw std::runtime_error("no answer within 240 s");
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser closed its pipe");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Asks the browser to close and reaps it; one that has not ended within 30 s is killed.
  void end() {
    if (pid_ <= 0) return;
    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    const std::string close = nj{{"id", ++last_id_}, {"method", "Browser.close"}}.dump() + '\0';
    int ended = 0;
    if (exit_fd >= 0 && ::send(fd_, close.data(), close.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(close.size())) {
      pollfd p{exit_fd, POLLIN, 0};
      while ((ended = ::poll(&p, 1, 30'000)) < 0 && errno == EINTR) {
      }
    }
    if (ended <= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_fd >= 0) ::close(exit_fd);
    ::close(fd_);
    pid_ = -1;
  }

  fs::path log_;
  pid_t pid_ = -1;
  int fd_ = -1;
  int last_id_ = 0;
  std::string buffer_;
  std::string session_;
  std::vector<nj> events_;
  std::chrono::steady_clock::time_point deadline_;
};

storage::DialogueArchive dialogue(const std::string& id, const std::string& title, int64_t at) {
  storage::DialogueArchive a;
  a.archive_id = id;
  a.created_at_utc = {at, 0};
  a.title = title;
  a.source_kind = "offline_single";
  a.category = "工作";
  a.duration_s = 95;
  a.speaker_names = {{"spk_0", "我"}, {"spk_1", "spk_1"}};
  a.turns = {{0, 0.5f, 12.0f, "spk_0", "local", "我们先看一下下季度的预算安排。", "ok"},
             {1, 13.0f, 40.0f, "spk_1", "remote", "预算可以增加，但是市场部的人手不够。", "ok"},
             {2, 41.0f, 90.0f, "spk_0", "local", "那我们下周再约一次，把招聘计划定下来。", "ok"},
             {3, 91.0f, 94.0f, "spk_1", "remote", "<img src=x onerror=\"window.__injected=1\">", "ok"}};
  a.summary = storage::DialogueSummary{"预算讨论", "讨论下季度预算与招聘。", "工作"};
  a.insights = json::Value();
  return a;
}

json::Value insight_report() {
  auto v = json::parse(R"({"baselines":[{"median_f0_hz":182.5,"median_jitter":0.01,"median_latency_ms":420.0,
    "median_pause_ratio":0.18,"median_rms_db":-21.5,"median_speech_rate_cps":4.2,"speaker_id":"spk_0","speaker_name":"我",
    "turn_count":2}],"disclaimer":"仅供参考，不构成心理或医学判断。","emotion_curve":[
    {"arousal":0.2,"emotion":"calm","emotion_label_zh":"平静","events":[],"speaker_id":"spk_0","speaker_name":"我","timestamp_s":0.5,"turn_index":0,"valence":0.3},
    {"arousal":0.7,"emotion":"anxious_hesitant","emotion_label_zh":"焦虑犹豫","events":["语速加快"],"speaker_id":"spk_1","speaker_name":"spk_1","timestamp_s":13.0,"turn_index":1,"valence":-0.4},
    {"arousal":0.4,"emotion":"excited_happy","emotion_label_zh":"兴奋愉快","events":[],"speaker_id":"spk_0","speaker_name":"我","timestamp_s":41.0,"turn_index":2,"valence":0.6}],
    "executive_summary":"对方对人手不足有顾虑，建议尽快确定招聘计划。","generated_at_utc":"2026-12-01T03:10:00Z",
    "perspective":"business","perspective_label_zh":"商务","signals":[{"acoustic_evidence":["停顿增多"],"category":"concern",
    "category_label_zh":"顾虑","confidence":"中","quote":"市场部的人手不够","speaker_name":"spk_1","suggested_action":"下周确定招聘计划",
    "summary":"对方担心人手","timestamp_s":13.0,"turn_index":1}]})");
  return v ? *v : json::Value();
}

// The meeting pack's segmenter, fetched from a loopback HTTPS mirror that stalls after 1 MB so
// the page sees a running download it can cancel; the embedder is installed already.
constexpr uint64_t kSegBytes = 6'041'600;

class WorkbenchPage : public ::testing::Test {
 protected:
  WorkbenchPage()
      : tz_("TZ", "UTC"), ca_(modelsync::testing::TestCa::make(make_dir(tmp_.path() / "ca"))), mirror_(ca_) {
    tzset();
    root_ = tmp_.path() / "root";
    engine_ = create_engine(root_.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    engine_->download_options.ca_file = ca_.ca_file;
    engine_->download_options.repo = "org/repo";
    engine_->download_options.mirrors = std::vector<std::string>{mirror_.base()};
    fs::create_directories(engine_->models_dir / "diarization");
    std::ofstream(engine_->models_dir / "diarization/spk_emb.onnx") << "e";
    modelsync::testing::Served seg;
    seg.size = kSegBytes;
    seg.stall_after = 1'048'576;
    mirror_.serve("/org/repo/resolve/main/pack-meeting/diarization/spk_seg.onnx", seg);
    seed();
  }

  static fs::path make_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  void seed() {
    auto store = storage::open_archive_store(root_);
    int64_t now = std::time(nullptr);
    auto a = dialogue("dlg-a", "周会：预算与招聘", now - 3600);
    a.insights = insight_report();
    a.speaker_centroids["spk_1"] =
        *json::parse(R"({"primary_embedding":[0.1,0.2,0.3],"secondary_embedding":null,"speaker_index":1})");
    ASSERT_TRUE(storage::save_dialogue_archive(store, a));
    auto b = dialogue("dlg-b", "导入的访谈", now - 7200);
    b.source_kind = "imported_file";
    b.summary.reset();
    ASSERT_TRUE(storage::save_dialogue_archive(store, b));

    record_day_ = now - 2 * 86400;
    char day[16];
    std::tm tm{};
    gmtime_r(&record_day_, &tm);
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    date_ = day;
    const struct {
      const char* id;
      int64_t at;
      const char* mode;
      const char* text;
    } records[] = {{"sess-1", record_day_, "stream_polished", "预算评审会议纪要：下季度预算增加百分之十。"},
                   {"sess-2", now - 86400, "stream_faithful", "明天下午三点开会"},
                   {"sess-3", now - 600, "translate_en", "Please send me the report."}};
    for (const auto& r : records) {
      storage::ArchiveRecord rec;
      rec.session_id = r.id;
      rec.created_at_utc = {r.at, 0};
      rec.mode = r.mode;
      rec.text = r.text;
      rec.char_count = std::string(r.text).size() / 3;
      ASSERT_TRUE(storage::save_session_record(store, rec));
    }

    auto hotwords = storage::open_hotword_store(root_);
    auto words = storage::load_hotword_store(*hotwords);
    for (const char* term : {"Tauri", "Zig"}) {
      guards::HotwordEntry e;
      e.term = term;
      e.source = "auto";
      e.priority = 20;
      e.frequency = 4;
      words.candidates.push_back(e);
    }
    ASSERT_TRUE(storage::save_hotword_store(*hotwords, words));
  }

  std::map<std::string, NativeReply> native_script() {
    std::string imported = dispatch_rpc(*engine_, R"({"method":"dialogues.get","params":{"archive_id":"dlg-b"}})");
    return {
        {"native.checkPermissions", {R"({"ok":true,"data":{"ax":false,"input":true,"mic":true,"sys_audio":true}})"}},
        {"native.openPermissions", {R"({"ok":true,"data":{"opened":true}})"}},
        {"native.pickObsidianFolder", {R"({"ok":true,"data":{"path":"/tmp/vault"}})"}},
        {"native.startMeeting", {R"({"ok":true,"data":{"started":true}})"}},
        {"native.stopMeeting", {R"({"ok":false,"error":"录音太短，没有可转写的语音"})", 800}},
        {"native.importAudioFile", {imported}},
        {"native.listInputDevices",
         {R"({"ok":true,"data":{"devices":[{"name":"ci_mic","description":"内置麦克风"},)"
          R"({"name":"usb_mic","description":"USB 麦克风"}]}})"}},
    };
  }

  std::string globals() const {
    return "window.__TEST_MIRROR__=" + nj(mirror_.base()).dump() + ";window.__TEST_DATE__=" + nj(date_).dump() + ";";
  }

  // Opens `url` in headless Chromium as `chromium --headless --dump-dom` or `--screenshot=FILE`
  // (`mode`) with `--virtual-time-budget` would: the DOM, or "" after a screenshot. One browser
  // serves the whole test (see HeadlessChromium): starting one for each page took most of the
  // processor time of these tests.
  std::string chromium(const std::string& url, const std::string& mode, int budget_ms) {
    if (!browser_) browser_ = std::make_unique<HeadlessChromium>(tmp_.path());
    const std::string screenshot = "--screenshot=";
    if (mode.rfind(screenshot, 0) != 0) return browser_->open(url, budget_ms, std::nullopt);
    browser_->open(url, budget_ms, fs::path(mode.substr(screenshot.size())));
    return "";
  }

  std::string rpc(const std::string& request) { return dispatch_rpc(*engine_, request); }

  // The meeting section loaded with `server`'s script, which writes what it saw into the body's
  // data-seen attribute: that attribute ("" and a failure when it never came) and the page.
  std::pair<std::string, std::string> seen_on_meetings(const PageServer& server) {
    std::string dom = chromium(server.url(false, "", "meet"), "--dump-dom", 6000);
    const auto from = dom.find("data-seen=\"");
    if (from == std::string::npos) {
      ADD_FAILURE() << "nothing seen: " << dom.substr(0, 2000);
      return {"", std::move(dom)};
    }
    return {dom.substr(from + 11, dom.find('"', from + 11) - from - 11), std::move(dom)};
  }

  TempDir tmp_{"corvane-page"};
  corvane::testing::EnvScope tz_;
  modelsync::testing::TestCa ca_;
  modelsync::testing::TestServer mirror_;
  fs::path root_;
  std::unique_ptr<Engine> engine_;
  int64_t record_day_ = 0;
  std::string date_;
  std::unique_ptr<HeadlessChromium> browser_;  // made at the first page, ended before tmp_ goes
};

bool has_chromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

TEST_F(WorkbenchPage, WalkthroughReachesEveryMethodWithItsParameters) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto runtime = nj::parse(rpc(R"({"method":"models.status"})"))["data"]["runtime"];
  // A settings file that cannot be replaced makes the core refuse every change.
  const fs::path config_file = root_ / "config.json";
  PageServer server(*engine_, native_script(), globals(), [&](const std::string& name) {
    if (name == "double-tap") {  // an older writer's word for the toggle
      rpc(R"({"method":"config.update","params":{"dictation_gesture":"double_tap"}})");
      return;
    }
    if (name == "install-meeting-pro") {  // as a file put into the models folder by hand
      std::ofstream(engine_->models_dir / "diarization/spk_emb_2.onnx") << "e";
      return;
    }
    fs::remove_all(config_file);
    if (name == "break-config") fs::create_directories(config_file);
  });
  std::string dom = chromium(server.url(true), "--dump-dom", 180'000);
  auto at = dom.rfind("<pre id=\"test-log\">");
  ASSERT_NE(at, std::string::npos) << "the walkthrough did not finish";
  EXPECT_EQ(dom.substr(at + 19, dom.find("</pre>", at) - at - 19), "PASS");

  auto calls = server.calls();
  // Each expected message must have been sent with exactly these parameters.
  std::vector<std::pair<std::string, nj>> expected = {
      {"bootstrap", {{"take_settings_notice", true}}},
      {"native.meetingState", nj::object()},
      {"config.update", {{"realtime_mode", "stream_faithful"}}},
      {"config.update", {{"onboarding_completed", true}}},
      {"native.checkPermissions", nj::object()},
      {"native.openPermissions", {{"kind", "ax"}}},
      {"config.update", {{"bleed_gate_enabled", false}}},
      {"config.update", {{"workbench_theme", "dark"}}},
      {"config.update", {{"obsidian_inbox_subdir", "Inbox2"}}},
      {"config.update", {{"dialogue_custom_categories", {"客户", "内部"}}}},
      {"native.pickObsidianFolder", nj::object()},
      {"config.update", {{"obsidian_vault_path", "/tmp/vault"}}},
      {"hotwords.list", nj::object()},
      {"hotwords.add", {{"term", "Kubernetes"}, {"aliases", {"库伯", "k8s"}}, {"strict_aliases", {"K8S"}}}},
      {"hotwords.add", {{"term", "Tauri"}, {"aliases", nj::array()}, {"strict_aliases", nj::array()}}},
      {"hotwords.dismiss_candidate", {{"term", "Zig"}}},
      {"hotwords.delete", {{"term", "Kubernetes"}}},
      {"models.status", nj::object()},
      {"models.warmup", nj::object()},
      {"models.download", {{"pack", "meeting"}, {"mirror", mirror_.base()}}},
      {"models.cancel", nj::object()},
      {"native.listInputDevices", nj::object()},
      {"config.update", {{"input_device", "usb_mic"}}},
      {"config.update", {{"dictation_gesture", "toggle"}}},
      {"config.update", {{"selection_translate_target", "ja"}}},
      {"config.get", nj::object()},
      {"native.startMeeting", {{"mode", "online_1v1"}}},
      {"native.stopMeeting", nj::object()},
      {"native.importAudioFile", nj::object()},
      {"dialogues.list", {{"include_trashed", false}}},
      {"dialogues.get", {{"archive_id", "dlg-b"}}},
      {"dialogues.get", {{"archive_id", "dlg-a"}}},
      {"dialogues.rename_speaker", {{"archive_id", "dlg-a"}, {"speaker_id", "spk_1"}, {"new_name", "王经理"}}},
      {"voiceprints.enroll_from_dialogue",
       {{"archive_id", "dlg-a"}, {"speaker_id", "spk_1"}, {"display_name", "王经理"}, {"relationship_tag", "同事"}}},
      {"dialogues.export_obsidian", {{"archive_id", "dlg-a"}}},
      {"dialogues.analyze_insights", {{"archive_id", "dlg-a"}, {"perspective", "relationship"}}},
      {"dialogues.trash", {{"archive_id", "dlg-b"}}},
      {"dialogues.list", {{"include_trashed", true}}},
      {"archive.search", {{"query", ""}, {"limit", 50}}},
      {"archive.search", {{"query", "预算"}, {"date", date_}, {"limit", 50}}},
      {"archive.move_to_private", {{"session_id", "sess-1"}}},
      {"analytics.summary", {{"range_days", 30}}},
      {"analytics.summary", nj::object()},
      {"analytics.summary", {{"range_days", 7}}},
      {"voiceprints.list", nj::object()},
  };
  // The memory advice is offered only when the tiers differ from this machine's recommendation;
  // no tier's models are installed here, so taking it has the application download the
  // recogniser pack first.
  const bool advised = runtime["recommended_tier"] != runtime["active_asr_tier"] ||
                       runtime["recommended_llm_tier"] != runtime["active_llm_tier"];
  bool advice_asked = false;
  for (const auto& c : calls)
    advice_asked =
        advice_asked || (c.method == "native.adoptAdvice" && c.params["packs"][0] == runtime["recommended_tier"] &&
                         c.params["offline_tier"] == runtime["recommended_tier"] &&
                         c.params["llm_tier"] == runtime["recommended_llm_tier"]);
  EXPECT_EQ(advice_asked, advised) << "the advice is the application's to carry out";
  for (const auto& [method, params] : expected) {
    bool seen = false;
    for (const auto& c : calls) seen = seen || (c.method == method && c.params == params);
    EXPECT_TRUE(seen) << method << " " << params.dump();
  }
  // Deleting needs an enrolled voiceprint; when the core lists one, the page must have deleted it.
  bool listed = false, deleted = false;
  for (const auto& c : calls) {
    listed =
        listed || (c.method == "voiceprints.list" && c.reply.value("ok", false) && !c.reply["data"]["items"].empty());
    deleted = deleted || c.method == "voiceprints.delete";
  }
  EXPECT_EQ(listed, deleted);
  // Consent is the native alert's: the page never grants it itself.
  for (const auto& c : calls)
    EXPECT_FALSE(c.method == "config.update" && c.params.contains("dialogue_recording_consent_accepted") &&
                 c.params["dialogue_recording_consent_accepted"] == true)
        << c.params.dump();

  // What the clicks did to the real core.
  auto config = nj::parse(rpc(R"({"method":"config.get"})"))["data"];
  for (const auto& [key, value] : config.items())
    EXPECT_NE(dom.find("data-key=\"" + key + "\""), std::string::npos) << "no control for the setting " << key;
  EXPECT_EQ(config["onboarding_completed"], true);
  EXPECT_EQ(config["obsidian_vault_path"], "/tmp/vault");
  EXPECT_EQ(config["dialogue_custom_categories"], nj({"客户", "内部"}));
  EXPECT_EQ(config["input_device"], "usb_mic");
  EXPECT_EQ(config["dictation_gesture"], "toggle");
  EXPECT_EQ(config["selection_translate_target"], "ja");
  // Its download failed, so the settings kept the tiers they had: never one whose models are missing.
  EXPECT_EQ(config["offline_tier"], runtime["active_asr_tier"]);
  EXPECT_EQ(config["llm_tier"], runtime["active_llm_tier"]);
  for (const auto& c : calls)
    EXPECT_FALSE(c.method == "config.update" && (c.params.contains("offline_tier") || c.params.contains("llm_tier")))
        << c.params.dump();
  auto hotwords = nj::parse(rpc(R"({"method":"hotwords.list"})"))["data"];
  EXPECT_EQ(hotwords["candidates"].size(), 0u);
  EXPECT_NE(hotwords.dump().find("\"Tauri\""), std::string::npos);
  auto trashed = nj::parse(rpc(R"({"method":"dialogues.get","params":{"archive_id":"dlg-b"}})"))["data"];
  EXPECT_EQ(trashed["trashed"], true);
  auto renamed = nj::parse(rpc(R"({"method":"dialogues.get","params":{"archive_id":"dlg-a"}})"))["data"];
  EXPECT_EQ(renamed["speaker_names"]["spk_1"], "王经理");
  auto history = nj::parse(rpc(R"({"method":"archive.search","params":{"query":""}})"))["data"]["items"];
  ASSERT_EQ(history.size(), 2u);
  for (const auto& r : history) EXPECT_NE(r["session_id"], "sess-1") << "a private record stays out of the history";
  auto status = nj::parse(rpc(R"({"method":"models.status"})"))["data"];
  EXPECT_EQ(status["download"]["state"], "cancelled");
}

TEST_F(WorkbenchPage, ScreenshotsOfEverySection) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  rpc(R"({"method":"config.update","params":{"dialogue_recording_consent_accepted":true,)"
      R"("input_device":"bt_headset"}})");
  rpc(R"({"method":"hotwords.add","params":{"term":"Kubernetes","aliases":["库伯"],"strict_aliases":["K8S"]}})");
  PageServer server(*engine_, native_script(), globals());
  fs::path shots = fs::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench";
  fs::create_directories(shots);
  const struct {
    const char* section;
    const char* clicks;
  } views[] = {{"home", ""}, {"perm", ""}, {"set", ""}, {"hot", ""}, {"model", ""}, {"meet", "[data-id=dlg-a]"},
               {"hist", ""}, {"stat", ""}, {"vp", ""}};
  for (const auto& v : views) {
    fs::path png = shots / (std::string(v.section) + ".png");
    fs::remove(png);
    std::string extra = *v.clicks ? "&click=" + std::string(v.clicks) : "";
    chromium(server.url(false, extra, v.section), "--screenshot=" + png.string(), 4000);
    std::string bytes = fs::exists(png) ? corvane::testing::read_file(png) : "";
    ASSERT_GT(bytes.size(), 24u) << v.section;
    auto be32 = [&](std::size_t at) {
      return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
             (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
    };
    EXPECT_EQ(be32(16), 1080u) << v.section;
    EXPECT_EQ(be32(20), 720u) << v.section;
  }
  // The memory advice taken while its packs are missing (on a machine advised other tiers than
  // the settings' own): the download that fails says so in words, and the tiers stay.
  fs::path advice = shots / "model-advice-download-failed.png";
  fs::remove(advice);
  chromium(server.url(false, "&click=%23use-advice", "model"), "--screenshot=" + advice.string(), 8000);
  EXPECT_TRUE(fs::exists(advice));
  // The inner view the clicks opened: the dialogue with its insight chart.
  std::string dom = chromium(server.url(false, "&click=[data-id=dlg-a]", "meet"), "--dump-dom", 4000);
  EXPECT_NE(dom.find("id=\"emotion-chart\""), std::string::npos);
  EXPECT_NE(dom.find("周会：预算与招聘"), std::string::npos);
  // The settings: fixed keys as text, and the stored microphone that is not connected named as such.
  dom = chromium(server.url(false, "", "set"), "--dump-dom", 4000);
  EXPECT_NE(dom.find(R"(<b data-key="dictation_hotkey">右 Alt</b>)"), std::string::npos);
  EXPECT_NE(dom.find(R"(<b data-key="private_hotkey">轻点左 Alt</b>)"), std::string::npos);
  EXPECT_NE(dom.find("bt_headset（未连接，暂用系统默认）"), std::string::npos);
  EXPECT_NE(dom.find("USB 麦克风"), std::string::npos);
}

// Learning that cannot be written: the hotwords section says so and why, beside what was learned.
// Every tier whose models are missing is marked on the settings page, the chord's display server
// out of reach is said beside its field, and the overview says when the demonstration models run.
TEST_F(WorkbenchPage, MissingModelsAndAnUnreachableDisplayAreSaid) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto native = native_script();
  native["native.selectionChordState"] = {R"({"ok":true,"data":{"held_elsewhere":false,"state":"no_display"}})"};
  std::ofstream(engine_->models_dir / "llm_pro.bin") << "weights";
  std::ofstream(engine_->models_dir / "diarization/spk_emb_2.onnx") << "weights";  // the one file of its pack
  std::ofstream(engine_->models_dir / kDemonstrationModelsMarker) << "random weights\n";
  PageServer server(*engine_, native, globals());
  const std::string set = chromium(server.url(false, "", "set"), "--dump-dom", 4000);
  // The page's script holds the texts too: the elements are looked for.
  EXPECT_NE(set.find(R"(<div class="bad" id="chord-busy">无法连接显示服务器</div>)"), std::string::npos);
  // The recogniser's two tiers and the language model's four: the professional weights that are
  // there are the demonstration's, not installed, as the models section says.
  const std::string recogniser_tiers =
      "<option value=\"pro\">专业（未安装）</option><option value=\"lite\">轻量（未安装）</option>";
  const std::string llm_tiers_after_lite =
      "<option value=\"ultra\">超强（未安装）</option><option value=\"max\">极致（未安装）</option>";
  EXPECT_NE(set.find(recogniser_tiers), std::string::npos);
  EXPECT_NE(set.find("<option value=\"lite\">轻量（未安装）</option><option value=\"pro\">专业（未安装）</option>" +
                     llm_tiers_after_lite),
            std::string::npos);
  const std::string home = chromium(server.url(false, "", "home"), "--dump-dom", 4000);
  const std::string demo = R"(<p class="bad" id="demo-models">正在使用演示模型)";
  EXPECT_NE(home.find(demo), std::string::npos);
  // A pack whose every file lies in the demonstration folder is no installed pack: random weights.
  EXPECT_NE(home.find("<dt>已安装</dt><dd>0 / 7（演示模型不计）</dd>"), std::string::npos);
  const std::string demo_pack = R"(<span class="bad">演示模型（随机权重），未安装</span>)";
  EXPECT_NE(chromium(server.url(false, "", "model"), "--dump-dom", 4000).find(demo_pack), std::string::npos);
  fs::remove(engine_->models_dir / kDemonstrationModelsMarker);
  const std::string real_home = chromium(server.url(false, "", "home"), "--dump-dom", 4000);
  EXPECT_EQ(real_home.find(demo), std::string::npos);
  EXPECT_NE(real_home.find("<dt>已安装</dt><dd>1 / 7</dd>"), std::string::npos);
  const std::string real_models = chromium(server.url(false, "", "model"), "--dump-dom", 4000);
  EXPECT_EQ(real_models.find(demo_pack), std::string::npos);
  EXPECT_NE(real_models.find(R"(<span class="ok">已安装</span>)"), std::string::npos);
  // Real weights: the language model's professional tier is there, its recogniser pack still not.
  const std::string real_set = chromium(server.url(false, "", "set"), "--dump-dom", 4000);
  EXPECT_NE(real_set.find(recogniser_tiers), std::string::npos);
  EXPECT_NE(real_set.find("<option value=\"lite\">轻量（未安装）</option><option value=\"pro\">专业</option>" +
                          llm_tiers_after_lite),
            std::string::npos);
}

// Lengths of an hour or more are said with their hours, in the meetings list and in the rows of
// unfinished recordings alike; shorter ones keep minutes and seconds.
TEST_F(WorkbenchPage, LengthsOfAnHourOrMoreShowTheirHours) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto store = storage::open_archive_store(root_);
  const int64_t now = std::time(nullptr);
  const struct {
    const char* id;
    double seconds;
    const char* shown;
  } lengths[] = {{"dlg-hour-less", 3599.9, " · 59:59 · "},
                 {"dlg-hour", 3600, " · 1:00:00 · "},
                 {"dlg-two-hours", 7200, " · 2:00:00 · "},
                 {"dlg-long", 36125, " · 10:02:05 · "}};
  for (const auto& l : lengths) {
    auto a = dialogue(l.id, l.id, now - 60);
    a.duration_s = l.seconds;
    ASSERT_TRUE(storage::save_dialogue_archive(store, a));
  }
  auto native = native_script();
  native["native.listUnfinishedRecordings"] = {
      R"({"ok":true,"data":{"items":[{"name":"2026-03-05_14-30-00","started":"2026-03-05 14:30:00",)"
      R"("tracks":["microphone"],"seconds":7325.5},{"name":"2026-03-05_16-30-00","started":"2026-03-05 16:30:00",)"
      R"("tracks":["microphone"],"seconds":95}]}})"};
  PageServer server(*engine_, native, globals());
  const std::string dom = chromium(server.url(false, "", "meet"), "--dump-dom", 4000);
  for (const auto& l : lengths) EXPECT_NE(dom.find(l.shown), std::string::npos) << l.id;
  EXPECT_NE(dom.find("<td>2:02:05</td>"), std::string::npos) << "an unfinished recording of two hours";
  EXPECT_NE(dom.find("<td>1:35</td>"), std::string::npos);
  EXPECT_EQ(dom.find("120:"), std::string::npos);
}

TEST_F(WorkbenchPage, HotwordsThatCannotBeSavedSayWhy) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  fs::remove(root_ / "user_hotwords.json");
  fs::create_symlink(root_ / "elsewhere.json", root_ / "user_hotwords.json");
  storage::learn_hotwords_from_text(*engine_->hotword_store, "用 Gemini25 写", false, true);
  (void)storage::testing_flush_hotword_learning(*engine_->hotword_store);
  PageServer server(*engine_, native_script(), globals());
  std::string dom = chromium(server.url(false, "", "hot"), "--dump-dom", 4000);
  EXPECT_NE(dom.find("热词无法保存：文件是符号链接，为安全起见不覆盖</p>"), std::string::npos);
  EXPECT_NE(dom.find("Gemini25"), std::string::npos);
  EXPECT_NE(dom.find(">手动添加</td>"), std::string::npos) << "a hotword's source is said in words";
  fs::path shots = fs::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench";
  fs::create_directories(shots);
  fs::path png = shots / "hot-unsaved.png";
  fs::remove(png);
  chromium(server.url(false, "", "hot"), "--screenshot=" + png.string(), 4000);
  EXPECT_TRUE(fs::exists(png));

  // Once the file can be written again the next learning is kept, and the notice goes.
  fs::remove(root_ / "user_hotwords.json");
  storage::learn_hotwords_from_text(*engine_->hotword_store, "用 Gemini25 写", false, true);
  (void)storage::testing_flush_hotword_learning(*engine_->hotword_store);
  EXPECT_EQ(rpc(R"({"method":"hotwords.list"})").find("save_error"), std::string::npos);
  dom = chromium(server.url(false, "", "hot"), "--dump-dom", 4000);
  EXPECT_EQ(dom.find("id=\"hw-save-error\""), std::string::npos);
  EXPECT_NE(dom.find("Gemini25"), std::string::npos);
}

// What happened to a recording meeting's sound is in its card, a line each: an end in the
// colour of a fault, a return in that of a success.
TEST_F(WorkbenchPage, ARecordingMeetingShowsWhatHappenedToItsSound) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto native = native_script();
  native["native.meetingState"] = {nj{
      {"ok", true},
      {"data",
       {{"recording", true},
        {"mode", "online_group"},
        {"transcribing", 0},
        {"notice",
         "系统声音已停止（0:42）：与声音服务器的连接已断开，正在重新连接…\n"
         "系统声音已恢复（0:43）"}}}}.dump()};
  PageServer server(*engine_, native, globals());
  const std::string dom = chromium(server.url(false, "", "meet"), "--dump-dom", 4000);
  EXPECT_NE(dom.find("● 正在录制…"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find(R"(<div id="meet-notice"><p class="bad">系统声音已停止（0:42）：与声音服务器的连接已断开，)"
                     R"(正在重新连接…</p><p class="ok">系统声音已恢复（0:43）</p></div>)"),
            std::string::npos);
  fs::path shots = fs::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench";
  fs::create_directories(shots);
  fs::path png = shots / "meet-sound-notice.png";
  fs::remove(png);
  chromium(server.url(false, "", "meet"), "--screenshot=" + png.string(), 4000);
  EXPECT_TRUE(fs::exists(png));
}

// A busy line and an error banner come over the section: the second meeting stays where the
// pointer found it, so a click meant for it never lands on the first.
TEST_F(WorkbenchPage, NoticesLeaveTheMeetingListWhereItWas) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto native = native_script();
  native["native.importAudioFile"] = {R"({"ok":false,"error":"无法读取音视频文件"})", 800};
  // Where the second meeting is: before the import, while it runs (busy line), after it failed.
  const std::string watch = R"(
    window.addEventListener('load', function () {
      var seen = [];
      function at(mark) {
        var r = document.querySelector('[data-id=dlg-b]').getBoundingClientRect();
        seen.push(Math.round(r.left) + ',' + Math.round(r.top) + (mark && document.querySelector(mark) ? ' ' + mark : ''));
      }
      (function ready() {
        if (!document.querySelector('[data-id=dlg-b]')) return setTimeout(ready, 50);
        at('');
        document.getElementById('meet-import').click();
        // Each place taken once its notice shows, however long the import takes to get there.
        (function busy() {
          if (!document.querySelector('#busy.show')) return setTimeout(busy, 20);
          at('#busy.show');
          (function failed() {
            if (!document.querySelector('#err.show')) return setTimeout(failed, 20);
            at('#err.show');
            document.body.setAttribute('data-seen', seen.join(';'));
          })();
        })();
      })();
    });)";
  PageServer server(*engine_, native, globals() + watch);
  const auto [seen, dom] = seen_on_meetings(server);
  const std::string before = seen.substr(0, seen.find(';'));
  EXPECT_EQ(seen, before + ";" + before + " #busy.show;" + before + " #err.show");
  EXPECT_NE(dom.find("无法读取音视频文件"), std::string::npos);
  fs::path shots = fs::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench";
  fs::create_directories(shots);
  fs::path png = shots / "meet-banner-over-list.png";
  fs::remove(png);
  chromium(server.url(false, "", "meet"), "--screenshot=" + png.string(), 6000);
  EXPECT_TRUE(fs::exists(png));
}

// An empty record (no turn, and the name an earlier version saved for nobody) lists no speaker to
// rename or enroll, and its report, asked for, says there was nothing to analyse.
TEST_F(WorkbenchPage, AnEmptyRecordClaimsNothing) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto store = storage::open_archive_store(root_);
  auto empty = dialogue("dlg-empty", "没有声音的会议", std::time(nullptr) - 60);
  empty.turns.clear();
  empty.speaker_names = {{"spk_1", "说话人 A"}};
  empty.summary.reset();
  ASSERT_TRUE(storage::save_dialogue_archive(store, empty));
  const std::string analyse = R"(
    window.addEventListener('load', function () {
      (function ready() {
        var button = document.getElementById('dlg-analyze');
        if (!button) return setTimeout(ready, 50);
        button.click();
      })();
    });)";
  PageServer server(*engine_, native_script(), globals() + analyse);
  const std::string dom = chromium(server.url(false, "&open=dlg-empty", "meet"), "--dump-dom", 6000);
  EXPECT_NE(dom.find("没有声音的会议"), std::string::npos) << dom.substr(0, 2000);
  // The page's script holds the texts too: the elements are looked for.
  EXPECT_EQ(dom.find(R"(data-rename="spk_1")"), std::string::npos);
  EXPECT_EQ(dom.find(R"(data-enroll="spk_1")"), std::string::npos);
  EXPECT_NE(dom.find(R"(<p class="mu">没有识别到发言。</p>)"), std::string::npos);
  EXPECT_NE(dom.find(R"(<p id="insight-summary">本场没有识别到发言，没有可分析的内容。</p>)"), std::string::npos);
  // A record with turns still lists its speakers.
  const std::string spoken = chromium(server.url(false, "&open=dlg-b", "meet"), "--dump-dom", 6000);
  EXPECT_NE(spoken.find(R"(data-rename="spk_1")"), std::string::npos);
}

// A settings file the core could not read at its start is told by the first page, naming where
// the file was kept; a later page, the window opened again, says nothing of it.
TEST_F(WorkbenchPage, ADamagedSettingsFileIsToldOnce) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  corvane::testing::write_file(root_ / "config.json", R"({"realtime_mode": "translate_en", garbage)");
  engine_ = create_engine(root_.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  fs::path kept;
  for (const auto& entry : fs::directory_iterator(root_))
    if (entry.path().filename().string().starts_with("config.json.bad-")) kept = entry.path();
  ASSERT_FALSE(kept.empty());
  const std::string told = "设置文件无法读取，已改用默认设置；原文件保留为 " + kept.string();
  PageServer server(*engine_, native_script(), globals());
  const std::string first = chromium(server.url(false, "", "home"), "--dump-dom", 4000);
  EXPECT_NE(first.find(R"(<div id="err" class="show">)"), std::string::npos) << first.substr(0, 2000);
  EXPECT_NE(first.find(told), std::string::npos);
  const std::string second = chromium(server.url(false, "", "home"), "--dump-dom", 4000);
  EXPECT_EQ(second.find(told), std::string::npos) << "told once";
  EXPECT_NE(second.find("id=\"brand\""), std::string::npos);
}

// The kept recordings' card goes while the pointer rests on the meeting list below it: a 转写 that
// finds the recording's file gone (its error banner and the card's removal in one frame) and a
// 删除 that deleted it (said as done, with no error) leave the second meeting where the pointer
// found it, also when the pointer never moved since the section opened under it and the click is
// the first the page hears of it; the room is given back once the pointer leaves the section.
TEST_F(WorkbenchPage, AKeptRecordingThatGoesLeavesTheMeetingListUnderThePointer) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  struct Case {
    const char* what;
    int clicks;  // on the row's button: 删除 asks to be clicked again
    const char* button;
    bool moved;  // the pointer moved over the list before the click, or was only pressed there
  };
  const Case cases[] = {
      {"transcribe", 1, "#unfinished tr[data-name] button:first-of-type", true},
      {"delete", 2, "#unfinished tr[data-name] button.r", true},
      {"transcribe without a move", 1, "#unfinished tr[data-name] button:first-of-type", false},
      {"delete without a move", 2, "#unfinished tr[data-name] button.r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto native = native_script();
    native["native.listUnfinishedRecordings"] = {
        R"({"ok":true,"data":{"items":[{"name":"2026-03-05_14-30-00","started":"2026-03-05 14:30:00",)"
        R"("tracks":["microphone"],"seconds":125,"transcribing":false,"unsure":false}]}})",
        0, R"({"ok":true,"data":{"items":[]}})"};
    native["native.transcribeUnfinishedRecording"] = {R"({"ok":false,"error":"没有找到这段会议录音"})", 300};
    native["native.deleteUnfinishedRecording"] = {R"({"ok":true,"data":{"deleted":true}})", 300};
    const std::string watch = R"(
      window.addEventListener('load', function () {
        var seen = [];
        function second() { return document.querySelector('[data-id=dlg-b]'); }
        function top() { return Math.round(second().getBoundingClientRect().top); }
        (function ready() {
          if (!second() || !document.querySelector(')" +
                              std::string(c.button) + R"(')) return setTimeout(ready, 50);
          var moved = )" + std::string(c.moved ? "true" : "false") +
                              R"(;
          if (moved) second().dispatchEvent(new MouseEvent('mousemove', {bubbles: true}));
          var before = top();
          for (var i = 0; i < )" +
                              std::to_string(c.clicks) + R"(; i++) {
            var button = document.querySelector(')" +
                              std::string(c.button) + R"(');
            // Without a move, the click as the pointer makes it: pressed, let go, clicked.
            if (!moved)
              ['mousedown', 'mouseup'].forEach(function (type) {
                button.dispatchEvent(new MouseEvent(type, {bubbles: true}));
              });
            button.click();
          }
          // Seen once the card has gone and the outcome is said, however long that takes.
          (function outcome() {
            if (document.querySelector('#unfinished') || !document.querySelector('#err.show, #done.show'))
              return setTimeout(outcome, 50);
            seen.push(top() - before, document.querySelector('#unfinished') ? 'card' : 'no card',
                      document.querySelector('#err.show') ? document.querySelector('#err').textContent : 'no error',
                      document.querySelector('#done.show') ? document.querySelector('#done').textContent : 'nothing done');
            document.getElementById('main').dispatchEvent(new MouseEvent('mouseleave'));
            seen.push(top() < before ? 'given back' : 'still held');
            document.body.setAttribute('data-seen', seen.join(';'));
          })();
        })();
      });)";
    PageServer server(*engine_, native, globals() + watch);
    EXPECT_EQ(seen_on_meetings(server).first, c.clicks == 1 ? "0;no card;×没有找到这段会议录音;nothing done;given back"
                                                            : "0;no card;no error;已删除这段会议录音;given back");
  }
}

}  // namespace
}  // namespace corvane::core
