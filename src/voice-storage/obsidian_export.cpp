#include "corvane/storage/obsidian_export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "corvane/common/private_files.h"
#include "corvane/common/utf8.h"

namespace corvane::storage {
namespace {

constexpr std::size_t kSlugChars = 48;

Error code(std::string_view c) { return Error{std::string(c)}; }
Error code_with(std::string_view c, const IoError& e) { return Error{std::string(c) + e.message}; }

bool is_slug_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct UtcParts {
  std::string time;   // "08:05:09 UTC"
  std::string day;    // "2025-03-01"
  std::string stamp;  // "2025-03-01-080509"
};

UtcParts utc_parts(UtcTime t) {
  CivilTime c = civil_utc(t);
  int64_t y = c.year;
  unsigned m = c.month, d = c.day, hh = c.hour, mm = c.minute, ss = c.second;
  return {fmt::format("{:02}:{:02}:{:02} UTC", hh, mm, ss), fmt::format("{:04}-{:02}-{:02}", y, m, d),
          fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", y, m, d, hh, mm, ss)};
}

fs::path expand_home(std::string_view vault) {
  if (vault.size() >= 2 && vault.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && utf8::is_valid(home)) return fs::path(home) / std::string(vault.substr(2));
  }
  return fs::path(std::string(vault));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Adds `entry` to the day note open as `fd` (for appending) at `path`, whole or not at all: the
// note with the entry is written beside it and renamed over it, unless the note changed
// meanwhile (false: the caller tries again). A note with a second name, or not UTF-8 text, is
// appended to with one write instead, as replacing it would part it from its other name or
// rewrite the user's bytes; a write cut short there (a full disk) is taken back while nothing
// was appended after it.
IoResult<bool> add_entry(int fd, const fs::path& path, std::string_view entry) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return os_error(errno);
  auto old = read_private_file(path, std::numeric_limits<uint32_t>::max());
  if (!old && old.error().kind != IoErrorKind::InvalidData) return false;
  // Not UTF-8 text (or too large to copy): added to in place, as the bytes are the user's.
  if (before.st_nlink > 1 || !old) {
    ssize_t n;
    do n = ::write(fd, entry.data(), entry.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) == entry.size()) return true;
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_size == before.st_size + n) (void)::ftruncate(fd, before.st_size);
    return os_error(ENOSPC);
  }
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !same_file(before, now)) return false;
  const fs::path temp = corvane::temp_sibling(path);
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, before.st_mode & 07777);
  if (out < 0) return os_error(errno);
  int err = write_all(out, *old);
  if (err == 0) err = write_all(out, entry);
  if (err == 0 && full_sync(out) != 0) err = errno;
  ::close(out);
  // Checked once more just before: an edit saved meanwhile is never replaced.
  bool unchanged = err == 0 && ::lstat(path.c_str(), &now) == 0 && same_file(before, now);
  if (unchanged && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0 || !unchanged) ::unlink(temp.c_str());
  if (err != 0) return os_error(err);
  return unchanged;
}

Result<fs::path> write_note(const fs::path& inbox, const UtcParts& when, const ExportEntry& e, std::string_view body) {
  auto path = safe_join(inbox, fmt::format("{}-{}.md", when.stamp, slugify(e.id)));
  if (!path) return code("unsafe_note_path");
  std::string content = "---\nsource: voice\n";
  content +=
      fmt::format("kind: {}\nmode: {}\ncreated_utc: \"{}\"\n", e.kind, e.mode, format_rfc3339_offset(e.created_at_utc));
  content += "---\n\n";
  content += body;
  content += '\n';
  if (auto st = write_new_file(*path, content, 0600); !st) return code_with("write_failed: ", st.error());
  return *path;
}

