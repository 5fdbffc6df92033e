#include "corvane/modelsync/test_server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "corvane/testing/support.h"

namespace corvane::modelsync::testing {
namespace {

// pattern_bytes(o) equals pattern_bytes(o + kPeriod), so a body resumed at a wrong offset goes
// unseen only when the error is a multiple of 4093.
constexpr std::size_t kPeriod = 4093;
// The largest body write per content-provider call; cut_after and stall_after trim a write so that
// it ends exactly at their offset.
constexpr std::size_t kWriteBytes = 16'384;

// Two periods back to back, so any window of up to one period is one memcpy.
const std::string& period_table(uint32_t seed) {
  // There is one table per seed, built once and kept for the process. The mutex serialises the
  // lookup and the first fill, and the returned reference stays valid because std::map never moves
  // its nodes when others are added.
  static std::mutex m;
  static std::map<uint32_t, std::string> tables;
  std::lock_guard lock(m);
  auto& t = tables[seed];
  // A fresh map entry is empty, which marks its table as not yet built.
  if (t.empty()) {
    // Seeds an xorshift state from `seed`; the 13/17/5 shifts step it once per byte, and the top 8
    // bits of each state become that byte.
    uint32_t x = seed * 2654435761u + 12345u;
    t.resize(kPeriod * 2);
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Writing each byte at i and at i + kPeriod gives the doubled table, so pattern_bytes can
      // read across the wrap without a second copy.
      t[i] = t[i + kPeriod] = static_cast<char>(x >> 24);
    }
  }
  return t;
}

void run(const std::string& cmd) {
  // Output is discarded; a non-zero exit throws with the command text, so a missing or failing
  // openssl aborts TestCa::make.
  if (corvane::testing::run_command(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string quoted(const fs::path& p) { return corvane::testing::shell_quote(p.string()); }

// "bytes=N-" → N; anything else is no usable range.
std::optional<uint64_t> range_start(const std::string& header) {
  // Only the open-ended start is read: "bytes=1000-" and "bytes=1000-1999" both give 1000.
  // "bytes=-500" gives nullopt, which handle treats as an unranged request.
  if (!header.starts_with("bytes=")) return std::nullopt;
  uint64_t v = 0;
  std::size_t i = 6;
  if (i >= header.size() || header[i] < '0' || header[i] > '9') return std::nullopt;
  while (i < header.size() && header[i] >= '0' && header[i] <= '9')
    v = v * 10 + static_cast<uint64_t>(header[i++] - '0');
  if (i >= header.size() || header[i] != '-') return std::nullopt;
  return v;
}

}  // namespace

std::string pattern_bytes(uint64_t offset, std::size_t n, uint32_t seed) {
  const std::string& t = period_table(seed);
  // Copies in runs of at most one period. Each run starts at the content offset modulo kPeriod,
  // and at + take never passes 2 * kPeriod. Example: offset 5000 and n 10000 give runs of 4093,
  // 4093 and 1814, each from table index 907.
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    std::size_t at = static_cast<std::size_t>((offset + done) % kPeriod);
    std::size_t take = std::min(n - done, kPeriod);
    std::memcpy(out.data() + done, t.data() + at, take);
    done += take;
  }
  return out;
}

TestCa TestCa::make(const fs::path& dir) {
  // The CA key, the signing request, the extension file and openssl's serial file are left in
  // `dir` beside the three files returned.
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  corvane::testing::write_file(ext,
                               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A self-signed CA with CA:TRUE and certificate-signing usage, valid for two days, on a fresh
  // P-256 key with no passphrase.
  run("openssl req -x509" + ec + " -keyout " + quoted(ca_key) + " -out " + quoted(ca.ca_file) +
      " -days 2 -subj '/CN=Corvane Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  run("openssl req -new" + ec + " -keyout " + quoted(ca.key_file) + " -out " + quoted(csr) + " -subj '/CN=127.0.0.1'");
  run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca.ca_file) + " -CAkey " + quoted(ca_key) +
      " -CAcreateserial -days 2 -extfile " + quoted(ext) + " -out " + quoted(ca.cert_file));
  return ca;
}

struct TestServer::Impl {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable changed;  // stopping or head_held, under `mutex`
  std::map<std::string, Served> files;
  std::vector<SeenRequest> seen;
  int head_status = 200;
  std::chrono::milliseconds head_delay{0};
  // Atomic because the wait predicates read it, but every write happens under `mutex`, so a notify
  // between check and sleep cannot be lost.
  std::atomic<bool> head_held{false};

  explicit Impl(const TestCa& ca) : server(ca.cert_file.c_str(), ca.key_file.c_str()) {}

  // Waits for `d`, or less when the server stops: stopping it is never held up.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The destructor sets `stopping` under the same lock, so a pause is cut short rather than
    // missing the wakeup.
    changed.wait_for(lock, d, [this] { return stopping.load(); });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string range = req.get_header_value("Range");
    // The answer's range handling is ours: the library would otherwise rewrite it.
    const_cast<httplib::Request&>(req).ranges.clear();
    Served f;
    bool known = false;
    std::chrono::milliseconds delay{0};
    int hstatus = 200;
    {
      std::lock_guard lock(mutex);
      // Every request is logged before an answer is chosen, unknown paths and HEADs included.
      seen.push_back({req.method, req.path, range});
      auto it = files.find(req.path);
      if (it != files.end()) {
        f = it->second;
        known = true;
      }
      delay = head_delay;
      // HEAD settings are read on arrival, so a held HEAD answers with the status it found when it
      // came in.
      hstatus = head_status;
    }
    if (req.method == "HEAD") {
      pause(delay);
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return !head_held || stopping; });
      res.status = hstatus;
      return;
    }
    if (!known) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    auto start = range_start(range);
    int status = f.status;
    // A forced status wins; status_when_ranged applies only when the Range header parsed to a
    // start.
    if (!status && start && f.status_when_ranged) status = f.status_when_ranged;
    if (status) {
      res.status = status;
      res.set_content("refused", "text/plain");
      return;
    }
    uint64_t from = 0;
    if (start && !f.ignore_range) {
      // A start at or past the end gets 416 with the total size. This is checked before
      // range_start_at is applied.
      if (*start >= f.size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(f.size));
        return;
      }
      // For example, a request for 1000 onward of 400000 bytes with range_start_at 500 gets "bytes
      // 500-399999/400000".
      from = f.range_start_at.value_or(*start);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(f.size - 1) + "/" + std::to_string(f.size));
    } else {
      res.status = 200;
    }
    // The provider's `offset` counts body bytes from `from`, so cut_after and stall_after count
    // body bytes, not file offsets.
    uint64_t length = f.size - from;
    res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                             [this, f, from](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Returning false ends the body before its declared length and
                               // closes the connection.
                               if (offset >= f.cut_after) return false;
                               if (offset >= f.stall_after) {
                                 pause(std::chrono::hours(1));
                                 return false;
                               }
                               if (f.chunk_delay.count() > 0) pause(f.chunk_delay);
                               if (stopping) return false;
                               uint64_t left = f.size - from - offset;
                               // With cut_after 250000, fifteen 16384-byte writes reach 245760 and
                               // the next write is 4240 bytes; the call at 250000 then ends the
                               // body.
                               std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(
                                   {left, kWriteBytes, f.cut_after - offset, f.stall_after - offset}));
                               std::string bytes = pattern_bytes(from + offset, n, f.seed);
                               return sink.write(bytes.data(), bytes.size());
                             });
  }
};

TestServer::TestServer(const TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {
  if (!impl_->server.is_valid()) throw std::runtime_error("test server: certificate not usable");
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // One catch-all route; handle branches on the method, so HEAD probes reach it as well.
  impl_->server.Get(".*", h);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor needs it running.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Waking handlers stuck in a pause or a held HEAD before stop() lets their threads finish, so
  // the join does not wait out an hour-long stall.
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestServer::base() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void TestServer::serve(const std::string& path, const Served& file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = file;
}

void TestServer::set_head(int status, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->head_status = status;
  impl_->head_delay = delay;
  // Clearing the hold and notifying releases any HEAD still waiting, with the status it captured.
  impl_->head_held = false;
  impl_->changed.notify_all();
}

void TestServer::hold_head(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->head_status = status;
  impl_->head_delay = {};
  impl_->head_held = true;
}

void TestServer::release_head() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->head_held = false;
  }
  impl_->changed.notify_all();
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void TestServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

}  // namespace corvane::modelsync::testing
