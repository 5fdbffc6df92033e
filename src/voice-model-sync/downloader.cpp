/*
 * Downloads the files of a model pack over HTTPS into a models directory, checking each against
 * its catalogued SHA-256 before renaming it into place. download_pack builds a Job, which checks
 * free disk space, picks a mirror (the given one, or the fastest reachable of several probed in
 * parallel), configures one curl handle and walks the pack's files in order. Each missing file
 * goes through fetch, which resumes or restarts a ".part" file through a FileTransfer per attempt;
 * FileTransfer decides from the final answer's status and Content-Range start whether to append or
 * rewrite. Progress, state and errors go into the SharedDownloadStatus under its mutex, and one
 * atomic cancel flag is polled in curl callbacks and while hashing.
 */
#include "corvane/modelsync/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "corvane/brand/brand.h"
#include "corvane/common/log.h"
#include "corvane/common/reason.h"
#include "corvane/common/utf8.h"

namespace corvane::modelsync {
namespace {

using Clock = std::chrono::steady_clock;
// Receive buffer size asked of curl for every transfer (131,072 bytes).
constexpr std::size_t kChunkBytes = 131'072;
// Read size while hashing, 64 KiB per read() and per cancel check.
constexpr std::size_t kDigestBlock = 65'536;
// Bytes written between writeback hints: 8 << 20 = 8,388,608.
constexpr std::size_t kWritebackBytes = 8u << 20;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps at kMax instead of wrapping: a = kMax - 1, b = 5 gives kMax, so byte totals never fall
// back to small numbers.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Owns one descriptor and closes it on destruction; callers that close by hand set fd to -1 so it
// is not closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init is not safe to race; every handle comes through here.
CurlHandle new_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // curl_easy_init can return null; callers check the handle before using it.
  return CurlHandle(curl_easy_init());
}

std::string user_agent() { return "Corvane-ModelSync/" + brand::get_brand_config().version; }

// Settings every request shares: HTTPS only, also after redirects, with the peer verified.
void set_common(CURL* c, const DownloaderOptions& o, char* errbuf) {
  // Stops curl from using signals for its timeouts, which matters because probes run on several
  // threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An optional CA bundle replaces curl's default trust store.
  if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent().c_str());
  // curl writes its detailed error text into errbuf, so the buffer must stay at this address while
  // the handle is used; clearing it lets curl_message tell whether curl wrote anything.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  errbuf[0] = '\0';
}

std::string curl_message(CURLcode code, const char* errbuf) {
  // Prefers curl's detailed text, made valid UTF-8, and falls back to the generic text for the
  // code.
  return errbuf[0] ? utf8::repair(errbuf) : std::string(curl_easy_strerror(code));
}

// Folds only ASCII letters, enough for header names and hex digests, so an upper-case catalogue
// hash matches the lower-case one sha256_file produces.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

DownloadError io_failure(const storage::IoError& e) { return DownloadError::io(e.message); }
DownloadError io_errno(int err) { return io_failure(storage::os_error(err)); }

