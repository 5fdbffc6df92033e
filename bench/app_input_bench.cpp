// Run inside the private desktop session (scripts/desktop-session.sh): the listener, the
// accessibility bus and the clipboard are the real ones of an Xvfb display.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "corvane/app/dictation/delivery.h"
#include "corvane/app/dictation/hotkeys.h"
#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/linux/x11_input.h"
#include "corvane/common/utf8.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"
// Last: Xlib defines macros (None, Bool) that other headers must not see.
#include "xtest_input.h"

namespace {

using namespace corvane::app;
using namespace std::chrono_literals;
using testing_desktop::EntryApp;
using testing_desktop::pump_for;
using testing_desktop::pump_until;
using Seconds = std::chrono::duration<double>;

bool desktop(benchmark::State& state) {
  if (std::getenv("DISPLAY") && testing_desktop::desktop_session()) {
    static bool initialised = gtk_init_check(nullptr, nullptr);
    if (initialised) return true;
  }
  state.SkipWithError("needs the private desktop session (scripts/desktop-session.sh)");
  return false;
}

void percentiles(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  state.counters["p50_ms"] = corvane::testing::percentile(samples, 0.50) * 1e3;
  state.counters["p99_ms"] = corvane::testing::percentile(samples, 0.99) * 1e3;
  state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end()) * 1e3;
}

