// The processes a test or benchmark started, as /proc gives them: which there are below a
// process, and what each has cost the processor so far.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// One process, from /proc/<pid>/stat.
struct ProcessStat {
  long pid = 0;
  long ppid = 0;
  std::string command;     // the kernel's short name, at most 15 bytes ("WebKitWebProces")
  char state = 0;          // 'R', 'S', ...; 'Z' for one that ended and was not yet waited for
  double cpu_seconds = 0;  // user and system time used so far
};

// `root` and every process below it at any depth, ended ones not yet waited for included, in
// the order of their ids; none when `root` is not there.
std::vector<ProcessStat> processes_under(long root);

// Process `pid` alone, without walking /proc; nothing when it is not there.
std::optional<ProcessStat> process_stat(long pid);

}  // namespace corvane::testing