// Writes all of `data`, retrying interrupted and short writes.
bool write_all(int fd, const char* data, std::size_t n, int* err) {
  // A write that returns 0 is treated as EIO so the loop cannot spin forever; EINTR simply
  // retries.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (w == 0) {
      *err = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool part_is_regular(const fs::path& part, uint64_t* size) {
  struct stat st;
  // lstat, not stat: a symlink at the part path is not followed and does not count as a resumable
  // part.
  if (::lstat(part.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// One GET of one pack file into its ".part" file.
class FileTransfer {
 public:
  // Cancelled, IoFailed, HttpStatus and BadRange come from the callbacks or decide; CurlFailed
  // only from curl_easy_perform itself.
  enum class Outcome { Done, Cancelled, IoFailed, HttpStatus, BadRange, CurlFailed };

  // Holds references to the part path, progress and cancel flag, so it must not outlive them;
  // fetch makes a new one for each attempt.
  FileTransfer(CURL* curl, const fs::path& part, uint64_t offset, ProgressContext& progress,
               const std::atomic<bool>& cancel)
      : curl_(curl), part_(part), offset_(offset), progress_(progress), cancel_(cancel) {}

  Outcome run(const std::string& url) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Resuming at offset 1048576 sends the range "1048576-"; at offset 0 the range is cleared with
    // null and the whole file is asked for.
    std::string range = fmt::format("{}-", offset_);
    curl_easy_setopt(curl_, CURLOPT_RANGE, offset_ > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &FileTransfer::on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &FileTransfer::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &FileTransfer::on_xfer);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    // Without turning progress on, curl never calls on_xfer and a cancel would wait for the next
    // body chunk.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    code_ = curl_easy_perform(curl_);
    // The handle is reused for the next file, so the range must not carry over.
    curl_easy_setopt(curl_, CURLOPT_RANGE, nullptr);
    // A callback that aborts makes perform return an error code, so the outcome it recorded wins
    // over code_.
    if (outcome_) return *outcome_;
    if (code_ != CURLE_OK) return Outcome::CurlFailed;
    // An empty body never reached the write callback.
    if (!decided_ && !decide()) return *outcome_;
    if (outcome_) return *outcome_;
    // Data must be on disk before install renames the part, or a crash could leave a short file
    // under the final name.
    if (storage::full_sync(fd_.fd) != 0) return fail_io(errno);
    if (::close(fd_.fd) != 0) {
      // Marked closed even on failure: closing again in the destructor could hit a descriptor
      // reused elsewhere.
      fd_.fd = -1;
      return fail_io(errno);
    }
    fd_.fd = -1;
    return Outcome::Done;
  }

  long status() const { return status_; }
  CURLcode curl_code() const { return code_; }
  int io_errno() const { return io_errno_; }

 private:
  // curl calls this for every header line of every answer, including redirects; returning the full
  // length tells curl the line was taken.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<FileTransfer*>(self_ptr);
    std::string_view line(data, size * count);
    HeaderLine h = read_header_line(line);
    // Each answer of a redirect chain starts with its status line.
    if (h.kind == HeaderLine::Kind::Status) self->content_range_start_.reset();
    if (h.kind == HeaderLine::Kind::ContentRangeStart) self->content_range_start_ = h.start;
    return line.size();
  }

  // The first chunk triggers decide, which opens the part file; returning CURL_WRITEFUNC_ERROR
  // aborts the transfer with outcome_ already set.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<FileTransfer*>(self_ptr);
    std::size_t n = size * count;
    if (!self->decided_ && !self->decide()) return CURL_WRITEFUNC_ERROR;
    int err = 0;
    if (!write_all(self->fd_.fd, data, n, &err)) {
      self->fail_io(err);
      return CURL_WRITEFUNC_ERROR;
    }
    self->start_writeback(n);
    record_download_progress(self->progress_, n);
    if (self->cancel_.load(std::memory_order_relaxed)) {
      self->outcome_ = Outcome::Cancelled;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // Lets a cancel end a stalled transfer without waiting for its next chunk, also one whose
  // server has not answered yet.
  static int on_xfer(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return aborts curl_easy_perform.
    auto* self = static_cast<FileTransfer*>(self_ptr);
    if (self->cancel_.load(std::memory_order_relaxed)) {
      self->outcome_ = Outcome::Cancelled;
      return 1;
    }
    return 0;
  }

  // Chooses, once the final answer's head is known, whether to append, restart or give up.
  bool decide() {
    // Set first so decide runs once per transfer, from on_body or from run when the body was
    // empty.
    decided_ = true;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
    // 416 among these is special-cased by fetch, which may find the part already complete.
    if (status_ >= 400) {
      outcome_ = Outcome::HttpStatus;
      return false;
    }
    bool append = false;
    if (status_ == 206) {
      // Appending a range that does not start at our offset would splice two different files.
      uint64_t start = content_range_start_.value_or(offset_ > 0 ? kMax : 0);
      if (offset_ > 0 && start == offset_) {
        append = true;
      } else if (start != 0) {
        outcome_ = Outcome::BadRange;
        return false;
      }
    }
    if (append) {
      // O_APPEND writes after the bytes already there; O_NOFOLLOW refuses a symlink at the part
      // path.
      fd_.fd = ::open(part_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (fd_.fd < 0) {
        fail_io(errno);
        return false;
      }
      // Counts the resumed bytes once, so downloaded_bytes covers the whole file and not just this
      // run's part.
      record_download_progress(progress_, offset_);
    } else {
      // Any answer other than a matching 206, e.g. a 200 with the whole file, rewrites from 0.
      offset_ = 0;
      ::unlink(part_.c_str());  // a leftover that cannot be removed shows up in the exclusive create
      fd_.fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_.fd < 0) {
        fail_io(errno);
        return false;
      }
    }
    // Checked again after the open so a cancel during the head is honoured before any byte is
    // written.
    if (cancel_.load(std::memory_order_relaxed)) {
      outcome_ = Outcome::Cancelled;
      return false;
    }
    return true;
  }

  // Starts writing finished stretches to disk while the transfer goes on, so that the
  // closing flush has little left to wait for.
  void start_writeback(std::size_t n) {
#ifdef __linux__
    // With a range of 0, 0, sync_file_range covers the whole file, starting writeback of
    // everything written so far.
    unsynced_ += n;
    if (unsynced_ < kWritebackBytes) return;
    ::sync_file_range(fd_.fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // only a hint: errors surface at the flush
    unsynced_ = 0;
#else
    (void)n;
#endif
  }

  // Records the errno for Job::fetch and returns IoFailed so callers can return it in one line.
  Outcome fail_io(int err) {
    io_errno_ = err;
    outcome_ = Outcome::IoFailed;
    return Outcome::IoFailed;
  }

  CURL* curl_;
  const fs::path& part_;
  uint64_t offset_;
  ProgressContext& progress_;
  const std::atomic<bool>& cancel_;
  Fd fd_;
  bool decided_ = false;
  long status_ = 0;
  CURLcode code_ = CURLE_OK;
  int io_errno_ = 0;
  // Start offset from the latest answer's Content-Range; cleared at each status line so a
  // redirect's header is not used.
  std::optional<uint64_t> content_range_start_;
  // Once set, run returns it, whatever curl reports.
  std::optional<Outcome> outcome_;
  // Bytes written since the last writeback hint.
  std::size_t unsynced_ = 0;
};

// State of one download_pack call: borrowed inputs, the chosen mirror and repo, the curl handle
// reused across files, curl's error buffer and running progress.
struct Job {
  const fs::path& models_dir;
  const ModelPack& pack;
  SharedDownloadStatus& status;
  const std::atomic<bool>& cancel;
  const DownloaderOptions& options;
  std::string mirror;
  std::string repo;
  CurlHandle curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  ProgressContext progress;

  // Applies f to the shared status under its mutex; callers must not already hold it.
  template <class F>
  void update(F&& f) EXCLUDES(status.mutex) {
    MutexLock lock(status.mutex);
    f(status.status);
  }

  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }

  // An HTTP error status wins; connection failures become unreachable errors, whose words suggest
  // another mirror, and any other curl failure a generic HTTP error.
  DownloadError http_error(const std::string& url, const FileTransfer& t) {
    if (t.status() >= 400) return DownloadError::http_status(url, t.status());
    switch (t.curl_code()) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_GOT_NOTHING: return DownloadError::unreachable(url, curl_message(t.curl_code(), errbuf));
      default: return DownloadError::http(url, curl_message(t.curl_code(), errbuf));
    }
  }

  // A cancel during the hash leaves the part for the next start, as one during its transfer
  // does: a large file takes seconds to hash, which a quitting engine must not wait for.
  Result<std::string, DownloadError> digest_of(const fs::path& part) {
    // The cancellable form returns an empty optional when the flag was seen, which becomes a
    // cancelled error.
    auto got = sha256_file(part, cancel);
    if (!got) return io_failure(got.error());
    if (!*got) return DownloadError::cancelled();
    return std::move(**got);
  }

  // Moves a finished ".part" into place.
  Result<void, DownloadError> install(const fs::path& part, const fs::path& dest) {
    // Permissions are set on the part before the rename, so the final name never appears with
    // looser ones; rename replaces any existing file.
    if (::chmod(part.c_str(), 0600) != 0) return io_errno(errno);
    if (::rename(part.c_str(), dest.c_str()) != 0) return io_errno(errno);
    return {};
  }

  // GETs from `offset`; a stale range or a changed file restarts from 0 once.
  Result<void, DownloadError> fetch(const PackFile& file, const std::string& url, const fs::path& part) {
    // An existing regular part gives the resume offset; otherwise the file starts at 0.
    uint64_t offset = 0;
    uint64_t size = 0;
    if (part_is_regular(part, &size)) offset = size;

    // At most two attempts: a restart is only allowed after attempt 0, so a second stale range or
    // 416 ends in an error.
    for (int attempt = 0;; ++attempt) {
      errbuf[0] = '\0';
      FileTransfer t(curl.get(), part, offset, progress, cancel);
      auto outcome = t.run(url);
      using O = FileTransfer::Outcome;
      if (outcome == O::Done) break;
      if (outcome == O::Cancelled) return DownloadError::cancelled();
      if (outcome == O::IoFailed) return io_errno(t.io_errno());
      bool restart = false;
      // 416 means the asked offset lies at or past the file's end, so the part may already be
      // whole; a matching digest installs it without another request.
      if (attempt == 0 && outcome == O::HttpStatus && t.status() == 416) {
        // Only the digest as catalogued, untrimmed, confirms the part; otherwise it is fetched again.
        if (!file.sha256.empty() && part_is_regular(part, nullptr)) {
          // Hashing can take long; a cancel here returns cancelled and keeps the part.
          auto got = digest_of(part);
          if (!got) return got.error();
          if (equal_ignoring_ascii_case(*got, file.sha256)) {
            auto st = install(part, destination_of(part));
            if (!st) return st.error();
            return {};
          }
        }
        restart = true;
      } else if (attempt == 0 && outcome == O::BadRange) {
        restart = true;
      }
      if (!restart) {
        if (outcome == O::BadRange)
          return DownloadError::http(url, "partial answer does not start at the requested offset");
        return http_error(url, t);
      }
      ::unlink(part.c_str());  // failure to delete is caught by the exclusive create
      // The next attempt asks for the whole file and decide rewrites the part from scratch.
      offset = 0;
    }

    // An empty catalogued digest skips verification and installs the file as downloaded.
    std::string expected(utf8::trim(file.sha256));
    if (!expected.empty()) {
      auto got = digest_of(part);
      if (!got) return got.error();
      // The part is deleted on mismatch so the next start does not resume a bad file.
      if (!equal_ignoring_ascii_case(*got, expected)) {
        ::unlink(part.c_str());
        return DownloadError::checksum_mismatch(file.path, file.sha256, *got);
      }
    }
    return install(part, destination_of(part));
  }

  // Drops the last 5 characters; the part paths here are always built as dest plus ".part".
  static fs::path destination_of(const fs::path& part) {
    std::string s = part.native();
    s.resize(s.size() - 5);  // ".part"
    return s;
  }

  Result<void, DownloadError> run_file(std::size_t index) {
    const PackFile& file = pack.files[index];
    if (cancelled()) return DownloadError::cancelled();
    // A non-empty installed file is skipped, with its size added to the running total so the
    // reported bytes still count it.
    if (auto installed = installed_model_path(models_dir, file.path)) {
      struct stat st;
      if (::stat(installed->c_str(), &st) == 0 && st.st_size > 0) {
        progress.total = saturating_add(progress.total, static_cast<uint64_t>(st.st_size));
        update([&](DownloadStatus& s) { s.downloaded_bytes = progress.total; });
        return {};
      }
    }
    auto dest = storage::safe_join(models_dir, file.path);
    // A path that safe_join refuses ends the download with an invalid-path error.
    if (!dest) return DownloadError::invalid_path(dest.error().message);
    // A per-file URL override replaces the mirror-based URL.
    std::string url = file.url_override ? *file.url_override : pack_file_url(mirror, repo, pack, file.path);
    update([&](DownloadStatus& s) {
      s.current_file = file.path;
      s.state = kStateDownloading;
    });
    // Checked again after the status update so a cancel in between starts no new transfer.
    if (cancelled()) return DownloadError::cancelled();
    if (auto st = storage::ensure_private_dir(dest->parent_path()); !st) return io_failure(st.error());
    fs::path part = dest->native() + ".part";
    return fetch(file, url, part);
  }

  Result<void, DownloadError> run(const std::optional<std::string>& given_mirror) {
    // The models directory is created before the space check so available_disk_bytes measures its
    // filesystem.
    if (auto st = storage::ensure_private_dir(models_dir); !st) return io_failure(st.error());
    const brand::BrandConfig& b = brand::get_brand_config();
    repo = options.repo.value_or(b.model_hf_repo);
    // Error fields from an earlier run are cleared now, before any step can fail.
    update([&](DownloadStatus& s) {
      s.state = kStateProbing;
      s.total_files = pack.files.size();
      s.total_bytes = pack.total_bytes;
      s.error_message.clear();
      s.error_reason.clear();
    });

    // Sums sizes of files not yet installed: files of 2,000 and 3,000 bytes missing need 5,000
    // plus kDiskMargin free.
    uint64_t missing = 0;
    for (const auto& f : pack.files)
      if (!installed_model_path(models_dir, f.path)) missing = saturating_add(missing, f.size);
    if (missing > 0) {
      // options.free_space replaces the statvfs query when set.
      auto free = options.free_space ? options.free_space(models_dir) : available_disk_bytes(models_dir);
      if (!free) return io_failure(free.error());
      uint64_t need = saturating_add(missing, kDiskMargin);
      if (*free < need) return DownloadError::insufficient_disk_space(need, *free);
    }

    // A non-blank mirror given by the caller is used as is; only otherwise are the configured
    // mirrors probed.
    std::string_view trimmed = given_mirror ? utf8::trim(*given_mirror) : std::string_view{};
    if (!trimmed.empty()) {
      mirror = std::string(trimmed);
    } else {
      mirror = choose_mirror(options.mirrors.value_or(b.model_mirrors), options.probe_timeout, options, &cancel);
      // choose_mirror still returns a mirror when cancelled, so the flag decides.
      if (cancelled()) return DownloadError::cancelled();
    }
    update([&](DownloadStatus& s) {
      s.mirror_url = mirror;
      s.state = kStateDownloading;
    });

    curl = new_curl();
    if (!curl) return DownloadError::http(mirror, "cannot create an HTTP client");
    set_common(curl.get(), options, errbuf);
    // Connect timeout is in seconds, taken from the duration's count.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // The read time-out: a transfer below 1 byte/s for that long is given up.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count()));
    // Up to 5 redirects are followed, still HTTPS-only through set_common.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
    // Start time for the speed computed in record_download_progress.
    progress.start = Clock::now();
    progress.status = &status;

    // Files go in catalogue order; the first failure stops the pack, and completed_files counts
    // the files done so far.
    for (std::size_t i = 0; i < pack.files.size(); ++i) {
      auto st = run_file(i);
      if (!st) return st;
      update([&](DownloadStatus& s) { s.completed_files = i + 1; });
    }
    update([&](DownloadStatus& s) {
      s.state = kStateCompleted;
      s.current_file.clear();
    });
    return {};
  }
};

}  // namespace

HeaderLine read_header_line(std::string_view line) {
  // A status line yields start 0, which on_header uses only to clear the previous start.
  if (line.starts_with("HTTP/")) return {HeaderLine::Kind::Status, 0};
  constexpr std::string_view kName = "content-range:";
  // The line must be longer than the name, so a bare "content-range:" yields nothing.
  if (line.size() > kName.size() && equal_ignoring_ascii_case(line.substr(0, kName.size()), kName)) {
    std::string_view v = trim_ascii(line.substr(kName.size()));
    if (v.starts_with("bytes ")) {
      v.remove_prefix(6);
      uint64_t start = 0;
      bool any = false;
      while (!v.empty() && v.front() >= '0' && v.front() <= '9') {
        uint64_t d = static_cast<uint64_t>(v.front() - '0');
        // Rejects a start that would overflow 64 bits instead of wrapping to a wrong offset.
        if (start > (kMax - d) / 10) return {};
        start = start * 10 + d;
        any = true;
        v.remove_prefix(1);
      }
      if (any && v.starts_with('-')) return {HeaderLine::Kind::ContentRangeStart, start};
    }
  }
  return {};
}

std::string url_host(std::string_view url) {
  // Strips the scheme, cuts at the first '/', '?' or '#', then drops any user part up to the last
  // '@'; a port stays. If nothing is left the whole URL is returned.
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto user = rest.rfind('@'); user != std::string_view::npos) rest.remove_prefix(user + 1);
  return std::string(rest.empty() ? url : rest);
}

