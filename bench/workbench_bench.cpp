// The workbench in a real WebKitGTK window: time to the first rendered section, one forwarded
// "config.get" from the page's postMessage to its __vpResolve, and what the page costs the
// processor: opening each section, and a minute with a section open and nothing happening.
// Needs a display; under Xvfb WebKit renders in software (Mesa's llvmpipe).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corvane/app/audio_file_decoder.h"
#include "corvane/app/core_bridge.h"
#include "corvane/app/linux/ffmpeg_media_decoder.h"
#include "corvane/testing/models.h"
#include "corvane/testing/processes.h"
#include "corvane/testing/support.h"
#include "workbench_harness.h"
// Last: Xlib's macros (None, Bool) would rename names in the headers above.
#include "xtest_input.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::app;

// Wraps the real view to time the application's own share of a round trip: from the page
// message reaching native code to the reply script being handed back to WebKit.
class TimedView : public platform::WebView {
 public:
  explicit TimedView(std::unique_ptr<platform::WebView> inner) : inner_(std::move(inner)) {}
  void load(const std::string& url) override { inner_->load(url); }
  void evaluate_script(const std::string& script) override {
    if (script.rfind("window.__vpResolve", 0) == 0 && received_.time_since_epoch().count())
      native_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - received_).count());
    inner_->evaluate_script(script);
  }
  void show_and_focus() override { inner_->show_and_focus(); }
  bool on_screen() const override { return inner_->on_screen(); }
  void received() { received_ = std::chrono::steady_clock::now(); }
  platform::WebView& inner() { return *inner_; }
  std::vector<double> native_ms;

 private:
  std::unique_ptr<platform::WebView> inner_;
  std::chrono::steady_clock::time_point received_{};
};

struct Session {
  corvane::testing::TempDir tmp;
  fs::path root = tmp.path();
  void* engine = nullptr;
  std::unique_ptr<platform::Dispatch> dispatch;
  std::unique_ptr<platform::NativeActions> native;
  platform::WebView* view = nullptr;
  TimedView* timed = nullptr;

  Session() {
    linux_desktop::prepare_page_process_environment();  // as the application does
    gtk_init(nullptr, nullptr);
    engine = vc_create(root.c_str(), nullptr, nullptr, nullptr, nullptr);
    dispatch = linux_desktop::make_glib_dispatch();
    native = linux_desktop::make_desktop_native_actions();
  }
  ~Session() { vc_destroy(engine); }
  int release_after_ms = -2;  // -2: as the controller sets it
  std::shared_ptr<WorkbenchWindowController> open() {
    auto c = WorkbenchWindowController::create(
        *dispatch, testing::c_interface_core(engine), *native,
        [this](platform::WebViewSettings s, platform::WebViewHooks h) {
          if (release_after_ms != -2) s.release_hidden_after_ms = release_after_ms;
          auto on_message = h.on_message;
          h.on_message = [this, on_message](const std::string& n, const std::optional<std::string>& b) {
            if (timed) timed->received();
            on_message(n, b);
          };
          auto v = std::make_unique<TimedView>(linux_desktop::webkit_web_view_factory()(s, std::move(h)));
          timed = v.get();
          view = &v->inner();
          return std::unique_ptr<platform::WebView>(std::move(v));
        });
    c->showAndFocus();
    return c;
  }
  WebKitWebView* web() { return WEBKIT_WEB_VIEW(linux_desktop::webkit_view_of(*view)); }
  GtkWindow* window() { return GTK_WINDOW(linux_desktop::webkit_window_of(*view)); }
  // Whether the page opened showed its first section.
  bool rendered() { return testing::wait_for(web(), testing::kFirstSectionRendered); }
  // A click on the section's entry in the navigation.
  void click(const std::string& section) {
    testing::eval(web(), "document.querySelector('nav a[data-s=" + section + "]').click(); 1");
  }
};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// This process and every process below it (the page's web process, WebKit's network process),
// each with the processor time it has used so far.
std::vector<corvane::testing::ProcessStat> this_tree() { return corvane::testing::processes_under(getpid()); }

