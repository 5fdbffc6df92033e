// The workbench's web view on the Linux desktop: WebKitGTK 4.1 in a GTK window.
#pragma once

#include "corvane/app/platform/web_view.h"

namespace corvane::app::linux_desktop {

// Makes GTK windows holding a WebKitWebView; GTK must be initialised, main thread only.
platform::WebViewFactory webkit_web_view_factory();

// A window's first size and place on a monitor.
struct WindowPlace {
  int x = 0, y = 0;                   // the frame's top-left corner
  int width = 0, height = 0;          // the content
  int min_width = 0, min_height = 0;  // never more than the content
};
// The content of `width`x`height` (at least `min_width`x`min_height`) made to fit the work area
// `work` (the monitor without its panels) with `frame_width`x`frame_height` left for the window
// manager's borders and title bar, and centred there.
WindowPlace first_window_place(int width, int height, int min_width, int min_height, int work_x, int work_y,
                               int work_width, int work_height, int frame_width, int frame_height);

// WebKit takes some settings from the environment, the page's process from the one it inherits:
// this sets one garbage-collector thread for the page's script engine and turns WebKit's
// system-memory monitor off (a setting of the user's is kept). Call before any thread starts.
void prepare_page_process_environment();
// This process's environment without what the call above added, for other programs it starts;
// free with g_strfreev().
char** environment_for_other_programs();

// For tests: the GtkWindow* and WebKitWebView* behind a view this factory made.
void* webkit_window_of(platform::WebView& view);
void* webkit_view_of(platform::WebView& view);

}  // namespace corvane::app::linux_desktop