namespace {

// Divides by 2^30 and keeps one decimal: 5,368,709,120 bytes gives "5.0 GB".
std::string gib(uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0); }

}  // namespace

// Each factory pairs an English message for logs and status with Chinese words for the user.
DownloadError DownloadError::cancelled() {
  return {DownloadErrorKind::Cancelled, "download cancelled by user", "下载已取消"};
}
DownloadError DownloadError::insufficient_disk_space(uint64_t need, uint64_t available) {
  return {DownloadErrorKind::InsufficientDiskSpace,
          fmt::format("insufficient disk space: need {} bytes, available {} bytes", need, available),
          "磁盘空间不足：模型需要 " + gib(need) + "，可用 " + gib(available)};
}
DownloadError DownloadError::checksum_mismatch(std::string_view file, std::string_view expected, std::string_view got) {
  return {DownloadErrorKind::ChecksumMismatch,
          fmt::format("checksum mismatch for {}: expected {}, got {}", file, expected, got),
          "下载的文件 " + std::string(file) + " 校验不符，请重新下载"};
}
DownloadError DownloadError::http(std::string_view url, std::string_view message) {
  return {DownloadErrorKind::Http, fmt::format("http error for {}: {}", url, message),
          "从模型仓库 " + url_host(url) + " 下载失败：" + failure_words(message)};
}
// Same kind as http; only the words differ, pointing the user at network or mirror settings.
DownloadError DownloadError::unreachable(std::string_view url, std::string_view message) {
  return {DownloadErrorKind::Http, fmt::format("http error for {}: {}", url, message),
          "无法连接模型仓库 " + url_host(url) + "：本机访问不到这个模型仓库，请检查网络，或填写本机能访问的镜像地址"};
}
// 404 gets its own words, saying the file is not on the repository.
DownloadError DownloadError::http_status(std::string_view url, long status) {
  return {DownloadErrorKind::Http, fmt::format("http error for {}: server answered HTTP status {}", url, status),
          status == 404 ? fmt::format("模型仓库 {} 上没有这个模型文件（HTTP 404）", url_host(url))
                        : fmt::format("模型仓库 {} 拒绝了下载（HTTP {}）", url_host(url), status)};
}
DownloadError DownloadError::io(std::string_view what) {
  return {DownloadErrorKind::Io, fmt::format("io error: {}", what), "模型文件无法写入：" + failure_words(what)};
}
DownloadError DownloadError::invalid_path(std::string_view what) {
  return {DownloadErrorKind::InvalidPath, fmt::format("invalid path: {}", what), "模型文件的路径无效"};
}