double cpu_of_this_tree() {
  double total = 0;
  for (const auto& p : this_tree()) total += p.cpu_seconds;
  return total;
}

// The resident memory of the tree in MB: `field` of /proc/<pid>/smaps_rollup ("Rss:" or "Pss:").
double memory_of_this_tree(const std::string& field) {
  double kb = 0;
  for (const auto& p : this_tree()) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field, 0) == 0) kb += std::atof(line.c_str() + field.size());
  }
  return kb / 1024;
}

std::size_t processes_in_this_tree() { return this_tree().size(); }

// Runs the main loop for `span` as the application does, with no polling tick of its own, so
// what is measured meanwhile is the page's and the application's own work.
void run_loop_for(std::chrono::milliseconds span) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      guint(span.count()),
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

void BM_WorkbenchFirstSection(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  Session s;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto c = s.open();
    if (!s.rendered()) return state.SkipWithError("page never rendered");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    c.reset();
    testing_desktop::pump_for(std::chrono::milliseconds(20));
  }
}
BENCHMARK(BM_WorkbenchFirstSection)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// Round trips measured on the page, from its postMessage to the return of its __vpResolve; the
// counters give the spread. WebKitGTK floors performance.now() to whole milliseconds, so the page
// refines it: each request is posted on a tick edge, and the answer's instant is the next edge
// less the share of a tick spent spinning up to it, the tick after it giving the spin rate of
// that moment (the rate changes as the script engine optimises the loop).
constexpr char kRoundTrips[] = R"(
window.__lat = []; window.__done = false;
(function () {
  var now = performance.now.bind(performance);
  function edge() { var a = now(), b, n = 0; while ((b = now()) === a) ++n; return [b, n]; }
  (function go(k) {
    var t0 = edge()[0], id = 500000 + k, o = window.__vpResolve;
    window.__vpResolve = function (i, t) {
      if (i !== id) return o(i, t);
      window.__vpResolve = o;
      o(i, t);
      var part = edge(), whole = edge();
      window.__lat.push(part[0] - Math.min(1, part[1] / Math.max(1, whole[1])) - t0);
      if (k < COUNT) go(k + 1); else window.__done = true;
    };
    window.webkit.messageHandlers.vpBridge.postMessage({id: id, method: 'config.get'});
  })(1);
})();
1)";

