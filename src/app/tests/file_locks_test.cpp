// The file lock protocol on each kind of filesystem a home lives on: a local one, NFS (whose
// flock emulation refuses an exclusive lock on a read-only descriptor) and one that refuses
// locks outright; answered by the calls injected through the seam, and by real FUSE mounts
// that answer so.
#include "corvane/app/meeting/file_locks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/testing/support.h"
#include "lock_fs_mount.h"
#include "small_disk.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace t = corvane::testing;
using namespace std::chrono_literals;
using testing_locks::no_unnamed;
using testing_locks::UsingCalls;

int nfs_flock(int fd, int op) {
  if ((op & LOCK_EX) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return ::flock(fd, op);
}
int refusing_flock(int, int) {
  errno = ENOLCK;
  return -1;
}
// FUSE mounts of cloud and SMB storage: no second names, no rename flags.
int no_link(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int no_rename_flags(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
const LockCalls kNfs{nfs_flock, no_unnamed, ::link, system_rename_noreplace};
const LockCalls kRefusing{refusing_flock, no_unnamed, ::link, system_rename_noreplace};
const LockCalls kNamedOnly{::flock, no_unnamed, ::link, system_rename_noreplace};
const LockCalls kNoNames{::flock, no_unnamed, no_link, no_rename_flags};
const LockCalls kRefusingNoNames{refusing_flock, no_unnamed, no_link, no_rename_flags};
const LockCalls kRenameOnly{::flock, no_unnamed, no_link, system_rename_noreplace};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Take, check, hand over (a replaced file keeps its holder) and release, and the clean-up of
// temporaries, in `dir`; `locks`: the filesystem keeps locks.
void check_protocol(const fs::path& dir, bool locks) {
  const HeldFile::Outcome busy = locks ? HeldFile::Outcome::in_use : HeldFile::Outcome::unlockable;
  const HeldFile::Outcome free = locks ? HeldFile::Outcome::held : HeldFile::Outcome::unlockable;
  {
    auto made = create_held(dir, "a.json", "first");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->locked(), locks);
    EXPECT_EQ(t::read_file(dir / "a.json"), "first");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.json"}) << "no temporary is left";
    // What is written through the held descriptor is what the name shows.
    EXPECT_TRUE(made->named());
    ASSERT_EQ(::pwrite(made->fd(), "F", 1, 0), 1);
    EXPECT_EQ(t::read_file(dir / "a.json"), "First");
    int failed = 0;
    EXPECT_FALSE(create_held(dir, "a.json", "second", &failed));
    EXPECT_EQ(failed, EEXIST);
    EXPECT_EQ(t::read_file(dir / "a.json"), "First") << "never replaced";

    HeldFile other;
    EXPECT_EQ(HeldFile::take(dir / "a.json", other), busy) << "held by its maker";
    EXPECT_FALSE(other.locked());
  }
  HeldFile mine;
  ASSERT_EQ(HeldFile::take(dir / "a.json", mine), free) << "let go with its maker";
  ASSERT_TRUE(mine.replace("replaced"));
  EXPECT_EQ(t::read_file(dir / "a.json"), "replaced");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.json"});
  HeldFile other;
  EXPECT_EQ(HeldFile::take(dir / "a.json", other), busy) << "the lock goes with the new content";
  other = HeldFile();
  HeldFile gone;
  EXPECT_EQ(HeldFile::take(dir / "missing.json", gone), HeldFile::Outcome::gone);

  // Dead writers' temporaries, under the data root's name and the old one, and one whose writer
  // still holds it.
  constexpr char kDead[] = ".b.json.0123456789abcdef.tmp";
  t::write_file(dir / kDead, "x");
  t::write_file(dir / ".new-dead01", "x");
  t::write_file(dir / ".new-live01", "x");
  t::write_file(dir / ".new-2024-1", "x");  // no name mkostemp makes: a user's file
  HeldFile live;
  ASSERT_EQ(HeldFile::take(dir / ".new-live01", live), free);
  remove_dead_temporaries(dir);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{kDead, ".new-2024-1", ".new-dead01", ".new-live01", "a.json"}))
      << "too young to be known dead";
  remove_dead_temporaries(dir, 0s);
  EXPECT_EQ(names_in(dir),
            locks ? (std::vector<std::string>{".new-2024-1", ".new-live01", "a.json"})
                  : (std::vector<std::string>{kDead, ".new-2024-1", ".new-dead01", ".new-live01", "a.json"}))
      << "only what was locked goes at the short margin";
  remove_dead_temporaries(dir, 0s, 0s);
  EXPECT_EQ(names_in(dir), locks ? (std::vector<std::string>{".new-2024-1", ".new-live01", "a.json"})
                                 : (std::vector<std::string>{".new-2024-1", "a.json"}))
      << "without locks only age tells";
}