// Probing and downloading are the states in which a download is under way.
bool is_running_state(std::string_view state) { return state == kStateProbing || state == kStateDownloading; }

DownloadStatus new_download_status(PackId pack, uint64_t total_files, uint64_t total_bytes) {
  DownloadStatus s;
  s.pack_id = pack;
  s.state = kStateIdle;
  s.total_files = total_files;
  s.total_bytes = total_bytes;
  return s;
}

Result<void, DownloadError> download_pack(const fs::path& models_dir, const ModelPack& pack,
                                          const std::optional<std::string>& mirror, SharedDownloadStatus& status,
                                          const std::atomic<bool>& cancel, const DownloaderOptions& options) {
  // Mirror, repo, curl handle, error buffer and progress start empty and are filled by run.
  Job job{models_dir, pack, status, cancel, options, {}, {}, {}, {}, {}};
  auto result = job.run(mirror);
  if (!result) {
    const DownloadError& e = result.error();
    job.update([&](DownloadStatus& s) {
      // A cancel sets only the state: it is neither logged nor stored as an error.
      if (e.kind == DownloadErrorKind::Cancelled) {
        s.state = kStateCancelled;
      } else {
        s.state = kStateError;
        s.error_message = e.message;
        s.error_reason = e.words;
      }
    });
    if (e.kind != DownloadErrorKind::Cancelled) log_line("model download failed: " + e.message);
  }
  return result;
}