Result<fs::path> append_daily(const fs::path& inbox, const UtcParts& when, const ExportEntry& e,
                              std::string_view body) {
  auto path = safe_join(inbox, when.day + ".md");
  if (!path) return code("unsafe_daily_path");
  const std::string entry = fmt::format("## {} ({})\n\n{}\n\n", when.time, e.mode, body);
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
    // The day's first entry makes the note whole with its header, never over one made meanwhile.
    const std::string header = fmt::format("---\ndate: \"{0}\"\nsource: voice\n---\n\n# {0}\n\n", when.day);
    if (const int err = create_whole_file(*path, header + entry, 0600); err != EEXIST) {
      if (err != 0) return code_with("open_failed: ", os_error(err));
      return *path;
    }
  }
  // Exports of other sessions wait on the inbox (the note's own file changes with each entry);
  // the editor's saves are seen by add_entry's checks. Best effort: NFS refuses this lock.
  const int inbox_fd = ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (inbox_fd >= 0) (void)::flock(inbox_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{inbox_fd};
  // O_NONBLOCK: a FIFO planted under the day's name must fail the open, not hang the export.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return code_with("open_failed: ", os_error(errno));
    auto added = add_entry(fd, *path, entry);
    ::close(fd);
    if (!added) return code_with("append_failed: ", added.error());
    if (*added) return *path;
  }
  return code_with("append_failed: ", os_error(EAGAIN));
}

// The vault folder the user named, or nothing when it is not one the export writes into.
std::optional<fs::path> usable_vault(std::string_view vault_path) {
  fs::path vault = expand_home(utf8::trim(vault_path));
  struct stat st;
  if (vault.empty() || ::lstat(vault.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || ::stat(vault.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return std::nullopt;
  return vault;
}

// The inbox folder in `vault`: no part of it outside the vault or a symbolic link.
Result<fs::path> inbox_in(const fs::path& vault, std::string_view inbox_subdir) {
  std::string_view inbox_name = utf8::trim(inbox_subdir);
  if (inbox_name.empty()) inbox_name = "VoiceInbox";
  auto inbox = safe_join(vault, inbox_name);
  if (!inbox) return code("unsafe_inbox_subpath");
  return *inbox;
}

}  // namespace

std::string slugify(std::string_view text) {
  // Bad bytes count as one character each, like the U+FFFD they stand for.
  std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::repair(text);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kSlugChars && pos < valid.size(); ++n) {
    char32_t c = utf8::next(valid, pos);
    out.push_back(is_slug_char(c) ? static_cast<char>(c) : '-');
  }
  std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "entry";
  std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

Status check_inbox_subdir(std::string_view vault_path, std::string_view inbox_subdir) {
  if (subpath_escape(utf8::trim(inbox_subdir))) return code("unsafe_inbox_subpath");
  // The parts already in the vault are looked at as the export looks at them.
  if (auto vault = usable_vault(vault_path))
    if (auto inbox = inbox_in(*vault, inbox_subdir); !inbox) return inbox.error();
  return {};
}

Result<fs::path> export_to_obsidian(std::string_view vault_path, std::string_view inbox_subdir, std::string_view layout,
                                    const ExportEntry& entry) {
  if (entry.is_private) return code("private_entry_forbidden");
  if (!entry.complete) return code("incomplete_source_forbidden");
  std::string body = utf8::is_valid(entry.text) ? entry.text : utf8::repair(entry.text);
  body = std::string(utf8::trim(body));
  if (body.empty()) return code("empty_text");
  std::string_view vault_text = utf8::trim(vault_path);
  if (vault_text.empty()) return code("vault_not_configured");

  const auto vault = usable_vault(vault_text);
  if (!vault) return code("invalid_or_symlink_vault");
  auto inbox = inbox_in(*vault, inbox_subdir);
  if (!inbox) return inbox.error();
  std::error_code ec;
  fs::create_directories(*inbox, ec);
  if (ec) return code_with("mkdir_failed: ", os_error(ec.value()));
  (void)ensure_private_dir(*inbox);  // tightening the mode is best effort; the export goes on

  // Left in the inbox by an export that was killed, a minute on; the user's own files there
  // are never taken for ours, whatever they look like.
  corvane::remove_dead_temporaries(*inbox, corvane::TemporaryFolder::users);

  UtcParts when = utc_parts(entry.created_at_utc);
  if (layout == "note" || layout == "single") return write_note(*inbox, when, entry, body);
  return append_daily(*inbox, when, entry, body);
}

}  // namespace corvane::storage
