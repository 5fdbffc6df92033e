// The workbench in a real WebKitGTK window: time to the first rendered section, one forwarded
// "config.get" from the page's postMessage to its __vpResolve, and what the page costs the
// processor: opening each section, and a minute with a section open and nothing happening.
// Needs a display; under Xvfb WebKit renders in software (Mesa's llvmpipe).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/testing/processes.h"
#include "corvane/testing/support.h"
#include "workbench_harness.h"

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

// Opening each section as a click on its entry does: the processor time of the application and
// its WebKit processes from the click until the page has drawn it and settled (two seconds, so a
// section's own reads and one of its once-a-second looks at the models are in it). Each time
// the page comes from another section, 权限 (or 概览 for 权限 itself).
constexpr const char* kSections[] = {"home", "perm", "set", "hot", "model", "meet", "hist", "stat", "vp"};

void BM_SectionOpenCpu(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  const std::string id = kSections[state.range(0)];
  state.SetLabel(id);
  Session s;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  const std::string away = id == "perm" ? "home" : "perm";
  std::vector<double> cpu;
  for (auto _ : state) {
    s.click(away);
    run_loop_for(std::chrono::seconds(2));
    const double before = cpu_of_this_tree();
    s.click(id);
    run_loop_for(std::chrono::seconds(2));
    cpu.push_back(cpu_of_this_tree() - before);
    if (testing::eval(s.web(), "String(!!document.querySelector('#s-" + id + ".on h2'))") != "true")
      return state.SkipWithError("the section never showed");
    state.SetIterationTime(cpu.back());
  }
  std::sort(cpu.begin(), cpu.end());
  state.counters["cpu_s_median"] = cpu[cpu.size() / 2];
  state.counters["cpu_s_max"] = cpu.back();
}
BENCHMARK(BM_SectionOpenCpu)->DenseRange(0, 8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A section left open with nothing happening, the window shown: the processor time of a whole
// minute, which holds the page's one unprompted read of how things stand, after 20 s in which the
// page's first drawing, its reads after entering the section and the engine's warm-up are over.
void BM_IdlePageCpuPerMinute(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  const std::string id = kSections[state.range(0)];
  state.SetLabel(id);
  Session s;
  auto c = s.open();
  if (!s.rendered()) return state.SkipWithError("page never rendered");
  s.click(id);
  run_loop_for(std::chrono::seconds(20));
  for (auto _ : state) {
    const double before = cpu_of_this_tree();
    run_loop_for(std::chrono::seconds(60));
    const double minute = cpu_of_this_tree() - before;
    state.SetIterationTime(minute);
    state.counters["cpu_s_per_min"] = minute;
  }
}
BENCHMARK(BM_IdlePageCpuPerMinute)
    ->Arg(0)
    ->Arg(4)
    ->Arg(5)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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

}  // namespace