MirrorProbe probe_mirror(const std::string& mirror, std::chrono::milliseconds timeout, const DownloaderOptions& options,
                         const std::atomic<bool>* cancel) {
  // Starts unreachable, which is what a failed handle creation returns.
  MirrorProbe p{mirror, false, {}};
  CurlHandle c = new_curl();
  if (!c) return p;
  char errbuf[CURL_ERROR_SIZE] = {};
  set_common(c.get(), options, errbuf);
  long ms = static_cast<long>(timeout.count());
  curl_easy_setopt(c.get(), CURLOPT_URL, mirror.c_str());
  // NOBODY makes a HEAD request; only how fast the server answers is measured.
  curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, ms);
  // The same timeout bounds both the connect and the whole request.
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, ms);
  if (cancel != nullptr) {
    // As a transfer does: a cancel ends a probe still waiting for its answer.
    constexpr curl_xferinfo_callback kCheckCancel = [](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      // A captureless lambda turns into the plain function pointer curl's C callback needs.
      return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
    };
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, kCheckCancel);
    // curl takes a void pointer; the callback only loads the flag.
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  }
  auto t0 = Clock::now();
  CURLcode code = curl_easy_perform(c.get());
  // Elapsed time is kept even on failure; only reachable probes are compared.
  p.elapsed = Clock::now() - t0;
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // Any answer below 500, including 403 or 404, counts as reachable: the server did answer.
  p.reachable = code == CURLE_OK && status > 0 && status < 500;
  return p;
}

