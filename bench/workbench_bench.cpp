// The workbench in a real WebKitGTK window: time to the first rendered section, and one
// forwarded "config.get" from the page's postMessage to its __vpResolve. Needs a display.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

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
      native_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - received_).count());
    inner_->evaluate_script(script);
  }
  void show_and_focus() override { inner_->show_and_focus(); }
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
    gtk_init(nullptr, nullptr);
    engine = vc_create(root.c_str(), nullptr, nullptr, nullptr, nullptr);
    dispatch = linux_desktop::make_glib_dispatch();
    native = linux_desktop::make_desktop_native_actions();
  }
  ~Session() {
    vc_destroy(engine);
  }
  std::shared_ptr<WorkbenchWindowController> open() {
    auto c = WorkbenchWindowController::create(*dispatch, testing::c_interface_core(engine), *native,
                                               [this](const platform::WebViewSettings& s, platform::WebViewHooks h) {
                                                 auto on_message = h.on_message;
                                                 h.on_message = [this, on_message](const std::string& n,
                                                                                   const std::optional<std::string>& b) {
                                                   if (timed) timed->received();
                                                   on_message(n, b);
                                                 };
                                                 auto v = std::make_unique<TimedView>(
                                                     linux_desktop::webkit_web_view_factory()(s, std::move(h)));
                                                 timed = v.get();
                                                 view = &v->inner();
                                                 return std::unique_ptr<platform::WebView>(std::move(v));
                                               });
    c->showAndFocus();
    return c;
  }
  WebKitWebView* web() { return WEBKIT_WEB_VIEW(linux_desktop::webkit_view_of(*view)); }
};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

void BM_WorkbenchFirstSection(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  Session s;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto c = s.open();
    if (!testing::wait_for(s.web(), testing::kFirstSectionRendered)) return state.SkipWithError("page never rendered");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    c.reset();
    testing_desktop::pump_for(std::chrono::milliseconds(20));
  }
}
BENCHMARK(BM_WorkbenchFirstSection)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// Round trips measured by the page's own clock; the counters give the spread.
void BM_ForwardedConfigGet(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs a display");
  Session s;
  auto c = s.open();
  if (!testing::wait_for(s.web(), testing::kFirstSectionRendered)) return state.SkipWithError("page never rendered");
  const int n = 300;
  std::vector<double> all;
  for (auto _ : state) {
    testing::eval(s.web(), "window.__lat=[];window.__done=false;(function go(k){var t0=performance.now(),id=500000+k,"
                           "o=window.__vpResolve;window.__vpResolve=function(i,t){if(i!==id)return o(i,t);"
                           "window.__vpResolve=o;o(i,t);window.__lat.push(performance.now()-t0);if(k<" +
                               std::to_string(n) + ")go(k+1);else window.__done=true;};"
                           "window.webkit.messageHandlers.vpBridge.postMessage({id:id,method:'config.get'});})(1);1");
    if (!testing::wait_for(s.web(), "window.__done", std::chrono::seconds(60))) return state.SkipWithError("stalled");
    const auto v = nlohmann::json::parse(testing::eval(s.web(), "JSON.stringify(window.__lat)").value_or("[]"))
                       .get<std::vector<double>>();
    double sum = 0;
    for (double x : v) sum += x;
    state.SetIterationTime(sum / 1000.0 / std::max<std::size_t>(1, v.size()));
    all.insert(all.end(), v.begin(), v.end());
  }
  using corvane::testing::percentile;
  // The page's clock is coarse (WebKit rounds performance.now()); the native share is exact.
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["native_p50_ms"] = percentile(s.timed->native_ms, 0.50);
  state.counters["native_p99_ms"] = percentile(s.timed->native_ms, 0.99);
}
BENCHMARK(BM_ForwardedConfigGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
