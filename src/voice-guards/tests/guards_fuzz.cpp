// Random bytes through every guard entry point: no crash, no sanitizer report, no hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/hallucination.h"
#include "corvane/guards/punctuation.h"
#include "corvane/guards/token_finders.h"
#include "corvane/guards/unicode_util.h"
#include "corvane/guards/web_url.h"

using namespace corvane::guards;

// Every entry point gets the pieces of the input; all results are thrown away, since only crashes,
// sanitizer reports and hangs count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // NUL splits the input into a text and up to three more pieces (tokens, other candidates).
  std::vector<std::string_view> parts;
  std::size_t s = 0;
  // The loop runs up to i == size so the last piece is taken even without a trailing NUL. It stops
  // after four pieces, so bytes after a fourth NUL are never read.
  for (std::size_t i = 0; i <= raw.size() && parts.size() < 4; ++i) {
    if (i == raw.size() || raw[i] == '\0') {
      parts.push_back(raw.substr(s, i - s));
      s = i + 1;
    }
  }
  while (parts.size() < 4) parts.emplace_back();
  std::string_view text = parts[0], token = parts[1];

  // The named engines whisper, mimo and fire reach the engine-specific paths; a second call with
  // asr_ names covers the generic path.
  std::vector<AsrCandidate> cands = {{"whisper", std::string(text)},
                                     {"mimo", std::string(parts[2])},
                                     {"fire", std::string(parts[3])},
                                     {"asr_3", std::string(token)}};
  (void)filter_hallucinations(cands);
  (void)filter_hallucinations({{"asr_1", std::string(text)}, {"asr_2", std::string(parts[2])}});
  (void)strip_filler_words(text, {std::string(parts[2])});
  (void)is_hallucinated_text(text, {std::string(token)});

  (void)extract_urls(text);
  (void)literal_tokens(text);
  (void)extract_latin_tokens(text, {std::string(token), std::string(parts[2])});
  (void)count_token_occurrences(text, token);
  (void)plain_occurrences(text, token);
  (void)phrase_occurrences(text, token);
  (void)ordered_occurrences(text, {{std::string(token), 1}});
  (void)list_markers(text);
  (void)list_item_lines(text);
  (void)compact_key(text);
  (void)case_fold(text);
  (void)contains_non_punctuation(text);
  (void)trim_url_candidate(text);
  (void)web_url_host(text);
  (void)non_latin_alias_terms({std::string(text), std::string(token)});

  // Repairing first makes every offset below land on a character boundary, which the span helpers
  // are given.
  std::string valid = corvane::utf8::repair(text);
  std::vector<Span> spans;
  for (std::size_t p = 0; p < valid.size();) {
    std::size_t at = p;
    corvane::utf8::next(valid, p);
    // Keeps each character whose start offset is divisible by 3, which gives a fixed spread of
    // one-character spans.
    if (at % 3 == 0) spans.push_back({at, p});
  }
  (void)blank_out_spans(valid, spans);
  for (const Span& sp : spans) {
    (void)touches_word(valid, sp.start, sp.end);
    (void)text_window_before(valid, sp.start, sp.end - sp.start);
  }
  for (EngineKind k : {EngineKind::plain, EngineKind::look_around}) {
    // The token is compiled under both engine kinds; a pattern that fails to compile is simply
    // skipped.
    if (auto p = Pattern::compile(token, k)) {
      (void)(*p)->find_all(valid);
      (void)(*p)->replace_all_template(valid, parts[2]);
    }
  }
  // Every catalogue entry runs with a template that refers to group 1, whether or not that pattern
  // has such a group.
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    (void)pattern(static_cast<Entry>(i)).replace_all_template(valid, "<$1>");
  }
  return 0;
}
