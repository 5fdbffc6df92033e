#include "corvane/storage/obsidian_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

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

IoStatus append_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
  struct stat st;
  bool is_new = ::stat(path->c_str(), &st) != 0;
  std::string text;
  if (is_new) text = fmt::format("---\ndate: \"{0}\"\nsource: voice\n---\n\n# {0}\n\n", when.day);
  text += fmt::format("## {} ({})\n\n", when.time, e.mode);
  text += body;
  text += "\n\n";
  // O_NONBLOCK: a FIFO planted under the day's name must fail the open, not hang the export.
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return code_with("open_failed: ", os_error(errno));
  IoStatus written = append_all(fd, text);
  ::close(fd);
  if (!written) return code_with("append_failed: ", written.error());
  return *path;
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

Result<fs::path> export_to_obsidian(std::string_view vault_path, std::string_view inbox_subdir, std::string_view layout,
                                    const ExportEntry& entry) {
  if (entry.is_private) return code("private_entry_forbidden");
  if (!entry.complete) return code("incomplete_source_forbidden");
  std::string body = utf8::is_valid(entry.text) ? entry.text : utf8::repair(entry.text);
  body = std::string(utf8::trim(body));
  if (body.empty()) return code("empty_text");
  std::string_view vault_text = utf8::trim(vault_path);
  if (vault_text.empty()) return code("vault_not_configured");

  fs::path vault = expand_home(vault_text);
  struct stat st;
  if (::lstat(vault.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || ::stat(vault.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return code("invalid_or_symlink_vault");

  std::string_view inbox_name = utf8::trim(inbox_subdir);
  if (inbox_name.empty()) inbox_name = "VoiceInbox";
  auto inbox = safe_join(vault, inbox_name);
  if (!inbox) return code("unsafe_inbox_subpath");
  std::error_code ec;
  fs::create_directories(*inbox, ec);
  if (ec) return code_with("mkdir_failed: ", os_error(ec.value()));
  (void)ensure_private_dir(*inbox);  // tightening the mode is best effort; the export goes on

  UtcParts when = utc_parts(entry.created_at_utc);
  if (layout == "note" || layout == "single") return write_note(*inbox, when, entry, body);
  return append_daily(*inbox, when, entry, body);
}

}  // namespace corvane::storage
