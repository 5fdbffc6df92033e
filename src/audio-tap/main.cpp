// corvane-audio-tap: captures what other programs play, as 16 kHz mono PCM on standard output.
#include <signal.h>

#include <string>
#include <vector>

#include "corvane/audio_tap/command_line.h"
#include "pulse_tap.h"

int main(int argc, char** argv) {
  using namespace corvane::audio_tap;
  // A reader that went away must show up as a failed write, not end the helper.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const Command cmd = parse_command_line(args);
    switch (cmd.kind) {
      case Command::Kind::ListApps: return print_running_apps();
      case Command::Kind::Usage: print_error(kUsageLine); return kExitUsage;
      case Command::Kind::InvalidPid: print_error(tap_line(kErrorLine, kInvalidPidText)); return kExitUsage;
      case Command::Kind::TapSystem: return run_tap_session(std::nullopt);
      case Command::Kind::TapPid: return run_tap_session(cmd.pid);
    }
  } catch (const std::exception& e) {
    print_error(tap_line(kErrorLine, e.what()));
  } catch (...) {
    print_error(tap_line(kErrorLine, "unexpected failure"));
  }
  return kExitStreamCreate;
}
