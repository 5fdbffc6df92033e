// Drives another process's windows as an assistive technology would: finds its objects on the
// accessibility bus by role, name and text, presses buttons and fills text fields. The
// workbench page's elements reach the bus through WebKit's own accessibility tree.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <functional>
#include <string>

#include "corvane/app/linux/gobject_ref.h"

namespace corvane::app::testing_desktop {

using linux_desktop::GObjectRef;
using Accessible = GObjectRef<AtspiAccessible>;

// A string the library handed over, freed; "" for none.
inline std::string taken(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

inline std::string role_of(AtspiAccessible* a) { return taken(atspi_accessible_get_role_name(a, nullptr)); }
inline std::string name_of(AtspiAccessible* a) { return taken(atspi_accessible_get_name(a, nullptr)); }

// The object's whole text, or "" when it has none.
inline std::string text_of(AtspiAccessible* a) {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
  return text ? taken(atspi_text_get_text(text.get(), 0, -1, nullptr)) : "";
}

inline bool has_state(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

// The first object under `root` (itself included), depth first, for which `match` holds.
inline Accessible find_accessible(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match,
                                  int depth = 0) {
  if (!root || depth > 64) return nullptr;
  if (match(root)) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(root)));
  const int n = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < n; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (Accessible found = find_accessible(child.get(), match, depth + 1)) return found;
  }
  return nullptr;
}

// The application object of process `pid`, read fresh each time: pages re-render.
inline Accessible application_of(int pid) {
  Accessible desktop(atspi_get_desktop(0));
  const int n = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < n; ++i) {
    Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (app && atspi_accessible_get_process_id(app.get(), nullptr) == guint(pid)) {
      atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
      return app;
    }
  }
  return nullptr;
}

// Polls until an object of process `pid` matches; nothing after `limit`.
inline Accessible wait_for_accessible(int pid, const std::function<bool(AtspiAccessible*)>& match,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Accessible app = application_of(pid))
      if (Accessible found = find_accessible(app.get(), match)) return found;
    if (std::chrono::steady_clock::now() > end) return nullptr;
    g_usleep(100 * 1000);
  }
}

// Where the object is on the screen (X coordinates, top-left origin); all zero when it has no place.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool holds(const ScreenBox& inner) const {
    return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width && inner.y + inner.height <= y + height;
  }
};
inline ScreenBox box_of(AtspiAccessible* a) {
  GObjectRef<AtspiComponent> component(a ? atspi_accessible_get_component_iface(a) : nullptr);
  if (!component) return {};
  AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (!r) return {};
  const ScreenBox box{r->x, r->y, r->width, r->height};
  g_free(r);
  return box;
}

// The top-level window that holds `a`: its ancestor just below the application.
inline Accessible window_holding(AtspiAccessible* a) {
  if (!a) return nullptr;
  Accessible current(static_cast<AtspiAccessible*>(g_object_ref(a)));
  for (int depth = 0; depth < 64; ++depth) {
    Accessible parent(atspi_accessible_get_parent(current.get(), nullptr));
    if (!parent) return nullptr;
    if (role_of(parent.get()) == "application") return current;
    current = std::move(parent);
  }
  return nullptr;
}

// A label on the screen whose name and text are both `text`, as a screen reader reads it.
inline std::function<bool(AtspiAccessible*)> showing_label(const std::string& text) {
  return [text](AtspiAccessible* a) {
    return role_of(a) == "label" && name_of(a) == text && text_of(a) == text && has_state(a, ATSPI_STATE_SHOWING);
  };
}

inline std::function<bool(AtspiAccessible*)> button_named(const std::string& name) {
  return [name](AtspiAccessible* a) { return role_of(a) == "push button" && name_of(a) == name; };
}

inline std::function<bool(AtspiAccessible*)> role_with_text(const std::string& role, const std::string& text) {
  return [role, text](AtspiAccessible* a) { return role_of(a) == role && text_of(a) == text; };
}

// Runs the object's first action (a button's press, a link's click); answers whether it ran.
inline bool press(AtspiAccessible* a) {
  GObjectRef<AtspiAction> action(a ? atspi_accessible_get_action_iface(a) : nullptr);
  return action && atspi_action_do_action(action.get(), 0, nullptr);
}

inline bool set_text(AtspiAccessible* a, const std::string& text) {
  GObjectRef<AtspiEditableText> editable(a ? atspi_accessible_get_editable_text_iface(a) : nullptr);
  return editable && atspi_editable_text_set_text_contents(editable.get(), text.c_str(), nullptr);
}

}  // namespace corvane::app::testing_desktop
