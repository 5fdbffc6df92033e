// A loopback HTTPS file server with a throw-away certificate authority, for the
// downloader's tests and benchmarks. It listens on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::modelsync::testing {

namespace fs = std::filesystem;

// `n` bytes of the deterministic content of file `seed` from `offset`; a 4093-byte period
// makes a splice at any other offset visible.
std::string pattern_bytes(uint64_t offset, std::size_t n, uint32_t seed = 0);

// A certificate authority and a server certificate for 127.0.0.1, made by the openssl
// command line into `dir`.
struct TestCa {
  fs::path ca_file;
  fs::path cert_file;
  fs::path key_file;
  static TestCa make(const fs::path& dir);
};

// One file on the server and how it misbehaves.
struct Served {
  uint64_t size = 0;
  uint32_t seed = 0;
  int status = 0;                                         // forced answer, e.g. 404 or 500
  int status_when_ranged = 0;                             // forced answer to a request that carries a range, e.g. 416
  bool ignore_range = false;                              // 200 with the whole file
  std::optional<uint64_t> range_start_at = std::nullopt;  // 206 from this offset whatever was asked
  uint64_t cut_after = std::numeric_limits<uint64_t>::max();    // close the connection after this many body bytes
  uint64_t stall_after = std::numeric_limits<uint64_t>::max();  // then send nothing until stopped
  std::chrono::milliseconds chunk_delay{0};                     // pause between 16 KiB writes
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string range;  // the "Range" header, empty when absent
};

class TestServer {
 public:
  explicit TestServer(const TestCa& ca);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string base() const;  // "https://127.0.0.1:<port>"
  void serve(const std::string& path, const Served& file);
  void set_head(int status, std::chrono::milliseconds delay);  // the answer to HEAD requests
  // HEAD requests wait until release_head() (or the server stops), then get `status`.
  void hold_head(int status);
  void release_head();
  std::vector<SeenRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::modelsync::testing
