/*
 * Implements the helper's two commands on the sound server: listing the clients that carry a
 * process id, and running one capture session. The listing connects, waits for the whole client
 * list, builds entries without the helper's own process, sorts them and writes one JSON line to
 * standard output, or an empty list on any failure. The session connects and picks the sink to
 * record: the sink of the target's first playback stream, or the default sink. It then gives a
 * CaptureSession that sink, a writer on standard output and the steady-run time. Once the session
 * has opened and started, the main loop runs until a stop signal or a failed write makes a watched
 * descriptor readable, and finish gives the exit code.
 */
#include "pulse_tap.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture_session.h"
#include "corvane/audio_tap/app_list.h"
#include "corvane/audio_tap/command_line.h"
#include "corvane/audio_tap/tap_stream.h"
#include "pulse_client.h"

namespace corvane::audio_tap {

// The line feed is added here so that the line and its end go out in a single write call; a short
// or failed write is not retried.
void print_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

namespace {

// The name this helper gives its server connection in both commands.
constexpr const char* kClientName = "corvane-audio-tap";
// A record stream that ran this long was working: a drop after it starts its count anew, so a
// long capture survives short drops spread over hours.
constexpr std::chrono::milliseconds kSteadyRun{30'000};

// The steady run, or the milliseconds in CORVANE_TAP_STEADY_MS (for tests only: they cannot
// wait half a minute per drop).
std::chrono::milliseconds steady_run() {
  // An unset or empty variable, or one that is not a positive decimal, leaves the 30 s default:
  // "500" gives 500 ms, while "0", "-5" or "5s" all give 30 000 ms.
  const char* v = std::getenv("CORVANE_TAP_STEADY_MS");
  if (!v || !*v) return kSteadyRun;
  const auto ms = parse_decimal_i32(v);
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : kSteadyRun;
}

// Owns one descriptor and closes it at scope end, so each early return in run_tap_session closes
// the eventfd and signalfd; a negative value from a failed open is never closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

int print_running_apps() {
  std::vector<ClientFacts> clients;
  Pulse pulse;
  // Without a server there is nothing running to list.
  if (!pulse.connect(kClientName)) {
    // connect returns nothing on success, so the query runs only when connected; if the operation
    // cannot start, wait returns false and clients simply stays empty.
    pulse.wait(pa_context_get_client_info_list(
        pulse.ctx(),
        [](pa_context*, const pa_client_info* i, int eol, void* ud) {
          try {
            if (eol || !i) return;
            // The properties are passed in ClientFacts' field order (process id, application id,
            // name, binary, client API, pipewire.sec.pid); any one may be missing.
            static_cast<std::vector<ClientFacts>*>(ud)->push_back(
                {prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID), prop(i->proplist, PA_PROP_APPLICATION_ID),
                 prop(i->proplist, PA_PROP_APPLICATION_NAME), prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                 prop(i->proplist, "client.api"), prop(i->proplist, "pipewire.sec.pid")});
          } catch (...) {
          }
        },
        &clients));
  }
  std::string line;
  try {
    // The helper's own pid is passed so that its own connection is left out of the list.
    std::vector<AppEntry> entries = app_entries(clients, static_cast<int32_t>(::getpid()));
    sort_by_name(entries);
    line = encode_app_list(entries);
  } catch (...) {
    // A failure while building or encoding still prints a valid empty JSON list and keeps exit
    // code 0.
    line = "[]";
  }
  line += '\n';
  size_t done = 0;
  // Standard output may take the line in pieces; each write continues where the last one ended,
  // and an error or a zero-byte write ends the loop.
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 1) break;
    done += static_cast<size_t>(n);
  }
  return kExitOk;
}

int run_tap_session(std::optional<int32_t> target) {
  // Signals are read from a descriptor, never delivered: block them before any thread exists.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Pulse pulse;
  if (auto err = pulse.connect(kClientName)) {
    print_error(tap_line(kErrorLine, "no sound server reachable (PulseAudio): " + *err));
    return kExitNoServer;
  }

  std::optional<SinkFacts> sink;
  std::vector<SinkInput> inputs;
  // With a target, the capture follows the sink of the first stream the server lists: streams on
  // sinks 5 and 7 make sink 5 the one whose monitor is recorded.
  if (target) {
    inputs = sink_inputs_of(pulse, *target);
    if (inputs.empty()) {
      print_error(
          tap_line(kErrorLine, "process " + std::to_string(*target) +
                                   " has no playback stream on the sound server (it may not have started audio yet)"));
      return kExitNoStream;
    }
    sink = sink_by_index(pulse, inputs.front().sink);
  } else {
    sink = default_sink(pulse);
  }
  // A failed lookup and a sink without a monitor name both end here with kExitStreamCreate.
  if (!sink || sink->monitor_source.empty()) {
    print_error(tap_line(kErrorLine, "no sink monitor to record from: " + pulse.error_text()));
    return kExitStreamCreate;
  }

  // wake is written when output fails, and signals reports the blocked SIGTERM and SIGINT; both
  // are non-blocking, so the read in the loop callback cannot stall the loop.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (wake.fd < 0 || signals.fd < 0) {
    print_error(tap_line(kErrorLine, std::string("cannot watch for stop signals: ") + std::strerror(errno)));
    return kExitStreamCreate;
  }
  // Runs on the writer thread: it only bumps the eventfd, and the stop itself then happens on the
  // loop's thread through stop_on_input.
  auto out = std::make_unique<TapStream>(STDOUT_FILENO, [fd = wake.fd] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  CaptureSession session(pulse, target, *sink, std::move(out), steady_run());

  // start runs only when opening succeeded; a result is an error line with its code, and finish is
  // called only for kExitStreamStart, its own result discarded in favour of that code.
  auto opened = target ? session.open_process(inputs) : session.open_system();
  if (!opened) opened = session.start();
  if (opened) {
    print_error(opened->line);
    if (opened->code == kExitStreamStart) session.finish();
    return opened->code;
  }

  pa_mainloop_api* api = pulse.api();
  // Shared by both descriptors: one read clears the readiness (the buffer holds one
  // signalfd_siginfo, which also covers the eventfd's 8-byte counter), then the session is told to
  // stop.
  auto stop_on_input = [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
    char buf[sizeof(signalfd_siginfo)];
    [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
    static_cast<CaptureSession*>(ud)->notice(TapEvent::StopAsked);
  };
  pa_io_event* on_signal = api->io_new(api, signals.fd, PA_IO_EVENT_INPUT, stop_on_input, &session);
  pa_io_event* on_write_failed = api->io_new(api, wake.fd, PA_IO_EVENT_INPUT, stop_on_input, &session);
  session.run();
  pulse.run();
  // The watches are freed as soon as the loop returns, before finish, so no stop notice reaches a
  // finishing session.
  api->io_free(on_signal);
  api->io_free(on_write_failed);
  return session.finish();
}

}  // namespace corvane::audio_tap