std::string choose_mirror(const std::vector<std::string>& mirrors, std::chrono::milliseconds timeout,
                          const DownloaderOptions& options, const std::atomic<bool>* cancel) {
  // No mirrors gives the built-in default and one mirror is used unprobed, so neither case costs a
  // probe.
  if (mirrors.empty()) return std::string(kDefaultMirror);
  if (mirrors.size() == 1) return mirrors.front();
  std::vector<std::optional<MirrorProbe>> results(mirrors.size());
  std::vector<std::thread> threads;
  threads.reserve(mirrors.size());
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    // Each thread writes only its own slot, and all threads are joined before results is read.
    auto body = [&, i] {
      try {
        results[i] =
            options.probe ? options.probe(mirrors[i], timeout) : probe_mirror(mirrors[i], timeout, options, cancel);
      } catch (...) {
        // A probe that ends abnormally counts as unreachable.
      }
    };
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      // No thread for this probe: the mirror is left unprobed, so unreachable.
    }
  }
  // Joined before choosing, also because the bodies capture locals by reference.
  for (auto& t : threads) t.join();
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i] || !results[i]->reachable) continue;
    if (!best || results[i]->elapsed < results[*best]->elapsed) best = i;
  }
  // With no reachable mirror the first one is used, so the download still tries and reports that
  // mirror's error.
  return mirrors[best.value_or(0)];
}

