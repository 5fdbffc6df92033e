// The workbench in a real WebKitGTK window over the real core, for the desktop tests and the
// benchmarks: runs the GLib main loop until the page answers.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corvane/app/linux/desktop_native_actions.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/linux/webkit_web_view.h"
#include "corvane/app/workbench_window_controller.h"
#include "corvane_core.h"
#include "main_loop.h"

namespace corvane::app::testing {

// The core through its C interface, as the application reaches it.
inline WorkbenchCore c_interface_core(void* engine, bool with_page = true) {
  WorkbenchCore core;
  core.dispatch_rpc = [engine](const std::string& method, const nlohmann::json& params) {
    std::string request = nlohmann::json{{"method", method}, {"params", params}}.dump();
    char* answer = vc_dispatch_rpc_json(engine, request.c_str());
    std::string text = answer ? answer : R"({"ok":false,"error":"null answer"})";
    vc_free_string(answer);
    return text;
  };
  core.ui_html = [engine, with_page]() -> std::optional<std::string> {
    if (!with_page) return std::nullopt;
    char* page = vc_get_ui_html(engine);
    if (!page) return std::nullopt;
    std::string text = page;
    vc_free_string(page);
    return text;
  };
  return core;
}

// Evaluates `script` in the view and answers its value as text (nothing on an exception).
inline std::optional<std::string> eval(WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::optional<std::string> value;
  } state;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* text = jsc_value_to_string(v);
          s->value = text ? text : "";
          g_free(text);
          g_object_unref(v);
        }
        g_clear_error(&error);
        s->done = true;
      },
      &state);
  testing_desktop::pump_until([&] { return state.done; }, std::chrono::seconds(20));
  return state.value;
}

// Polls `script` until it answers "true".
inline bool wait_for(WebKitWebView* view, const std::string& script,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (eval(view, script).value_or("") == "true") return true;
    testing_desktop::pump_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The visible part of the view as the engine painted it, the caller's to destroy; null when none
// came within 20 s.
inline cairo_surface_t* visible_snapshot(WebKitWebView* view) {
  struct Ctx {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } ctx;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        c->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        c->done = true;
      },
      &ctx);
  testing_desktop::pump_until([&] { return ctx.done; }, std::chrono::seconds(20));
  return ctx.surface;
}

inline constexpr char kFirstSectionRendered[] = "!!document.querySelector('main section.on .card')";

}  // namespace corvane::app::testing
