// Markdown notes in an Obsidian vault: one note per day, or one new note per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"
#include "corvane/common/time.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage {

// The item to export, made by the caller.
struct ExportEntry {
  std::string id;    // its slug names the file of the note layouts
  std::string mode;  // a dictation's mode, "meeting" for a dialogue
  std::string kind;  // "dictation", or the dialogue's source kind
  std::string text;
  std::vector<std::string> tags;  // carried for the caller; not written
  UtcTime created_at_utc;
  bool complete = true;
  bool is_private = false;  // "private"
};

// Writes or appends the note and returns its path; failures are the short codes
// ("private_entry_forbidden", "write_failed: <system text>", ...) as the error message.
Result<fs::path> export_to_obsidian(std::string_view vault_path, std::string_view inbox_subdir, std::string_view layout,
                                    const ExportEntry& entry);

// The inbox folder's rule, as the export applies it: a folder inside the vault, so no absolute
// path, no ".." part and, in the vault `vault_path` where it is a folder, no part already there
// that is a symbolic link ("unsafe_inbox_subpath"); empty is the default inbox.
Status check_inbox_subdir(std::string_view vault_path, std::string_view inbox_subdir);

// At most the first 48 characters, ASCII letters, digits, '-' and '_' kept, every other
// character as '-', '-' trimmed from both ends; "entry" when nothing is left.
std::string slugify(std::string_view text);

}  // namespace corvane::storage