std::string pack_file_url(std::string_view mirror, std::string_view repo, const ModelPack& pack,
                          std::string_view file_path) {
  while (mirror.ends_with('/')) mirror.remove_suffix(1);
  while (repo.starts_with('/')) repo.remove_prefix(1);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  while (file_path.starts_with('/')) file_path.remove_prefix(1);
  // Trims slashes at each joint: mirror "m/", repo "/o/r/", folder "f" and file "/a.bin" give
  // "m/o/r/resolve/main/f/a.bin".
  return fmt::format("{}/{}/resolve/main/{}/{}", mirror, repo, pack.folder, file_path);
}

storage::IoResult<uint64_t> available_disk_bytes(const fs::path& path) {
  // c_str would cut the path at an embedded NUL and query another path.
  if (path.native().find('\0') != std::string::npos)
    return storage::IoError{storage::IoErrorKind::InvalidInput, 0, "invalid path"};
  fs::path p = path;
  struct stat st;
  // Walks up to the nearest existing ancestor, so a directory not created yet is measured on the
  // filesystem that will hold it.
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  // Falls back to the root when no ancestor can be found.
  if (p.empty() || ::stat(p.c_str(), &st) != 0) p = "/";
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return storage::os_error(errno);
  uint64_t blocks = vfs.f_bavail, size = vfs.f_frsize;
  // f_bavail times f_frsize is clamped to kMax instead of overflowing.
  if (size != 0 && blocks > kMax / size) return kMax;
  return blocks * size;
}