// A key injected by another client through XTest until the manager's chord callback ran on
// the main loop: XRecord, the translation, the manager and the queued call.
void BM_KeyEventToCallback(benchmark::State& state) {
  if (!desktop(state)) return;
  auto dispatch = linux_desktop::make_glib_dispatch();
  auto source = linux_desktop::make_x11_input_source();
  HotkeyManager manager(*dispatch, *source);
  int fired = 0;
  manager.onSelectionTranslateTriggered = [&](platform::Point) { ++fired; };
  if (!manager.start()) {
    state.SkipWithError("no XRecord listener");
    return;
  }
  testing_desktop::Injector keys;
  keys.key(37, true);  // Control_L held; each iteration types T
  std::vector<double> samples;
  for (auto _ : state) {
    const int before = fired;
    const auto t0 = std::chrono::steady_clock::now();
    // Released at once: a key held while the loop is busy would auto-repeat into the next sample.
    keys.tap(28);
    // Blocking iterations wake on the listener's socket, as the application's main loop does.
    bool timed_out = false;
    const guint guard = g_timeout_add(
        2000,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (fired == before && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(guard);
    const double elapsed = Seconds(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed);
  }
  keys.key(37, false);
  percentiles(state, samples);
}
BENCHMARK(BM_KeyEventToCallback)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

std::string chinese_200() {
  const std::string sentence = "这是一段用于测试输入的中文文本，";  // 16 scalars
  std::string out;
  for (std::size_t i = 0, scalars = 0; scalars < 200; ++scalars) {
    const std::size_t len = corvane::utf8::sequence_length(static_cast<unsigned char>(sentence[i]));
    out.append(sentence, i, len);
    i = (i + len) % sentence.size();
  }
  return out;
}

// The entry fixture (with or without accessibility) and a delivery engine on the real desktop.
struct DeliveryRig {
  explicit DeliveryRig(bool accessible) : app({"--text", ""}, accessible) {}
  bool ready() { return app.wait_for("ready"); }
  EntryApp app;
  std::unique_ptr<platform::Dispatch> dispatch = linux_desktop::make_glib_dispatch();
  std::unique_ptr<platform::AccessibilityAccess> ax = linux_desktop::make_atspi_accessibility(*dispatch);
  std::unique_ptr<platform::Pasteboard> pasteboard = linux_desktop::make_gtk_pasteboard();
  DeliveryEngine engine{*dispatch, *ax, *pasteboard};
};

// Whether the rig's fixture started; the benchmark is skipped when it did not.
bool started(DeliveryRig& rig, benchmark::State& state) {
  if (rig.ready()) return true;
  state.SkipWithError("fixture did not start");
  return false;
}

// Delivery through AT-SPI into a GTK entry of another process, read back included.
void BM_DeliverChineseByAccessibility(benchmark::State& state) {
  if (!desktop(state)) return;
  DeliveryRig rig(/*accessible=*/true);
  if (!started(rig, state)) return;
  // A fresh application registers on the accessibility bus a moment after its window shows.
  pump_until([&] { return rig.ax->focused_element() != nullptr; }, 5s);
  const std::string text = chinese_200();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<DeliveryOutcome> outcome;
    rig.engine.deliverText(text, false, [&](DeliveryOutcome o) { outcome = std::move(o); });
    const double elapsed = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (!outcome || outcome->kind != DeliveryOutcome::Kind::insertedViaAX) {
      state.SkipWithError("accessibility path not taken");
      return;
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed);
    rig.app.poll();  // the fixture blocks once its report pipe is full
  }
  percentiles(state, samples);
}
BENCHMARK(BM_DeliverChineseByAccessibility)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The note of the focus a dictation takes as the key goes up and a delivery takes twice more:
// the X top-level window and its process on the main thread, its AT-SPI application and the
// focused object in it off the main thread. The iteration's time runs until the note is back on
// the main loop; `main_max_ms` is the call's own time on the main thread.
void BM_NoteTheFocusedProgram(benchmark::State& state) {
  if (!desktop(state)) return;
  DeliveryRig rig(/*accessible=*/true);
  if (!started(rig, state)) return;
  const auto note = [&](double* call_ms) {
    std::optional<platform::FocusedProgram> noted;
    const auto t0 = std::chrono::steady_clock::now();
    rig.ax->note_focused_program([&](platform::FocusedProgram p) { noted = std::move(p); });
    if (call_ms) *call_ms = Seconds(std::chrono::steady_clock::now() - t0).count();
    pump_until([&] { return noted.has_value(); }, 5s);
    return noted.value_or(platform::FocusedProgram{});
  };
  if (!pump_until([&] { return !note(nullptr).focus.empty(); }, 5s)) {
    state.SkipWithError("the entry's focused object is not on the bus");
    return;
  }
  std::vector<double> samples, calls;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    double call = 0;
    const platform::FocusedProgram noted = note(&call);
    const double elapsed = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (noted.focus.empty()) {
      state.SkipWithError("the focused object was not found");
      return;
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed);
    calls.push_back(call);
  }
  percentiles(state, samples);
  state.counters["main_max_ms"] = *std::max_element(calls.begin(), calls.end()) * 1e3;
}
BENCHMARK(BM_NoteTheFocusedProgram)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// Delivery by clipboard and XTest paste into an entry without accessibility, timed until the
// entry reports the text; the clipboard restore runs between iterations, outside the timing.
void BM_DeliverChineseByPaste(benchmark::State& state) {
  if (!desktop(state)) return;
  DeliveryRig rig(/*accessible=*/false);
  if (!started(rig, state)) return;
  const std::string text = chinese_200();
  std::vector<double> samples;
  std::string expected;
  for (auto _ : state) {
    expected += text;
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<DeliveryOutcome> outcome;
    rig.engine.deliverText(text, false, [&](DeliveryOutcome o) { outcome = std::move(o); });
    const bool arrived = pump_until([&] { return rig.app.last("plain") == expected; }, 3s);
    const double elapsed = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (!outcome || outcome->kind != DeliveryOutcome::Kind::insertedViaPasteboard || !arrived) {
      state.SkipWithError("paste did not arrive");
      return;
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed);
    state.PauseTiming();
    pump_until([&] { return !rig.engine.busy(); }, 3s);  // the restore
    state.ResumeTiming();
  }
  percentiles(state, samples);
}
BENCHMARK(BM_DeliverChineseByPaste)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