TEST(FileLocks, TheProtocolHoldsOnEachFilesystemsAnswers) {
  struct Kind {
    const char* name;
    const LockCalls* calls;
    bool locks;
  };
  for (const Kind& kind :
       {Kind{"local", &system_lock_calls(), true}, Kind{"local, named temporaries", &kNamedOnly, true},
        Kind{"NFS-style", &kNfs, true}, Kind{"refusing locks", &kRefusing, false},
        Kind{"no second names, an exclusive rename", &kRenameOnly, true},
        Kind{"no second names nor rename flags", &kNoNames, true},
        Kind{"refusing locks, no second names nor rename flags", &kRefusingNoNames, false}}) {
    SCOPED_TRACE(kind.name);
    t::TempDir dir;
    UsingCalls using_calls(*kind.calls);
    check_protocol(dir.path(), kind.locks);
  }
}

TEST(FileLocks, TheProtocolHoldsOnRealMountsThatAnswerSo) {
  struct Kind {
    const char* options;
    bool locks;
    int read_only_lock;  // how an exclusive lock on a read-only descriptor is answered
  };
  for (const Kind& kind : {Kind{"nfs", true, EBADF}, Kind{"refuse", false, ENOLCK}, Kind{"local,nolink", true, 0},
                           Kind{"refuse,nolink", false, ENOLCK}}) {
    SCOPED_TRACE(kind.options);
    t::TempDir dir;
    testing_locks::LockFsMount mount(dir.path(), kind.options);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    // The mount answers as it should, on its own: a read-only descriptor's exclusive lock, a
    // second name, a rename that must not replace.
    const fs::path probe = mount.at() / "probe", other = mount.at() / "other";
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno, kind.read_only_lock);
    ::close(fd);
    const bool names = std::string_view(kind.options).find("nolink") == std::string_view::npos;
    EXPECT_EQ(::link(probe.c_str(), other.c_str()) == 0 ? 0 : errno, names ? 0 : EPERM);
    fs::remove(other);
    EXPECT_EQ(system_rename_noreplace(probe.c_str(), other.c_str()) == 0 ? 0 : errno, names ? 0 : EINVAL);
    fs::remove(probe);
    fs::remove(other);
    check_protocol(mount.at(), kind.locks);
  }
}

// ---- A clean-up in another process ---------------------------------------------------------

constexpr char kSweepFolder[] = "CORVANE_TEST_SWEEP_FOLDER";

// The other process: cleans the folder up as a listing does, over and over, until told to
// stop; then says how often it did. It goes with the test that started it, should that one be
// killed before it can say stop.
TEST(FileLocksChild, CleansUpUntilStopped) {
  const char* folder = std::getenv(kSweepFolder);
  if (!folder) GTEST_SKIP() << "the other process of a two-process test";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const fs::path stop = fs::path(folder).parent_path() / "stop";
  long passes = 0;
  for (; !fs::exists(stop); ++passes) remove_dead_temporaries(folder);
  t::write_file(fs::path(folder).parent_path() / "passes", std::to_string(passes));
}