storage::IoResult<std::string> sha256_file(const fs::path& path) {
  // A flag that is never set, so the optional result is always filled and can be unwrapped.
  static const std::atomic<bool> never{false};
  auto got = sha256_file(path, never);
  if (!got) return got.error();
  return std::move(**got);
}

storage::IoResult<std::optional<std::string>> sha256_file(const fs::path& path, const std::atomic<bool>& cancel) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return storage::os_error(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return storage::IoError{storage::IoErrorKind::Os, 0, "cannot start a SHA-256 digest"};
  std::vector<unsigned char> buf(kDigestBlock);
  for (;;) {
    // Checked before each 64 KiB read, so a cancel ends even a large file within one block.
    if (cancel.load(std::memory_order_relaxed)) return std::optional<std::string>();
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage::os_error(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Two lower-case hex digits per byte: SHA-256's 32 bytes give 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return std::optional<std::string>(std::move(out));
}

void record_download_progress(ProgressContext& ctx, uint64_t bytes) {
  // total drives downloaded_bytes and includes skipped and resumed files; transferred drives the
  // speed.
  ctx.total = saturating_add(ctx.total, bytes);
  ctx.transferred = saturating_add(ctx.transferred, bytes);
  double seconds = std::chrono::duration<double>(Clock::now() - ctx.start).count();
  // Elapsed time is floored to 0.05 s: 1,000,000 bytes after 0.01 s gives 20,000,000 bytes/s
  // instead of a huge figure.
  if (seconds < 0.05) seconds = 0.05;
  double speed = static_cast<double>(ctx.transferred) / seconds;
  // 18446744073709549568 is the largest double below 2^64; larger values are clamped, since
  // converting them to uint64_t is undefined.
  uint64_t whole = speed >= 18446744073709549568.0 ? kMax : static_cast<uint64_t>(speed);
  // Without a status only the counters move; otherwise both figures are published under the mutex.
  if (!ctx.status) return;
  MutexLock lock(ctx.status->mutex);
  ctx.status->status.downloaded_bytes = ctx.total;
  ctx.status->status.speed_bytes_per_sec = whole;
}

}  // namespace corvane::modelsync
