/*
 * Records what the application shows in a status item and answers its file chooser from a script.
 * set_menu keeps its own copy of the entries and the activation callback; set_state, find,
 * activate and state_of all search that copy through find_entry, which walks depth-first into
 * submenus and takes the first non-separator match. show_image records each image unless its
 * file's path string is listed in unloadable. ScriptedShell answers choose_file at once with the
 * scripted path.
 */
#include "corvane/app/headless/headless_shell.h"

#include <algorithm>

namespace corvane::app::headless {
namespace {

// The first entry in `entries` or their submenus that `match` accepts; separators never match.
template <class Entries, class Match>
auto find_entry(Entries& entries, const Match& match) -> decltype(&entries.front()) {
  for (auto& e : entries) {
    // A separator is never matched, but the next line still searches its submenu.
    if (!e.separator && match(e)) return &e;
    // An entry is tested before its submenu, so a parent outranks a child with the same title.
    if (auto* inner = find_entry(e.submenu, match)) return inner;
  }
  return nullptr;
}

}  // namespace

bool RecordingStatusItem::show_image(const platform::StatusImage& image) {
  // Only images with a file are checked, by exact path string; a refused image is not recorded.
  if (image.file && std::find(unloadable.begin(), unloadable.end(), image.file->string()) != unloadable.end())
    return false;
  shown.push_back(image);
  return true;
}

void RecordingStatusItem::set_menu(const std::vector<platform::MenuEntry>& entries,
                                   std::function<void(platform::MenuItemId)> on_activate) {
  menu = entries;
  on_activate_ = std::move(on_activate);
  ++menus_set;
}

void RecordingStatusItem::set_state(platform::MenuItemId id, bool on) {
  // An unknown id is ignored; only the first entry with that id changes.
  if (auto* e = find_entry(menu, [id](const platform::MenuEntry& e) { return e.id == id; })) e->state = on;
}

const platform::MenuEntry* RecordingStatusItem::find(const std::string& title) const {
  return find_entry(menu, [&title](const platform::MenuEntry& e) { return e.title == title; });
}

bool RecordingStatusItem::activate(const std::string& title) {
  const auto* e = find(title);
  if (!e) return false;
  // A found entry answers true even when it has no action or no callback is set.
  if (e->has_action && on_activate_) on_activate_(e->id);
  return true;
}

std::optional<bool> RecordingStatusItem::state_of(const std::string& title) const {
  const auto* e = find(title);
  return e ? e->state : std::nullopt;
}

void ScriptedShell::choose_file(const std::string& confirm_label, const std::vector<std::string_view>& extensions,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  labels.push_back(confirm_label);
  offered.assign(extensions.begin(), extensions.end());
  // done runs before choose_file returns; labels accumulate across calls, offered keeps only the
  // latest extensions.
  done(chosen);
}

}  // namespace corvane::app::headless
