// The workbench's web view on the Linux desktop: WebKitGTK 4.1 in a GTK window.
#pragma once

#include "corvane/app/platform/web_view.h"

namespace corvane::app::linux_desktop {

// Makes GTK windows holding a WebKitWebView; GTK must be initialised, main thread only.
platform::WebViewFactory webkit_web_view_factory();

// For tests: the GtkWindow* and WebKitWebView* behind a view this factory made.
void* webkit_window_of(platform::WebView& view);
void* webkit_view_of(platform::WebView& view);

}  // namespace corvane::app::linux_desktop
