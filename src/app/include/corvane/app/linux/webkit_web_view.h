// The workbench's web view on the Linux desktop: WebKitGTK 4.1 in a GTK window.
#pragma once

#include <filesystem>

#include "corvane/app/platform/web_view.h"

namespace corvane::app::linux_desktop {

// Makes GTK windows holding a WebKitWebView; GTK must be initialised, main thread only.
platform::WebViewFactory webkit_web_view_factory();

// Whether OpenGL would be drawn by the processor here (Mesa's llvmpipe, as under Xvfb, in most
// virtual machines and remote desktops): `always_software` is the value of LIBGL_ALWAYS_SOFTWARE
// (null when unset), and without a render node under `dri` that this user can open no GPU
// serves. The web view then composites and paints without OpenGL.
bool gl_renders_in_software(const std::filesystem::path& dri, const char* always_software);

// For tests: the GtkWindow* and WebKitWebView* behind a view this factory made.
void* webkit_window_of(platform::WebView& view);
void* webkit_view_of(platform::WebView& view);

}  // namespace corvane::app::linux_desktop