void BM_ForwardedConfigGet(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  Session s;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  std::string script = kRoundTrips;
  script.replace(script.find("COUNT"), 5, "300");
  std::vector<double> all;
  for (auto _ : state) {
    // Waited for natively: polling the page would put scripts of our own between its requests.
    const std::size_t replies = s.timed->native_ms.size() + 300;
    testing::eval(s.web(), script);
    testing_desktop::pump_until([&] { return s.timed->native_ms.size() >= replies; }, std::chrono::seconds(60));
    if (!testing::wait_for(s.web(), "window.__done")) return state.SkipWithError("stalled");
    const auto v = nlohmann::json::parse(testing::eval(s.web(), "JSON.stringify(window.__lat)").value_or("[]"))
                       .get<std::vector<double>>();
    double sum = 0;
    for (double x : v) sum += x;
    state.SetIterationTime(sum / 1000.0 / std::max<std::size_t>(1, v.size()));
    all.insert(all.end(), v.begin(), v.end());
  }
  using corvane::testing::percentile;
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["native_p50_ms"] = percentile(s.timed->native_ms, 0.50);
  state.counters["native_p99_ms"] = percentile(s.timed->native_ms, 0.99);
}
BENCHMARK(BM_ForwardedConfigGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Opening each section as a click on its entry does, then scrolling it with the mouse wheel: the
// processor time of the application and its WebKit processes from the click, and from the
// wheel, over ten seconds each, the whole settling a user pays for (the section's reads, one of
// its once-a-second looks at the models, a scrollbar shown and faded). Each time the page comes
// from another section, 权限 (or 概览 for 权限 itself), after ten seconds there.
constexpr const char* kSections[] = {"home", "perm", "set", "hot", "model", "meet", "hist", "stat", "vp"};

void BM_SectionOpenCpu(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  const std::string id = kSections[state.range(0)];
  state.SetLabel(id);
  Session s;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  testing_desktop::Injector pointer;
  const std::string away = id == "perm" ? "home" : "perm";
  std::vector<double> open_cpu, scroll_cpu;
  for (auto _ : state) {
    s.click(away);
    run_loop_for(std::chrono::seconds(10));
    double before = cpu_of_this_tree();
    s.click(id);
    run_loop_for(std::chrono::seconds(10));
    open_cpu.push_back(cpu_of_this_tree() - before);
    if (testing::eval(s.web(), "String(!!document.querySelector('#s-" + id + ".on h2'))") != "true")
      return state.SkipWithError("the section never showed");
    // Three notches down over the section, right of the navigation; a short section does not move.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(s.web())), &x, &y);
    pointer.move(x + 700, y + 400);
    before = cpu_of_this_tree();
    for (int i = 0; i < 3; ++i) pointer.wheel(false);
    run_loop_for(std::chrono::seconds(10));
    scroll_cpu.push_back(cpu_of_this_tree() - before);
    state.SetIterationTime(open_cpu.back());
  }
  std::sort(open_cpu.begin(), open_cpu.end());
  std::sort(scroll_cpu.begin(), scroll_cpu.end());
  state.counters["cpu_s_median"] = open_cpu[open_cpu.size() / 2];
  state.counters["cpu_s_max"] = open_cpu.back();
  state.counters["scroll_cpu_s_median"] = scroll_cpu[scroll_cpu.size() / 2];
  state.counters["scroll_cpu_s_max"] = scroll_cpu.back();
  state.counters["scrolled_px"] =
      std::atof(testing::eval(s.web(), "String(document.querySelector('main').scrollTop)").value_or("0").c_str());
}
BENCHMARK(BM_SectionOpenCpu)->DenseRange(0, 8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// What an idle minute may cost, this process and its WebKit processes together.
constexpr double kIdleMinuteAim = 0.1;

// A minute's processor time of the whole tree and of the application's own process (WebKit's
// threads in it included, its page's processes not), and whether
// the minute stayed under the aim (`under_aim`, 1 or 0; its `_min` over the runs says all did).
// The tree is found by walking /proc outside the minute: a walk reads every process's stat, some
// hundredths of a second of this process's time, which an idle minute counted as its own.
void measure_idle_minute(benchmark::State& state) {
  using corvane::testing::process_stat;
  for (auto _ : state) {
    std::map<long, double> before;
    for (const auto& p : this_tree())
      if (auto now = process_stat(p.pid)) before[p.pid] = now->cpu_seconds;
    run_loop_for(std::chrono::seconds(60));
    double minute = 0, own = 0;
    for (const auto& [pid, was] : before)
      if (auto now = process_stat(pid)) {
        minute += now->cpu_seconds - was;
        if (pid == getpid()) own = now->cpu_seconds - was;
      }
    for (const auto& p : this_tree())  // started within the minute: all its time is the minute's
      if (!before.contains(p.pid)) minute += p.cpu_seconds;
    state.SetIterationTime(minute);
    state.counters["cpu_s_per_min"] = minute;
    state.counters["app_cpu_s_per_min"] = own;
    state.counters["under_aim"] = minute < kIdleMinuteAim ? 1 : 0;
  }
}

// Over the repetitions, the worst and the best run beside the mean and the median.
double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double smallest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Five idle minutes, each in a fresh page, as a user meets it on five days.
void five_minutes(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)
      ->ComputeStatistics("max", largest)
      ->ComputeStatistics("min", smallest)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// A section left open with nothing happening, the window shown: the processor time of a whole
// minute, which holds the application's own look at how the models stand (the page reads nothing
// unless that finds a change), after 20 s in which the page's first drawing, its reads after
// entering the section and the engine's warm-up are over.
// 概览 runs five times, each in a fresh page, as a user meets it on five days.
void BM_IdlePageCpuPerMinute(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  const std::string id = kSections[state.range(0)];
  state.SetLabel(id);
  Session s;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  s.click(id);
  run_loop_for(std::chrono::seconds(20));
  measure_idle_minute(state);
}
BENCHMARK(BM_IdlePageCpuPerMinute)->Arg(0)->Apply(five_minutes);
BENCHMARK(BM_IdlePageCpuPerMinute)->Arg(4)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same minute in the tray: the window closed and its page let go, as the controller does.
void BM_TrayCpuPerMinute(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  Session s;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  gtk_window_close(s.window());
  run_loop_for(std::chrono::seconds(20));
  measure_idle_minute(state);
}
BENCHMARK(BM_TrayCpuPerMinute)->Apply(five_minutes);

// The window closed to the tray and opened again, on the settings section scrolled down: the
// resident memory (RSS and PSS, this process and its WebKit processes) with the window open and
// once closed, and the wall time from the reopening to the section drawn again at its scroll.
// 0: the page kept while the window is closed; 1: let go as the controller sets it (5 s after).
void BM_TrayMemoryAndReopen(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  const bool release = state.range(0) == 1;
  state.SetLabel(release ? "page let go" : "page kept");
  Session s;
  if (!release) s.release_after_ms = -1;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  s.click("set");
  if (!testing::wait_for(s.web(), "document.querySelector('main').scrollHeight > 1200"))
    return state.SkipWithError("the settings never showed");
  testing::eval(s.web(), "document.querySelector('main').scrollTop = 300; 1");
  run_loop_for(std::chrono::seconds(3));
  state.counters["rss_open_mb"] = memory_of_this_tree("Rss:");
  for (auto _ : state) {
    const std::size_t with_page = processes_in_this_tree();
    gtk_window_close(s.window());
    run_loop_for(std::chrono::seconds(release ? 9 : 6));
    state.counters["processes_open"] = double(with_page);
    state.counters["processes_tray"] = double(processes_in_this_tree());
    state.counters["rss_tray_mb"] = memory_of_this_tree("Rss:");
    state.counters["pss_tray_mb"] = memory_of_this_tree("Pss:");
    const auto start = std::chrono::steady_clock::now();
    c->showAndFocus();
    const bool back = testing_desktop::pump_until(
        [&] {
          return s.web() && testing::eval(s.web(),
                                          "String(!!document.querySelector('#s-set.on .card') && "
                                          "document.querySelector('main').scrollTop === 300)") == "true";
        },
        std::chrono::seconds(20));
    if (!back) return state.SkipWithError("the section did not come back at its scroll");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_TrayMemoryAndReopen)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The tray before and after an import, as a user meets it: the window closed and its page let
// go, the demonstration models installed (random-weight recognisers, the real worker with the tiny
// language model). Resident memory (RSS and PSS) of the application's process and of the
// language-model worker apart: fresh; once the models are loaded ("models.warmup"), which they
// stay until the settings change; and after a `state.range(0)`-minute recording (espeak-ng
// speech with pauses) was imported as the application imports a chosen file: decoded on the
// dispatcher's background pool and handed to the meeting road through the core bridge, five
// times in a row, the application's memory taken 30 s after each: `app_rss_most_above_first_mb`
// is the most any later import left above the first, and `within_aim` (1 or 0) whether that
// stayed within 40 MB.
struct Resident {
  double rss = 0, pss = 0;
};

// How far later imports may leave the application's memory above where the first left it.
constexpr double kImportGrowthAimMb = 40;

Resident resident_of(long pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) r.rss = std::atof(line.c_str() + 4) / 1024;
    if (line.rfind("Pss:", 0) == 0) r.pss = std::atof(line.c_str() + 4) / 1024;
  }
  return r;
}

Resident worker_resident() {
  Resident r;
  for (const auto& p : this_tree())
    if (p.command == "corvane-llm-wor") {
      const Resident w = resident_of(p.pid);
      r.rss += w.rss;
      r.pss += w.pss;
    }
  return r;
}

void BM_TrayMemoryAfterImport(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  const int minutes = int(state.range(0));
  corvane::testing::TempDir dir("corvane-bench-import");
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  fs::copy_file(corvane::testing::silero_model(), models / "vad.onnx");
  fs::copy_file(CORVANE_TINY_MODEL, models / "llm_pro.bin");
  for (uint32_t i = 1; i <= 3; ++i)
    corvane::testing::write_tiny_whisper_model((models / ("asr_" + std::to_string(i) + ".bin")).string(), i);
  // A sentence and a pause, repeated for the length asked.
  const fs::path wav = dir.path() / "import.wav";
  const std::string sentence = (dir.path() / "sentence.wav").string();
  if (corvane::testing::run_command(
          "espeak-ng -v zh -w " + sentence + " '二零二四年的项目总结会议在明天下午开始。' && " + "sox " + sentence +
          " -r 16000 -c 1 -b 16 " + wav.string() + " pad 0 2 repeat " + std::to_string(minutes * 60 / 6) + " trim 0 " +
          std::to_string(minutes * 60) + " 2>/dev/null") != 0)
    return state.SkipWithError("espeak-ng or sox failed");

  linux_desktop::prepare_page_process_environment();
  gtk_init(nullptr, nullptr);
  auto dispatch = linux_desktop::make_glib_dispatch();
  auto decoder = linux_desktop::make_ffmpeg_media_decoder();
  auto bridge = std::make_shared<CoreBridge>(
      CoreApi::real(),
      CoreLocations{.data_root = (dir.path() / "data").string(),
                    .models_dir = models.string(),
                    .asr_lib_dir = fs::path(CORVANE_CRISPASR_LIBRARY).parent_path().string(),
                    .llm_worker_path = std::string(CORVANE_WORKER_PROGRAM),
                    .sherpa_lib_dir = fs::path(corvane::testing::sherpa_library()).parent_path().string()},
      std::nullopt);
  // The workbench opened and closed, as a user reaches the import: its page let go 5 s later.
  {
    Session page;
    auto c = page.open();
    if (!page.rendered()) return state.SkipWithError("page never rendered");
    gtk_window_close(page.window());
    run_loop_for(std::chrono::seconds(9));
  }
  run_loop_for(std::chrono::seconds(5));
  const Resident fresh = resident_of(getpid());
  state.counters["app_rss_fresh_mb"] = fresh.rss;
  state.counters["app_pss_fresh_mb"] = fresh.pss;
  bridge->dispatch_rpc("models.warmup");
  run_loop_for(std::chrono::seconds(5));
  const Resident loaded = resident_of(getpid());
  state.counters["app_rss_models_loaded_mb"] = loaded.rss;
  state.counters["app_pss_models_loaded_mb"] = loaded.pss;
  int imports = 0;
  double first_rss = 0, most_above_first = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    dispatch->post_background([&] {
      auto samples = AudioFileDecoder::decode_to_16k_mono(*decoder, wav);
      if (samples) answer = bridge->process_meeting_pcm(*samples, std::nullopt, "imported_file", "import");
      done = true;
    });
    testing_desktop::pump_until([&] { return done.load(); }, std::chrono::hours(2));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!done || answer.find("\"ok\":true") == std::string::npos)
      return state.SkipWithError(("the import failed: " + answer.substr(0, 200)).c_str());
    run_loop_for(std::chrono::seconds(30));
    const Resident after = resident_of(getpid());
    ++imports;
    if (imports == 1) first_rss = after.rss;
    state.counters["app_rss_after_" + std::to_string(imports) + "_mb"] = after.rss;
    state.counters["app_pss_after_" + std::to_string(imports) + "_mb"] = after.pss;
    state.counters["app_rss_growth_from_first_mb"] = after.rss - first_rss;
    most_above_first = std::max(most_above_first, after.rss - first_rss);
  }
  state.counters["app_rss_most_above_first_mb"] = most_above_first;
  state.counters["within_aim"] = most_above_first <= kImportGrowthAimMb ? 1 : 0;
  const Resident worker = worker_resident();
  state.counters["worker_rss_mb"] = worker.rss;
  state.counters["worker_pss_mb"] = worker.pss;
}
BENCHMARK(BM_TrayMemoryAfterImport)->Arg(10)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_TrayMemoryAfterImport)->Arg(120)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
