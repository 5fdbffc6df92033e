/*
 * Tests download_pack, choose_mirror and the downloader helpers against real HTTPS answers from
 * the loopback TestServer. The Downloader fixture builds a throw-away CA and one server, trusts
 * only that CA, and routes files under the repository path. It also replaces the free-space query
 * with a counter that returns a settable value. run() drives one download_pack call, checks that
 * the result and the shared status agree, and returns a status snapshot. Tests change the Served
 * settings, the request log and the HEAD answers between runs to reach each resume, failure,
 * cancel and mirror-choice path; the last suites call the helpers directly.
 */
#include "corvane/modelsync/downloader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/common/reason.h"
#include "corvane/modelsync/test_server.h"
#include "corvane/testing/support.h"

namespace corvane::modelsync {
namespace {

using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using testing::Served;
using testing::TestCa;
using testing::TestServer;

// Builds a catalogue entry with no digest unless `sha` is given; the third field is left unset.
PackFile file(std::string path, uint64_t size, std::string sha = "") { return PackFile{path, sha, std::nullopt, size}; }

ModelPack test_pack(std::vector<PackFile> files) {
  ModelPack p{PackId::Meeting, "pack-t", "test pack", std::move(files), 0};
  // total_bytes is the sum of the file sizes, which run() passes to the status as the job's total.
  for (const auto& f : p.files) p.total_bytes += f.size;
  return p;
}

class Downloader : public ::testing::Test {
 protected:
  // Members initialise in declaration order (tmp, then ca, then server), so the certificate files
  // exist before the server loads them.
  Downloader() : ca(TestCa::make(make_dir(tmp.path() / "ca"))), server(ca) {
    options.ca_file = ca.ca_file;
    // The slashes around the repo are tolerated; route() shows the joined form that the downloader
    // requests.
    options.repo = "/org/repo/";
    options.mirrors = std::vector<std::string>{};
    // Reads the member at call time, so a test can change free_space after construction. It also
    // counts calls, so a test can prove that no disk query was made.
    options.free_space = [this](const fs::path&) -> storage::IoResult<uint64_t> {
      ++free_space_calls;
      return free_space;
    };
    models = tmp.path() / "models";
  }

  static fs::path make_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  std::string route(const std::string& name) const { return "/org/repo/resolve/main/pack-t/" + name; }
  std::string url(const std::string& name) const { return server.base() + route(name); }
  void serve(const std::string& name, Served s) { server.serve(route(name), s); }

  DownloadStatus run(const ModelPack& pack, std::optional<std::string> mirror = std::nullopt) {
    if (!mirror) mirror = server.base();
    status.reset(new_download_status(pack.id, pack.files.size(), pack.total_bytes));
    auto r = download_pack(models, pack, mirror, status, cancel, options);
    DownloadStatus s = status.snapshot();
    // A success must leave the status completed. A failure's message must equal the status
    // message, or the fixed cancel text when the status is not in error.
    EXPECT_EQ(r.ok(), s.state == kStateCompleted);
    if (!r) {
      EXPECT_EQ(r.error().message, s.state == kStateError ? s.error_message : "download cancelled by user");
    }
    return s;
  }

  std::vector<std::string> ranges_seen() const {
    // GETs only, so HEAD probes never appear; an empty entry is a GET without a Range header.
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "GET") out.push_back(r.range);
    return out;
  }