// 20,000 files made under temporary names (as on NFS, which has no unnamed files) while another
// process cleans the folder up as fast as it can: none is lost, none left half made.
TEST(FileLocks, AConcurrentCleanUpNeverRemovesATemporaryBeingMade) {
  t::TempDir dir;
  const fs::path disk = dir.path() / "disk";
  // Memory-backed, so 40,000 flushes take no minutes.
  const testing_disk::SmallDisk memory(disk, "size=16m");
  if (!memory.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path folder = disk / "files";
  fs::create_directories(folder);

  std::string filter = "--gtest_filter=FileLocksChild.CleansUpUntilStopped";
  std::string env = std::string(kSweepFolder) + "=" + folder.string();
  std::vector<char*> envp{env.data()};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self, &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);

  UsingCalls named(kNamedOnly);
  constexpr int kFiles = 20000;
  int lost = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    auto made = create_held(folder, name, std::to_string(i));
    if (!made || t::read_file(folder / name) != std::to_string(i)) ++lost;
    // Each goes once made, so the folder stays small and the clean-up passes often.
    if (made) made->remove();
  }
  t::write_file(disk / "stop", "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string passes = t::read_file(disk / "passes");
  ASSERT_FALSE(passes.empty()) << "the other process never cleaned up";
  EXPECT_GT(std::stol(passes), 0);

  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(names_in(folder).empty()) << "no temporary is left";
}

// ---- Owner notes ---------------------------------------------------------------------------

std::string this_host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string this_boot() {
  std::string id = t::read_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// A process that has ended.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(FileLocks, AnOwnerNoteTellsALiveSessionFromADeadOne) {
  t::TempDir dir;
  const fs::path note = dir.path() / "m_owner.json";
  {
    auto mine = OwnerNote::claim(note);
    ASSERT_TRUE(mine);
    EXPECT_EQ(OwnerNote::check(note), OwnerNote::Owner::alive);
    const auto written = nlohmann::json::parse(t::read_file(note));
    EXPECT_EQ(written["pid"], ::getpid());
    EXPECT_EQ(written["host"], this_host());
    EXPECT_EQ(written["boot_id"], this_boot());
  }
  EXPECT_FALSE(fs::exists(note)) << "it goes with its owner";
  EXPECT_EQ(OwnerNote::check(note), OwnerNote::Owner::none);

  const nlohmann::json me = {{"host", this_host()}, {"boot_id", this_boot()}, {"pid", ::getpid()}};
  struct Case {
    const char* what;
    nlohmann::json note;
    std::chrono::seconds age;
    OwnerNote::Owner owner;
  };
  const auto with = [&](nlohmann::json changes) {
    nlohmann::json n = me;
    n["start"] = 0u;
    if (changes.is_object()) n.update(changes);
    return n;
  };
  const Case cases[] = {
      {"a process that ended", with({{"pid", dead_pid()}}), 0s, OwnerNote::Owner::dead},
      {"this pid, started at another time (reused)", with({}), 0s, OwnerNote::Owner::dead},
      {"another boot of this host", with({{"boot_id", "0"}}), 0s, OwnerNote::Owner::dead},
      {"another host, renewed lately", with({{"host", "elsewhere"}}), 10s, OwnerNote::Owner::alive},
      {"another host, not renewed", with({{"host", "elsewhere"}}), 120s, OwnerNote::Owner::dead},
      {"not a note", nlohmann::json("garbage"), 0s, OwnerNote::Owner::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t::write_file(note, c.note.dump());
    const auto when = std::chrono::system_clock::now() - c.age;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, 0), 0);
    EXPECT_EQ(OwnerNote::check(note), c.owner);
  }

  // Another session that found this one dead took the files over: its note stays.
  {
    auto mine = OwnerNote::claim(note);
    ASSERT_TRUE(mine);
    t::write_file(note, with({{"host", "elsewhere"}}).dump());
  }
  EXPECT_TRUE(fs::exists(note));
}

}  // namespace
}  // namespace corvane::app
