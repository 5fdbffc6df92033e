// Headless web view and native actions for tests: the view records what the controller did
// to it and lets the test play the page (post messages, request URLs, navigate).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app/platform/native_actions.h"
#include "corvane/app/platform/web_view.h"
#include "corvane/common/mutex.h"

namespace corvane::app::headless {

class HeadlessWebView : public platform::WebView {
 public:
  HeadlessWebView(platform::WebViewSettings settings, platform::WebViewHooks hooks);
  ~HeadlessWebView() override;
  void load(const std::string& url) override EXCLUDES(mu_);
  void evaluate_script(const std::string& script) override EXCLUDES(mu_);
  void show_and_focus() override EXCLUDES(mu_);
  bool on_screen() const override EXCLUDES(mu_);
  // The user closes the window.
  void close() EXCLUDES(mu_);

  // The page's side.
  void post(const std::optional<std::string>& body_json, const std::string& handler = "vpBridge");
  platform::SchemeAnswer request(const std::optional<std::string>& url);
  bool navigate(const std::optional<std::string>& url);

  const platform::WebViewSettings& settings() const { return settings_; }
  std::vector<std::string> loads() const EXCLUDES(mu_);
  std::vector<std::string> scripts() const EXCLUDES(mu_);
  int shown() const EXCLUDES(mu_);
  std::function<void()> on_destroyed;  // runs in the destructor, on whichever thread that is

 private:
  platform::WebViewSettings settings_;
  platform::WebViewHooks hooks_;
  mutable Mutex mu_;
  std::vector<std::string> loads_ GUARDED_BY(mu_);
  std::vector<std::string> scripts_ GUARDED_BY(mu_);
  int shown_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// A factory that also hands the test the view it made.
platform::WebViewFactory headless_web_view_factory(HeadlessWebView** made);

// Scripted permission states, recorded settings requests and a scripted folder choice.
class HeadlessNativeActions : public platform::NativeActions {
 public:
  platform::PermissionStates states;
  std::optional<std::string> folder;  // what the chooser answers; nothing: cancelled
  std::vector<std::string> opened;    // kinds passed to open_settings
  bool settings_program = true;       // whether open_settings finds a program to start
  std::vector<std::string> chooser_labels;
  std::thread::id checked_on;  // the thread of the last check or settings request

  platform::PermissionStates check_permissions() override {
    checked_on = std::this_thread::get_id();
    return states;
  }
  bool open_settings(const std::string& kind) override {
    checked_on = std::this_thread::get_id();
    opened.push_back(kind);
    return settings_program;
  }
  void choose_folder(const std::string& confirm_label, std::function<void(std::optional<std::string>)> done) override {
    chooser_labels.push_back(confirm_label);
    done(folder);
  }
};

}  // namespace corvane::app::headless