  TempDir tmp;
  TestCa ca;
  TestServer server;
  fs::path models;
  DownloaderOptions options;
  // One TiB, so the disk check passes unless a test lowers it.
  uint64_t free_space = uint64_t{1} << 40;
  int free_space_calls = 0;
  SharedDownloadStatus status;
  std::atomic<bool> cancel{false};
};

TEST_F(Downloader, FetchesEveryFileIntoPlaceWithProgress) {
  serve("a.bin", {.size = 300'000, .seed = 1});
  serve("sub/b.bin", {.size = 50'000, .seed = 2});
  ModelPack pack = test_pack({file("a.bin", 300'000), file("sub/b.bin", 50'000)});
  // Blanks around the given mirror are trimmed but its trailing slash is kept, as mirror_url
  // shows.
  DownloadStatus s = run(pack, "  " + server.base() + "/  ");

  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.mirror_url, server.base() + "/");
  EXPECT_EQ(s.completed_files, 2u);
  EXPECT_EQ(s.total_files, 2u);
  EXPECT_EQ(s.downloaded_bytes, 350'000u);
  EXPECT_EQ(s.total_bytes, 350'000u);
  EXPECT_GT(s.speed_bytes_per_sec, 0u);
  EXPECT_EQ(s.current_file, "");
  EXPECT_EQ(s.error_message, "");
  EXPECT_EQ(read_file(models / "a.bin"), testing::pattern_bytes(0, 300'000, 1));
  EXPECT_EQ(read_file(models / "sub/b.bin"), testing::pattern_bytes(0, 50'000, 2));
  EXPECT_FALSE(fs::exists(models / "a.bin.part"));
  // Installed files are readable and writable by the owner only, and created folders are
  // owner-only.
  EXPECT_EQ(fs::status(models / "a.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(models / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  // A mirror given by the caller is used as it is: no probe.
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "GET");
  // Fresh files are fetched without a Range header.
  EXPECT_EQ(ranges_seen(), (std::vector<std::string>{"", ""}));
}

TEST_F(Downloader, InstalledPackMakesNoRequestAndNoDiskQuery) {
  // Files already present count as installed whatever their size, so downloaded_bytes becomes 3 +
  // 5 = 8.
  write_file(models / "a.bin", "xyz");
  write_file(models / "sub/b.bin", "12345");
  ModelPack pack = test_pack({file("a.bin", 300'000), file("sub/b.bin", 50'000)});
  DownloadStatus s = run(pack);
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.mirror_url, server.base());
  EXPECT_EQ(s.completed_files, 2u);
  EXPECT_EQ(s.downloaded_bytes, 8u);  // the sizes on disk, not the catalogue's
  EXPECT_EQ(s.speed_bytes_per_sec, 0u);
  EXPECT_EQ(free_space_calls, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Downloader, PartialFileResumesOnlyWhereItIsSafe) {
  struct Case {
    const char* name;
    bool part_is_good;  // the part holds the file's real first bytes
    Served behaviour;
    std::vector<std::string> ranges;  // of each GET
  };
  const uint64_t size = 400'000;
  // Each part is 1000 bytes, so every first GET asks for bytes=1000-. A 200, or a 206 from 0,
  // overwrites the part. A 416 with no digest, or a 206 at another offset, makes the downloader
  // retry without a range.
  const Case cases[] = {
      {"206 appends to the part", true, {.size = size}, {"bytes=1000-"}},
      {"200 restarts the file from 0", false, {.size = size, .ignore_range = true}, {"bytes=1000-"}},
      {"416 without digest refetches whole", false, {.size = size, .status_when_ranged = 416}, {"bytes=1000-", ""}},
      {"206 of the whole file rewrites the part", false, {.size = size, .range_start_at = 0}, {"bytes=1000-"}},
      {"206 from another offset refetches whole", false, {.size = size, .range_start_at = 500}, {"bytes=1000-", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no models folder and an empty request log.
    fs::remove_all(models);
    server.clear_requests();
    serve("a.bin", c.behaviour);
    write_file(models / "a.bin.part", c.part_is_good ? testing::pattern_bytes(0, 1000) : std::string(1000, 'x'));
    DownloadStatus s = run(test_pack({file("a.bin", size)}));
    EXPECT_EQ(s.state, "completed") << s.error_message;
    EXPECT_EQ(s.downloaded_bytes, size);
    EXPECT_EQ(ranges_seen(), c.ranges);
    // The installed file matches from byte 0 in every case, so no byte of a bad part survives.
    EXPECT_EQ(read_file(models / "a.bin"), testing::pattern_bytes(0, size));
    EXPECT_FALSE(fs::exists(models / "a.bin.part"));
  }
}

TEST_F(Downloader, RangePastTheEndWithMatchingDigestInstallsThePart) {
  const std::string body = testing::pattern_bytes(0, 5000);
  write_file(tmp.path() / "ref", body);
  auto digest = sha256_file(tmp.path() / "ref");
  ASSERT_TRUE(digest);
  std::string upper = *digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string sha;
    std::vector<std::string> ranges;
    uint64_t downloaded;
  };
  // The part already holds all 5000 bytes, so the GET asks for bytes=5000- and the server answers
  // 416. A matching digest, even in upper case, installs the part with nothing transferred.
  const Case cases[] = {
      {"upper-case digest confirms the part", upper, {"bytes=5000-"}, 0},  // nothing was transferred
      // The 416 check compares the digest as stored; the trimmed one is only checked after a transfer.
      {"digest with blanks around it refetches whole", " " + *digest + " ", {"bytes=5000-", ""}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    server.clear_requests();
    write_file(models / "a.bin.part", body);
    serve("a.bin", {.size = 5000});
    DownloadStatus s = run(test_pack({file("a.bin", 5000, c.sha)}));
    EXPECT_EQ(s.state, "completed") << s.error_message;
    EXPECT_EQ(ranges_seen(), c.ranges);
    EXPECT_EQ(s.downloaded_bytes, c.downloaded);
    EXPECT_EQ(read_file(models / "a.bin"), body);
  }
}

TEST_F(Downloader, DigestIsCheckedBeforeTheFileAppears) {
  serve("a.bin", {.size = 3});
  // Hashes a reference copy of the three served bytes; sha256_file returns lower-case hex, and
  // that is the good digest.
  std::string good = *sha256_file([&] {
    write_file(tmp.path() / "ref", testing::pattern_bytes(0, 3));
    return tmp.path() / "ref";
  }());
  // Sixty-four hex zeros: the right length, and the test expects it not to match.
  std::string bad(64, '0');

  DownloadStatus s = run(test_pack({file("a.bin", 3, " " + bad + " ")}));
  EXPECT_EQ(s.state, "error");
  // The message quotes the stored digest with its blanks, hence the two spaces after "expected".
  EXPECT_EQ(s.error_message, "checksum mismatch for a.bin: expected  " + bad + " , got " + good);
  // On a mismatch neither the final file nor the part is left.
  EXPECT_FALSE(fs::exists(models / "a.bin"));
  EXPECT_FALSE(fs::exists(models / "a.bin.part"));

  // The same request with the right digest installs the file, so the failure above came from the
  // digest alone.
  s = run(test_pack({file("a.bin", 3, good)}));
  EXPECT_EQ(s.state, "completed");
  EXPECT_TRUE(fs::exists(models / "a.bin"));

  // Any white space around a stored digest is trimmed, not only ASCII blanks.
  fs::remove(models / "a.bin");
  s = run(test_pack({file("a.bin", 3, "\v" + good + "\xE3\x80\x80")}));
  EXPECT_EQ(s.state, "completed") << s.error_message;
  EXPECT_TRUE(fs::exists(models / "a.bin"));
}

TEST_F(Downloader, RequestFailuresNameTheAddress) {
  serve("a.bin", {.size = 10});
  serve("gone.bin", {.size = 10, .status = 404});
  serve("refused.bin", {.size = 10, .status = 416});
  // The port is everything after the last ':' of base().
  const std::string port = server.base().substr(server.base().rfind(':') + 1);
  std::string http_base = "http://127.0.0.1:" + port;
  // A port nobody listens on: the repository cannot be reached from here at all.
  std::string closed_port;
  {
    // Binding with a zero sin_port lets the system pick a free loopback port, which getsockname
    // then reports.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed_port = std::to_string(ntohs(a.sin_port));
    ::close(fd);  // bound, never listened on, now closed: connections are refused
  }
  const std::string unreachable = "本机访问不到这个模型仓库，请检查网络，或填写本机能访问的镜像地址";
  struct Case {
    const char* name;
    std::string mirror;
    std::string file;
    bool trust_test_ca;
    std::string expected_start;
    std::size_t requests;
    std::string reason_start;  // what the user reads
  };
  // The request count is what reached the server: plain http and an untrusted certificate leave
  // none, a 404 leaves one.
  const Case cases[] = {
      {"404 from the mirror", server.base(), "gone.bin", true, "http error for " + url("gone.bin") + ": ", 1,
       "模型仓库 127.0.0.1:" + port + " 上没有这个模型文件（HTTP 404）"},
      {"plain http is refused", http_base, "a.bin", true, "http error for " + http_base + route("a.bin") + ": ", 0,
       "从模型仓库 127.0.0.1:" + port + " 下载失败："},
      {"a certificate the system does not trust", server.base(), "a.bin", false,
       "http error for " + url("a.bin") + ": ", 0, "从模型仓库 127.0.0.1:" + port + " 下载失败："},
      // A 416 is retried once without a range even when none was sent.
      {"416 to a request without a range", server.base(), "refused.bin", true,
       "http error for " + url("refused.bin") + ": ", 2, "模型仓库 127.0.0.1:" + port + " 拒绝了下载（HTTP 416）"},
      {"nobody listens", "https://127.0.0.1:" + closed_port, "a.bin", true, "http error for https://127.0.0.1:", 0,
       "无法连接模型仓库 127.0.0.1:" + closed_port + "：" + unreachable},
      {"a name that resolves nowhere", "https://models.invalid", "a.bin", true,
       "http error for https://models.invalid/", 0, "无法连接模型仓库 models.invalid：" + unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // options persists across cases, so each case either sets the CA or clears it; with none set,
    // only the system's trust store is left.
    if (c.trust_test_ca)
      options.ca_file = ca.ca_file;
    else
      options.ca_file.reset();
    DownloadStatus s = run(test_pack({file(c.file, 10)}), c.mirror);
    EXPECT_EQ(s.state, "error");
    // error_message starts with the address in every case. error_reason is the text the user
    // reads, and has_chinese checks that the message itself contains none of it.
    EXPECT_TRUE(s.error_message.starts_with(c.expected_start)) << s.error_message;
    EXPECT_TRUE(s.error_reason.starts_with(c.reason_start)) << s.error_reason;
    EXPECT_FALSE(corvane::has_chinese(s.error_message)) << s.error_message;
    EXPECT_FALSE(fs::exists(models / c.file));
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST_F(Downloader, CancelKeepsThePartAndTheNextJobResumesIt) {
  const uint64_t size = 2'000'000;
  // A 10 ms pause before each 16 KiB write stretches 2,000,000 bytes over at least 123 writes,
  // about 1.2 s, which leaves time to cancel mid-body.
  serve("a.bin", {.size = size, .chunk_delay = 10ms});
  ModelPack pack = test_pack({file("a.bin", size)});
  status.reset(new_download_status(pack.id, 1, size));
  // download_pack runs on its own thread, so this one can watch the progress and cancel.
  std::thread job([&] { (void)download_pack(models, pack, server.base(), status, cancel, options); });
  // Also stops on an error state, so a failed start cannot keep this loop spinning.
  while (status.snapshot().downloaded_bytes == 0 && status.snapshot().state != kStateError)
    std::this_thread::sleep_for(5ms);
  cancel = true;
  job.join();
  DownloadStatus s = status.snapshot();
  EXPECT_EQ(s.state, "cancelled");
  EXPECT_EQ(s.error_message, "");
  // A cancel keeps the name of the file it interrupted.
  EXPECT_EQ(s.current_file, "a.bin");
  uint64_t kept = fs::file_size(models / "a.bin.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, size);
  EXPECT_FALSE(fs::exists(models / "a.bin"));

  cancel = false;
  server.clear_requests();
  // The file is served again without the delay; the next job asks for exactly the kept bytes
  // onward.
  serve("a.bin", {.size = size});
  s = run(pack);
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(ranges_seen(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  EXPECT_EQ(read_file(models / "a.bin"), testing::pattern_bytes(0, size));
}

// How far a hash has read `path`: the offset of this process's descriptor on it, if one is open.
std::optional<uint64_t> read_offset_of(const fs::path& path) {
  // Each /proc/self/fd link names the open file, and the fdinfo entry begins with a "pos:" line
  // holding that descriptor's offset.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) != path) continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / fd.path().filename());
    std::string key;
    uint64_t pos = 0;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return std::nullopt;
}

// A quitting engine cancels its download and waits for it: a cancel must not wait for the
// whole-file hash of a finished part, and the part stays for the next start. A hash run to its
// end would find the digest wrong and fetch the file again from its start, cutting the part.
TEST_F(Downloader, CancelEndsTheHashOfALargePartAndKeepsIt) {
  // 2 GiB, made sparse by truncate, so the file takes no disk space.
  const uint64_t size = uint64_t{2} << 30;
  const fs::path part = models / "a.bin.part";
  fs::create_directories(models);
  {
    // Sparse: the hash reads 2 GiB of zeros from no disk at all.
    std::ofstream(part).close();
    ASSERT_EQ(::truncate(part.c_str(), static_cast<off_t>(size)), 0);
  }
  // The server says the part is whole, so the job hashes it to confirm.
  serve("a.bin", {.size = size, .status_when_ranged = 416});
  // A digest of 64 'a's, which the test expects the zero-filled part not to match, so only the
  // cancel keeps the part in place.
  ModelPack pack = test_pack({file("a.bin", size, std::string(64, 'a'))});
  status.reset(new_download_status(pack.id, 1, size));
  std::thread job([&] { (void)download_pack(models, pack, server.base(), status, cancel, options); });
  std::optional<uint64_t> hashed;
  // The request and its answer come first, slow on a loaded machine; the hash then takes seconds.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Polls every 100 us until the job's descriptor on the part has moved past 0, and gives up after
  // 30 s.
  while (!(hashed && *hashed > 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100us);
    hashed = read_offset_of(part);
  }
  // Past 0 but short of the end means the hash was caught mid-way, so the job ending now proves
  // the cancel reached the hash.
  ASSERT_TRUE(hashed && *hashed > 0 && *hashed < size) << "the hash was not caught under way";
  cancel = true;
  job.join();
  DownloadStatus s = status.snapshot();
  EXPECT_EQ(s.state, "cancelled") << s.error_message;
  // The part keeps its full size and there was no second GET, so no refetch from 0 began.
  EXPECT_EQ(fs::file_size(part), size);
  EXPECT_FALSE(fs::exists(models / "a.bin"));
  EXPECT_EQ(ranges_seen(), std::vector<std::string>{"bytes=" + std::to_string(size) + "-"});
}

TEST_F(Downloader, CutOrShortBodyFailsAndTheNextJobResumes) {
  const uint64_t size = 600'000;
  // The server sends exactly 250000 body bytes and then closes the connection.
  serve("a.bin", {.size = size, .cut_after = 250'000});
  ModelPack pack = test_pack({file("a.bin", size)});
  DownloadStatus s = run(pack);
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.error_message.starts_with("http error for " + url("a.bin") + ": ")) << s.error_message;
  uint64_t kept = fs::file_size(models / "a.bin.part");
  EXPECT_EQ(kept, 250'000u);
  // The part holds exactly the bytes received, so the next job can resume from them.
  EXPECT_EQ(read_file(models / "a.bin.part"), testing::pattern_bytes(0, kept));

  server.clear_requests();
  serve("a.bin", {.size = size});
  s = run(pack);
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(ranges_seen(), std::vector<std::string>{"bytes=250000-"});
  EXPECT_EQ(read_file(models / "a.bin"), testing::pattern_bytes(0, size));
}

TEST_F(Downloader, SilentBodyHitsTheReadTimeout) {
  options.read_timeout = 1s;
  // curl averages its speed over several seconds, so the stall starts with the body
  // to keep this test short; with the product's 60 s the window barely matters.
  serve("a.bin", {.size = 500'000, .stall_after = 0});
  DownloadStatus s = run(test_pack({file("a.bin", 500'000)}));
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.error_message.starts_with("http error for " + url("a.bin") + ": ")) << s.error_message;
  // No body bytes arrived, so no final file appears.
  EXPECT_FALSE(fs::exists(models / "a.bin"));
}

TEST_F(Downloader, FailuresBeforeTheTransferEndTheJob) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  ModelPack big = test_pack({file("huge.bin", kGiB)});
  // 1.2 GiB is free for a 1 GiB file. The need is the file plus kDiskMargin, and the test expects
  // that margin to push it past what is free.
  free_space = kGiB + kGiB / 5;
  DownloadStatus s = run(big);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error_message, "insufficient disk space: need " + std::to_string(kGiB + kDiskMargin) +
                                 " bytes, available " + std::to_string(free_space) + " bytes");
  // The disk check runs before any mirror is chosen, so no mirror is recorded.
  EXPECT_EQ(s.mirror_url, "");
  EXPECT_EQ(s.error_reason, "磁盘空间不足：模型需要 1.2 GB，可用 1.2 GB");

  // A failing free-space query ends the job as an io error, and EACCES becomes a permission reason
  // for the user.
  options.free_space = [](const fs::path&) -> storage::IoResult<uint64_t> { return storage::os_error(EACCES); };
  s = run(big);
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.error_message.starts_with("io error: ")) << s.error_message;
  EXPECT_EQ(s.error_reason, "模型文件无法写入：没有权限");

  options.free_space = nullptr;
  // With no free-space hook, a file name that leaves the models folder is still rejected before
  // any request is sent or any file written.
  s = run(test_pack({file("../escape.bin", 10)}));
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.error_message.starts_with("invalid path: ")) << s.error_message;
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.bin"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Downloader, MirrorChoicePrefersTheFastestReachableAndTheEarlierOnATie) {
  TestServer slow(ca), fast(ca);
  // The slow mirror's HEAD waits until it is released; the fast one answers 404 at once.
  slow.hold_head(200);
  fast.set_head(404, 0ms);  // a 4xx answer still shows the mirror is up
  // Slower by construction, whatever the machine's pace: the fast mirror's probe starts once the
  // slow one has its request, and the slow one answers once the fast one's probe is over.
  DownloaderOptions ordered = options;
  ordered.probe = [&](const std::string& m, std::chrono::milliseconds timeout) {
    if (m == slow.base()) return probe_mirror(m, timeout, options);
    // Waits up to 30 s for the slow mirror's HEAD to arrive, probes the fast mirror, then releases
    // the slow one, so the slow probe's time includes the whole fast probe.
    for (int i = 0; i < 30000 && slow.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    MirrorProbe p = probe_mirror(m, timeout, options);
    slow.release_head();
    return p;
  };
  EXPECT_EQ(choose_mirror({slow.base(), fast.base()}, 60s, ordered), fast.base());

  slow.set_head(500, 0ms);
  fast.set_head(503, 0ms);
  // Both mirrors answer 5xx, which still counts as reachable, and the test expects the first
  // listed. The slow server then holds two HEADs to "/", one from each choice.
  EXPECT_EQ(choose_mirror({slow.base(), fast.base()}, 4s, options), slow.base());
  EXPECT_EQ(slow.requests().size(), 2u);
  EXPECT_EQ(slow.requests()[0].method, "HEAD");
  EXPECT_EQ(slow.requests()[0].path, "/");

  DownloaderOptions equal = options;
  equal.probe = [](const std::string& m, std::chrono::milliseconds) { return MirrorProbe{m, true, 5ms}; };
  // With equal times, the earliest mirror in the list wins.
  EXPECT_EQ(choose_mirror({"https://a.test", "https://b.test", "https://c.test"}, 4s, equal), "https://a.test");
  equal.probe = [](const std::string& m, std::chrono::milliseconds) {
    if (m == "https://a.test") throw std::runtime_error("probe failed");
    return MirrorProbe{m, true, m == "https://b.test" ? 9ms : 7ms};
  };
  // A probe that throws drops its mirror; of the others, 7 ms beats 9 ms.
  EXPECT_EQ(choose_mirror({"https://a.test", "https://b.test", "https://c.test"}, 4s, equal), "https://c.test");

  // An empty list gives kDefaultMirror, and a single mirror is returned without any probe.
  EXPECT_EQ(choose_mirror({}, 4s, options), kDefaultMirror);
  slow.clear_requests();
  EXPECT_EQ(choose_mirror({slow.base()}, 4s, options), slow.base());
  EXPECT_TRUE(slow.requests().empty());
}

// Mirrors that take a request and never answer it: only the cancel can end the probes, and it
// ends them at once rather than after the probe time-out, leaving no transfer started.
TEST_F(Downloader, CancelEndsStalledMirrorProbes) {
  // Each HEAD pauses for an hour and ends only when the server stops, so only a cancel can end the
  // probes.
  server.set_head(200, 1h);
  // The same server listed twice, once with a trailing slash, gives two probes to wait for.
  options.mirrors = std::vector<std::string>{server.base(), server.base() + "/"};
  options.probe_timeout = 60s;
  ModelPack pack = test_pack({file("a.bin", 10)});
  status.reset(new_download_status(pack.id, 1, 10));
  std::optional<Result<void, DownloadError>> result;
  std::atomic<bool> ended{false};
  std::thread job([&] {
    result = download_pack(models, pack, std::nullopt, status, cancel, options);
    ended = true;
  });
  while (server.requests().size() < 2 && !ended) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status.snapshot().state, kStateProbing);
  cancel = true;
  // A hang limit: were the cancel to wait for the probes, the job would end at their 60 s time-out.
  for (const auto end = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended) << "the cancel waited for the stalled probes";
  job.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, DownloadErrorKind::Cancelled);
  EXPECT_EQ(status.snapshot().state, kStateCancelled);
  // No GET was sent and no part exists: the cancel left the job before any transfer.
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
  EXPECT_FALSE(fs::exists(models / "a.bin.part"));
}

TEST_F(Downloader, BlankMirrorFallsBackToTheConfiguredList) {
  serve("a.bin", {.size = 10});
  options.mirrors = std::vector<std::string>{server.base()};
  // A mirror of only blanks falls back to options.mirrors; with one entry that mirror is used
  // without a probe, so the log holds just the GET.
  DownloadStatus s = run(test_pack({file("a.bin", 10)}), " \t ");
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.mirror_url, server.base());
  EXPECT_EQ(server.requests().size(), 1u);  // one mirror: no probe
}

TEST(DownloaderHelpers, FileAddressHasOneSlashAtEachJoin) {
  ModelPack pack = model_pack(PackId::Meeting);
  struct Case {
    const char* mirror;
    const char* repo;
    const char* file;
  };
  // Runs of slashes at the ends of the mirror, the repo and the file collapse to one at each join;
  // the pack folder comes from model_pack.
  const Case cases[] = {
      {"https://m.test", "org/repo", "diarization/spk_seg.onnx"},
      {"https://m.test///", "//org/repo//", "/diarization/spk_seg.onnx"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pack_file_url(c.mirror, c.repo, pack, c.file),
              "https://m.test/org/repo/resolve/main/pack-meeting/diarization/spk_seg.onnx");
}

TEST(DownloaderHelpers, FreeSpaceAndDigest) {
  TempDir tmp;
  auto here = available_disk_bytes(tmp.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  // A folder that does not exist yet is measured on its nearest existing ancestor.
  auto deeper = available_disk_bytes(tmp.path() / "not" / "yet");
  ASSERT_TRUE(deeper);
  // Within 64 MiB, which allows for other disk use between the two queries.
  EXPECT_NEAR(static_cast<double>(*deeper), static_cast<double>(*here), 64.0 * 1024 * 1024);
  // An 8-byte string with an embedded NUL, which the query rejects as an invalid path.
  auto nul = available_disk_bytes(fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "invalid path");

  write_file(tmp.path() / "abc", "abc");
  // The lower-case hex SHA-256 of "abc".
  EXPECT_EQ(*sha256_file(tmp.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_file(tmp.path() / "big", std::string(200'000, 'a'));  // spans several read blocks
  EXPECT_EQ(sha256_file(tmp.path() / "big")->size(), 64u);
  // A missing file gives an error, not a digest.
  EXPECT_FALSE(sha256_file(tmp.path() / "missing"));
}

TEST(DownloaderHelpers, ProgressCountsResumedBytesIntoTheSpeed) {
  SharedDownloadStatus st;
  ProgressContext ctx;
  ctx.status = &st;
  ctx.start = std::chrono::steady_clock::now();
  // 1000 bytes within the first 50 ms are divided by 0.05 s, giving 20000 bytes per second.
  record_download_progress(ctx, 1000);
  // Within the first 50 ms the divisor is held at 0.05 s.
  EXPECT_EQ(st.snapshot().downloaded_bytes, 1000u);
  EXPECT_NEAR(static_cast<double>(st.snapshot().speed_bytes_per_sec), 20'000.0, 1.0);
  // Moving the start 10 s back and adding 9000 gives 10000 bytes over just over 10 s, so the speed
  // is a little under 1000.
  ctx.start -= std::chrono::seconds(10);
  record_download_progress(ctx, 9000);
  EXPECT_EQ(st.snapshot().downloaded_bytes, 10'000u);
  EXPECT_LE(st.snapshot().speed_bytes_per_sec, 1000u);
  EXPECT_GE(st.snapshot().speed_bytes_per_sec, 990u);
}

}  // namespace
}  // namespace corvane::modelsync

namespace corvane::modelsync {
namespace {

// read_header_line recognises a status line and the start offset of a Content-Range header; start
// stays 0 for any other kind.
TEST(ReadHeaderLine, StatusLinesAndRangeStarts) {
  using K = HeaderLine::Kind;
  struct Case {
    const char* line;
    K kind;
    uint64_t start;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", K::Status, 0},
      {"HTTP/2 302\r\n", K::Status, 0},
      {"Content-Range: bytes 1048576-6041599/6041600\r\n", K::ContentRangeStart, 1048576},
      {"content-range:bytes 0-9/10\r\n", K::ContentRangeStart, 0},
      {"CONTENT-RANGE: \t bytes 00012-20/21\r\n", K::ContentRangeStart, 12},
      {"Content-Range: bytes 18446744073709551615-1/2\r\n", K::ContentRangeStart, 18446744073709551615u},
      {"Content-Range: bytes 18446744073709551616-1/2\r\n", K::Other, 0},  // past 64 bits: no start
      {"Content-Range: bytes */6041600\r\n", K::Other, 0},
      {"Content-Range: bytes 12\r\n", K::Other, 0},
      {"Content-Range: Bytes 12-\r\n", K::Other, 0},
      {"Content-Range:\r\n", K::Other, 0},
      {"X-Content-Range: bytes 5-\r\n", K::Other, 0},
      {"http/1.1 200 OK\r\n", K::Other, 0},
      {"\r\n", K::Other, 0},
  };
  for (const auto& c : cases) {
    HeaderLine h = read_header_line(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.start, c.start) << c.line;
  }
}

}  // namespace
}  // namespace corvane::modelsync
