/*
 * Stands in for a platform web view. load, evaluate_script, show_and_focus and close only record
 * under mu_, for reading back through copies; post, request and navigate hand their arguments
 * straight to the hooks given at construction, as if the page had sent them. The factory builds
 * one view per call and can report the latest through an out pointer.
 */
#include "corvane/app/headless/headless_web_view.h"

#include <utility>

namespace corvane::app::headless {

HeadlessWebView::HeadlessWebView(platform::WebViewSettings settings, platform::WebViewHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

HeadlessWebView::~HeadlessWebView() {
  // Lets whoever kept the factory's raw pointer learn that it now dangles.
  if (on_destroyed) on_destroyed();
}

void HeadlessWebView::load(const std::string& url) {
  MutexLock lock(mu_);
  loads_.push_back(url);
}

void HeadlessWebView::evaluate_script(const std::string& script) {
  MutexLock lock(mu_);
  scripts_.push_back(script);
}

void HeadlessWebView::show_and_focus() {
  MutexLock lock(mu_);
  ++shown_;
  // A later show reopens a closed view; shown_ counts every show.
  closed_ = false;
}

bool HeadlessWebView::on_screen() const {
  MutexLock lock(mu_);
  return shown_ > 0 && !closed_;
}

void HeadlessWebView::close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void HeadlessWebView::post(const std::optional<std::string>& body_json, const std::string& handler) {
  // The hooks run without mu_ held.
  hooks_.on_message(handler, body_json);
}

platform::SchemeAnswer HeadlessWebView::request(const std::optional<std::string>& url) {
  return hooks_.serve_scheme(url);
}

bool HeadlessWebView::navigate(const std::optional<std::string>& url) { return hooks_.allow_navigation(url); }

std::vector<std::string> HeadlessWebView::loads() const {
  MutexLock lock(mu_);
  return loads_;
}

std::vector<std::string> HeadlessWebView::scripts() const {
  MutexLock lock(mu_);
  return scripts_;
}

int HeadlessWebView::shown() const {
  MutexLock lock(mu_);
  return shown_;
}

platform::WebViewFactory headless_web_view_factory(HeadlessWebView** made) {
  return [made](const platform::WebViewSettings& settings, platform::WebViewHooks hooks) {
    auto view = std::make_unique<HeadlessWebView>(settings, std::move(hooks));
    // Overwritten on each call; valid only while the returned owner keeps the view. A null made is
    // skipped.
    if (made) *made = view.get();
    return std::unique_ptr<platform::WebView>(std::move(view));
  };
}

}  // namespace corvane::app::headless
