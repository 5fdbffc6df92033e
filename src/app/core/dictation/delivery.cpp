#include "corvane/app/dictation/delivery.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "corvane/common/utf8.h"

namespace corvane::app {

std::string trim_text(const std::string& text) { return std::string(utf8::trim(text)); }

// One paste delivery: save (bounded) -> write and paste -> wait for the target's fetch
// (bounded) -> restore.
struct DeliveryEngine::PasteJob {
  std::string text;
  bool isPrivate = false;
  OutcomeHandler done;
  std::optional<platform::FocusedProgram> meant_for;
  bool with_primary = false;  // the xterm family pastes the primary selection
  platform::PasteKeystroke keys = platform::PasteKeystroke::control_v;
  std::optional<platform::PasteboardSnapshot> saved_clipboard, saved_primary;
  platform::PasteboardRequest clipboard_request = 0, primary_request = 0;
  platform::TimerId save_timer = 0;
  bool pasted = false;
  bool abandoned = false;  // not saved whole in time: no paste
  std::int64_t clipboard_changes = 0, primary_changes = 0, served_before = 0, served_seen = 0, answers_seen = 0;
  platform::Clock::time_point save_started, answered_at, pasted_at, fetched_at, deadline;
  std::chrono::milliseconds hold{0}, quiet{0};  // the mode's delay after the paste, and after the last read
};

DeliveryEngine::DeliveryEngine(platform::Dispatch& dispatch, platform::AccessibilityAccess& ax,
                               platform::Pasteboard& pasteboard, RestoreTiming timing)
    : dispatch_(dispatch), ax_(ax), pasteboard_(pasteboard), timing_(timing),
      self_(std::make_shared<DeliveryEngine*>(this)) {}

DeliveryEngine::~DeliveryEngine() = default;

bool DeliveryEngine::isAccessibilityTrusted() { return ax_.is_trusted(); }

// ---- The queue -----------------------------------------------------------------------------
// A job may finish inside its own start (accessibility, an owner that answers at once): the
// loop then starts the next one without growing the stack.

void DeliveryEngine::enqueue(std::function<void()> job) {
  queue_.push_back(std::move(job));
  pump();
}

void DeliveryEngine::pump() {
  if (pumping_) return;
  pumping_ = true;
  while (!active_ && !queue_.empty()) {
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    active_ = true;
    job();
  }
  pumping_ = false;
}

void DeliveryEngine::job_finished() {
  active_ = false;
  pump();
}

void DeliveryEngine::deliverText(const std::string& raw, bool isPrivate, OutcomeHandler done,
                                 std::optional<platform::FocusedProgram> meant_for) {
  enqueue([this, text = trim_text(raw), isPrivate, done = std::move(done), meant_for = std::move(meant_for)] {
    runDelivery(text, isPrivate, done, meant_for);
  });
}

void DeliveryEngine::whenFocusChecked(const std::optional<platform::FocusedProgram>& meant_for,
                                      std::function<void(bool moved)> then) {
  if (!meant_for) return then(false);
  // A note that names no program matches nothing: there is nothing to ask.
  if (!platform::focus_unmoved(*meant_for, *meant_for)) return then(true);
  std::weak_ptr<DeliveryEngine*> weak = self_;
  ax_.note_focused_program([weak, noted = *meant_for, then = std::move(then)](platform::FocusedProgram now) {
    if (weak.lock()) then(!platform::focus_unmoved(noted, now));
  });
}

void DeliveryEngine::readSelectedText(SelectionHandler done, std::optional<platform::FocusedProgram> in) {
  enqueue([this, done = std::move(done), in = std::move(in)] { runSelectionRead(done, in); });
}

void DeliveryEngine::runDelivery(const std::string& text, bool isPrivate, const OutcomeHandler& done,
                                 const std::optional<platform::FocusedProgram>& meant_for) {
  auto answer = [this, done](DeliveryOutcome outcome) {
    if (done) done(std::move(outcome));
    job_finished();
  };
  if (text.empty()) return answer({DeliveryOutcome::Kind::failed, "empty text"});
  // Runs once the engine knows where the focus is; never when the engine is gone by then.
  whenFocusChecked(meant_for, [this, text, isPrivate, done, meant_for, answer](bool moved) {
    if (moved) return answer({DeliveryOutcome::Kind::failed, kFocusChanged});
    auto paste = [this, text, isPrivate, done, meant_for] {
      auto job = std::make_shared<PasteJob>();
      job->text = text;
      job->isPrivate = isPrivate;
      job->done = done;
      job->meant_for = meant_for;
      startPaste(std::move(job));
    };
    if (!ax_.is_trusted()) return paste();
    std::weak_ptr<DeliveryEngine*> weak = self_;
    ax_.write_focused(text, meant_for, [weak, answer, paste](platform::AccessibleWrite written) {
      if (!weak.lock()) return;
      switch (written) {
        case platform::AccessibleWrite::inserted: return answer({DeliveryOutcome::Kind::insertedViaAX, {}});
        case platform::AccessibleWrite::secure: return answer({DeliveryOutcome::Kind::refusedPasswordField, {}});
        // The text may still arrive once the program runs again: a paste could type it twice.
        case platform::AccessibleWrite::silent: return answer({DeliveryOutcome::Kind::failed, kProgramSilent});
        case platform::AccessibleWrite::unwritable: return paste();
      }
    });
  });
}

bool DeliveryEngine::insertViaAccessibility(platform::FocusedElement& element, const std::string& text) {
  return platform::write_into(element, text) == platform::AccessibleWrite::inserted;
}

void DeliveryEngine::startPaste(std::shared_ptr<PasteJob> job) {
  job->keys = pasteboard_.paste_keystroke();
  job->with_primary = job->keys == platform::PasteKeystroke::shift_insert;
  std::weak_ptr<DeliveryEngine*> weak = self_;
  auto saved = [weak, job](bool primary) {
    return [weak, job, primary](platform::PasteboardSnapshot snapshot) {
      auto alive = weak.lock();
      if (!alive) return;
      (primary ? job->saved_primary : job->saved_clipboard) = std::move(snapshot);
      (*alive)->pasteWhenSaved(job);
    };
  };
  job->save_started = job->answered_at = dispatch_.now();
  job->answers_seen = pasteboard_.answered_count();
  watchSave(job);
  const auto clipboard_request = pasteboard_.request_snapshot(platform::Selection::clipboard, saved(false));
  if (!job->saved_clipboard) job->clipboard_request = clipboard_request;
  if (job->with_primary && !job->pasted) {
    const auto primary_request = pasteboard_.request_snapshot(platform::Selection::primary, saved(true));
    if (!job->saved_primary) job->primary_request = primary_request;
  }
}

// An owner that has fallen silent must not hold the delivery, nor may the paste write over a
// clipboard only partly saved: what was not read would be lost at the restore. The delivery
// fails instead and the user's selections stay as they are. The owners' answers are looked for
// at short intervals: each one gives them the fetch limit again.
void DeliveryEngine::watchSave(const std::shared_ptr<PasteJob>& job) {
  job->save_timer = 0;
  if (job->pasted || job->abandoned) return;
  const auto now = dispatch_.now();
  if (const std::int64_t answered = pasteboard_.answered_count(); answered != job->answers_seen) {
    job->answers_seen = answered;
    job->answered_at = now;
  }
  const auto due = std::min(job->answered_at + timing_.fetch_limit, job->save_started + timing_.save_limit);
  if (now < due) {
    std::weak_ptr<DeliveryEngine*> weak = self_;
    const auto wait = std::min<platform::Clock::duration>(timing_.fetch_poll, due - now);
    job->save_timer = dispatch_.post_main_after(std::chrono::ceil<std::chrono::milliseconds>(wait), [weak, job] {
      if (auto alive = weak.lock()) (*alive)->watchSave(job);
    });
    return;
  }
  job->abandoned = true;
  if (!job->saved_clipboard) pasteboard_.finish_request(job->clipboard_request);
  if (job->with_primary && !job->saved_primary) pasteboard_.finish_request(job->primary_request);
  if (job->done) job->done({DeliveryOutcome::Kind::failed, kClipboardBusy});
  job_finished();
}

void DeliveryEngine::pasteWhenSaved(const std::shared_ptr<PasteJob>& job) {
  if (job->pasted || job->abandoned || !job->saved_clipboard || (job->with_primary && !job->saved_primary)) return;
  job->pasted = true;
  if (job->save_timer) dispatch_.cancel(job->save_timer);
  job->save_timer = 0;
  // Saving took its time: the focus may have gone meanwhile. Nothing was written yet.
  whenFocusChecked(job->meant_for, [this, job](bool moved) {
    if (!moved) return pasteNow(job);
    if (job->done) job->done({DeliveryOutcome::Kind::failed, kFocusChanged});
    job_finished();
  });
}

void DeliveryEngine::pasteNow(const std::shared_ptr<PasteJob>& job) {
  pasteboard_.write_text(platform::Selection::clipboard, job->text, /*transient_markers=*/true);
  job->clipboard_changes = pasteboard_.change_count(platform::Selection::clipboard);
  if (job->with_primary) {
    pasteboard_.write_text(platform::Selection::primary, job->text, /*transient_markers=*/true);
    job->primary_changes = pasteboard_.change_count(platform::Selection::primary);
  }
  job->served_before = pasteboard_.served_count();
  if (!pasteboard_.post_paste_keystroke(job->keys)) {
    // The clipboard keeps the text so the user can still paste it by hand; the selection is
    // the user's and goes back at once.
    if (job->with_primary && pasteboard_.change_count(platform::Selection::primary) == job->primary_changes)
      pasteboard_.write_items(platform::Selection::primary, *job->saved_primary);
    if (job->done) job->done({DeliveryOutcome::Kind::failed, "cannot post paste event"});
    job_finished();
    return;
  }
  job->pasted_at = dispatch_.now();
  job->deadline = job->pasted_at + timing_.fetch_limit;
  job->hold = job->isPrivate ? timing_.private_mode : timing_.normal;
  job->quiet = job->isPrivate ? timing_.private_fetch_quiet : timing_.fetch_quiet;
  job->served_seen = job->served_before;
  if (job->done) job->done({DeliveryOutcome::Kind::insertedViaPasteboard, {}});
  restoreWhenFetched(job);
}

// X serves a selection when the target asks, so the user's contents go back only once the
// target has read the text, bounded for targets that never ask, and has stopped reading it
// (fetch_quiet); never before the mode's delay after the paste.
void DeliveryEngine::restoreWhenFetched(const std::shared_ptr<PasteJob>& job) {
  platform::Pasteboard& pb = pasteboard_;
  const auto now = dispatch_.now();
  if (const std::int64_t served = pb.served_count(); served != job->served_seen) {
    job->served_seen = served;
    job->fetched_at = now;
  }
  const bool fetched = job->served_seen != job->served_before;
  const bool ours = pb.change_count(platform::Selection::clipboard) == job->clipboard_changes ||
                    (job->with_primary && pb.change_count(platform::Selection::primary) == job->primary_changes);
  platform::Clock::time_point due = job->deadline;
  if (fetched)
    due = std::min(std::max(job->pasted_at + job->hold, job->fetched_at + job->quiet), job->deadline + job->quiet);
  if (ours && now < due) {
    std::weak_ptr<DeliveryEngine*> weak = self_;
    // The target's reads are looked for at short intervals: each one moves the restore on.
    const auto wait = std::min<platform::Clock::duration>(timing_.fetch_poll, due - now);
    dispatch_.post_main_after(std::chrono::ceil<std::chrono::milliseconds>(wait), [weak, job] {
      if (auto alive = weak.lock()) (*alive)->restoreWhenFetched(job);
    });
    return;
  }
  // The keystroke reached no program that pastes: the text is only in the history.
  if (ours && !fetched)
    std::fprintf(stderr, "CorvaneApp: no program fetched the pasted text within %lld ms; the clipboard is restored\n",
                 static_cast<long long>(timing_.fetch_limit.count()));
  restore(*job);
  job_finished();
}

void DeliveryEngine::restore(const PasteJob& job) {
  // Someone wrote a selection after our item: theirs wins, nothing is brought back there.
  if (pasteboard_.change_count(platform::Selection::clipboard) == job.clipboard_changes)
    pasteboard_.write_items(platform::Selection::clipboard, *job.saved_clipboard);
  if (job.with_primary && pasteboard_.change_count(platform::Selection::primary) == job.primary_changes)
    pasteboard_.write_items(platform::Selection::primary, *job.saved_primary);
}

// ---- The selection -------------------------------------------------------------------------

void DeliveryEngine::runSelectionRead(const SelectionHandler& done, const std::optional<platform::FocusedProgram>& in) {
  auto answer = [this, done](std::optional<std::string> selected) {
    std::optional<std::string> trimmed;
    if (selected) {
      std::string t = trim_text(*selected);
      if (!t.empty()) trimmed = std::move(t);
    }
    if (done) done(std::move(trimmed));
    job_finished();
  };
  if (!ax_.is_trusted()) return readPrimary(answer);
  std::weak_ptr<DeliveryEngine*> weak = self_;
  ax_.read_focused_selection(in, [weak, answer](platform::AccessibleSelection selection) {
    auto alive = weak.lock();
    if (!alive) return;
    if (selection.element && selection.secure) return answer(std::nullopt);
    if (selection.element && selection.text) return answer(std::move(selection.text));
    (*alive)->readPrimary(answer);
  });
}

void DeliveryEngine::readPrimary(const SelectionHandler& answer) {
  // Applications without accessibility still publish their selection; reading it needs no
  // copy keystroke (which a terminal would take as an interrupt). A selection another window
  // left behind is not the user's: replacing it would type over the focused program.
  if (!pasteboard_.primary_owned_by_focused_program()) return answer(std::nullopt);
  struct Read {
    bool answered = false;
    platform::TimerId timer = 0;
    platform::PasteboardRequest request = 0;
  };
  auto read = std::make_shared<Read>();
  std::weak_ptr<DeliveryEngine*> weak = self_;
  read->timer = dispatch_.post_main_after(timing_.fetch_limit, [weak, read] {
    read->timer = 0;
    if (auto alive = weak.lock()) (*alive)->pasteboard_.finish_request(read->request);
  });
  const auto request =
      pasteboard_.request_text(platform::Selection::primary, [weak, read, answer](std::optional<std::string> text) {
        auto alive = weak.lock();
        if (!alive || read->answered) return;
        read->answered = true;
        if (read->timer) (*alive)->dispatch_.cancel(read->timer);
        read->timer = 0;
        answer(std::move(text));
      });
  if (!read->answered) read->request = request;
}

}  // namespace corvane::app
