// The workbench's web view: a window holding one web page served from memory under the
// application's own scheme, with one script-message handler. Linux: WebKitGTK 4.1 in a GTK
// window; headless: a recorder that tests drive by hand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::app::platform {

// A successful answer to a request of the application's scheme.
struct SchemeResponse {
  std::string url;  // the request's URL, or the page's own
  int status = 200;
  std::string http_version = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;  // exactly these fields, in order
  std::string body;                                          // sent whole, at once
};

// The error domain of a failed scheme request, whoever fails it.
inline constexpr char kSchemeErrorDomain[] = "KestruneUI";

// A failed scheme request: the load fails with this error domain and code.
struct SchemeFailure {
  std::string domain;
  int code = 0;
};

struct SchemeAnswer {
  std::optional<SchemeResponse> response;  // empty: `failure` holds
  SchemeFailure failure;
};

// How the window and its view are made; fixed by the controller.
struct WebViewSettings {
  int width = 0, height = 0;          // content size
  int min_width = 0, min_height = 0;  // the window cannot shrink below
  std::string title;
  std::string scheme;           // served from memory through `serve_scheme`
  std::string message_handler;  // the page posts to window.webkit.messageHandlers.<name>
  bool developer_extras = false;
  bool ephemeral_data = true;  // keep no website data on disk
  bool hide_on_close = true;   // closing the window only hides it
  // A hidden window lets its page go (the page's process ends) after this many milliseconds;
  // showing it again loads the page anew at the address it had (where the page keeps what it
  // needs to come back as it was). Negative: the page is kept.
  int release_hidden_after_ms = -1;
};

// What the view asks of its owner. Every hook runs on the main thread.
struct WebViewHooks {
  // Answers one request of `WebViewSettings::scheme` (any path).
  std::function<SchemeAnswer(const std::optional<std::string>& url)> serve_scheme;
  // Whether a navigation (or a new-window request) to `url` may go ahead; no URL: nothing known.
  std::function<bool(const std::optional<std::string>& url)> allow_navigation;
  // A message posted to a handler: its name and the body as JSON text; no body when the
  // value was not an object or could not be written as JSON.
  std::function<void(const std::string& handler, const std::optional<std::string>& body_json)> on_message;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Starts loading `url` (the first load; 60 s time-out where the engine has one).
  virtual void load(const std::string& url) = 0;
  // Evaluates `script` in the page without waiting for its result. Main thread.
  virtual void evaluate_script(const std::string& script) = 0;
  // Shows the window, raises it and gives it the keyboard focus. Main thread.
  virtual void show_and_focus() = 0;
  // Whether the window is on the screen (shown and not closed since). Main thread.
  virtual bool on_screen() const = 0;
};

// Builds the window and view with `settings`, calling back through `hooks`.
using WebViewFactory = std::function<std::unique_ptr<WebView>(const WebViewSettings& settings, WebViewHooks hooks)>;

}  // namespace corvane::app::platform
