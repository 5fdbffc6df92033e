#include "corvane/testing/processes.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace corvane::testing {
namespace {

std::optional<ProcessStat> read_stat(const std::filesystem::path& dir, long pid, double tick) {
  // A process that ends between the open and the read fails the read (ESRCH), which a stream
  // iterator would throw: nothing is read from it.
  std::string stat;
  if (std::FILE* f = std::fopen((dir / "stat").c_str(), "re")) {
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) stat.append(buf, n);
    std::fclose(f);
  }
  // "pid (command) state ppid ...": the command may hold spaces and parentheses.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat p{.pid = pid, .command = stat.substr(open + 1, close - open - 1)};
  unsigned long utime = 0, stime = 0;
  // After the command: state, ppid, then 9 fields up to utime and stime (fields 14 and 15).
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &p.state, &p.ppid,
                  &utime, &stime) != 4)
    return std::nullopt;
  p.cpu_seconds = static_cast<double>(utime + stime) / tick;
  return p;
}

}  // namespace

std::vector<ProcessStat> processes_under(long root) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<long, ProcessStat> all;
  std::multimap<long, long> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (auto p = read_stat(entry.path(), pid, tick)) {
      children.emplace(p->ppid, pid);
      all.emplace(pid, std::move(*p));
    }
  }
  // Down from the root; a pid met twice (taken again while /proc was read) is listed once.
  std::set<long> tree;
  std::vector<long> next;
  if (all.contains(root)) next.push_back(root);
  while (!next.empty()) {
    const long pid = next.back();
    next.pop_back();
    if (!tree.insert(pid).second) continue;
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) next.push_back(it->second);
  }
  std::vector<ProcessStat> found;
  for (long pid : tree) found.push_back(all.at(pid));
  return found;
}

std::optional<ProcessStat> process_stat(long pid) {
  return read_stat(std::filesystem::path("/proc") / std::to_string(pid), pid,
                   static_cast<double>(sysconf(_SC_CLK_TCK)));
}

}  // namespace corvane::testing
