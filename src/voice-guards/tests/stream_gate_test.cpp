/*
 * Exercises the streaming output gate for Chinese dictation and the span helpers behind it. The
 * tests cover which Latin words, protected tokens, URLs and foreign-script runs the candidate
 * texts agree on, and the order those appear in. They also check the verdict a streamed output
 * gets when it drops, doubles, renames or reorders them. Sources come from texts(), contexts are
 * empty or built by with_hotword(), and every call takes a list of sets. The verdict rows also fix
 * the stage order: urls, then protected, then count, then script.
 */
#include <gtest/gtest.h>

#include "corvane/guards/stream_gate.h"
#include "corvane/guards/stream_spans.h"
#include "guard_test_util.h"

namespace corvane::guards {
namespace {

using testing::texts;
using testing::with_hotword;

// Maps pass to "pass", a refusal to its bare reason such as "latin", and an error to its message
// behind "error: ", so one table column can tell a gate failure from a refusal.
std::string verdict_text(const GateVerdict& v) {
  switch (v.kind) {
    case GateVerdict::Kind::pass: return "pass";
    case GateVerdict::Kind::refused: return v.text;
    case GateVerdict::Kind::error: return "error: " + v.text;
  }
  return "?";
}

// Each want lists three count maps in order: Latin compact keys, protected tokens, URLs. The kept
// count is the largest one that more than half of the non-empty texts reach. With counts 2 and 3
// that is 2. With URL counts 2, 1, 1, 0, three of four texts reach 1. One text of two is not
// enough.
TEST(ProtectedSpans, ConsensusOfOneSet) {
  struct Case {
    const char* name;
    CandidateSet set;
    StreamSpans want;
  } cases[] = {
      {"percentage without a Latin letter is not protected", texts({"价格是3.5%"}), {}},
      {"protected token is blanked before the Latin scan", texts({"字段user_id为空"}), {{}, {{"user_id", 1}}, {}}},
      {"two of three hold the Latin word", texts({"我用GPT-4o写", "我用GPT-4o写", "我用写"}), {{{"gpt4o", 1}}, {}, {}}},
      {"one of two is not a majority", texts({"我用GPT-4o写", "我用写"}), {}},
      {"two texts give the smaller count", texts({"买5kg和5kg", "买5kg和5kg和5kg"}), {{}, {{"5kg", 2}}, {}}},
      {"four texts take the third largest",
       texts({"看 https://a.com 和 https://a.com", "看 https://a.com", "看 https://a.com", "看"}),
       {{}, {}, {{"https://a.com", 1}}}},
      {"empty texts take no part", texts({"", "我用python写"}), {{{"python", 1}}, {}, {}}},
      {"an inner capital makes an identifier", texts({"我用GPT写"}), {{}, {{"GPT", 1}}, {}}},
  };
  // The context is empty, so no hotword protects anything here.
  for (const auto& c : cases) {
    EXPECT_EQ(collect_protected_spans({}, {c.set}), c.want) << c.name;
  }
}

// The hotword term is counted by its exact text, while its key is the compact form with case and
// space removed.
TEST(ProtectedSpans, HotwordTermsAreProtected) {
  GuardContext ctx = with_hotword("Claude Code", {"cloud code"});
  EXPECT_EQ(protected_token_counts(ctx, "Claude Code 和 Claude Code 都行"), (CountMap{{"Claude Code", 2}}));
  EXPECT_EQ(protected_hotword_keys(ctx), (std::set<std::string>{"claudecode"}));

  // The assert shows the auto-sourced candidate is found as a hint, so the empty result comes from
  // its source and not from a failed lookup.
  GuardContext learned;
  HotwordEntry candidate;
  candidate.term = "Claude Code";
  candidate.source = "auto";
  candidate.frequency = 10;
  learned.hotwords.store.candidates.push_back(candidate);
  ASSERT_EQ(select_hotword_hints(learned.hotwords, "Claude Code").size(), 1u);
  EXPECT_TRUE(protected_token_counts(learned, "Claude Code 和 Claude Code 都行").empty())
      << "a learned candidate protects nothing";
}

// Consensus is taken within each set and then summed across sets, so two sets each agreeing once
// give 2.
TEST(ProtectedSpans, SetsAddTheirConsensus) {
  auto spans = collect_protected_spans({}, {texts({"看 https://a.com 吧"}), texts({"去 https://a.com 看"})});
  EXPECT_EQ(spans.urls, (CountMap{{"https://a.com", 2}}));
  EXPECT_EQ(collect_protected_spans({}, {}), StreamSpans{});
}

// Cyrillic runs take in spaces and short words, are lowercased and have repeated spaces collapsed.
// Fullwidth Latin folds to ASCII, and a fullwidth comma splits it into two runs counted 2. Kana
// and Hangul are separate foreign_script runs because the Chinese between them ends a run.
TEST(ProtectedSpans, ScriptRuns) {
  EXPECT_EQ(script_run_counts("Привет  Мир и ＡＢＣ"),
            (ScriptRunCounts{{{"cyrillic", "привет мир и"}, 1}, {{"fullwidth_latin", "abc"}, 1}}));
  EXPECT_EQ(script_run_counts("ＡＢＣ，ＡＢＣ"), (ScriptRunCounts{{{"fullwidth_latin", "abc"}, 2}}));
  EXPECT_EQ(script_run_counts("说ありがとう和안녕"),
            (ScriptRunCounts{{{"foreign_script", "ありがとう"}, 1}, {{"foreign_script", "안녕"}, 1}}));
  EXPECT_EQ(consensus_script_runs({texts({"Да да", "Да да", "нет"})}), (ScriptRunCounts{{{"cyrillic", "да да"}, 1}}));
}

// Arguments are the text, Latin keys, protected tokens, URLs, script runs and an optional hot-key
// set. Items follow text position, so Beta precedes Alpha.
TEST(ProtectedSpans, TokenSequence) {
  ScriptRunCounts runs{{{"cyrillic", "мир"}, 1}, {{"foreign_script", "かな"}, 1}};
  // Kana never becomes an item; the unknown address is blanked, so its letters are no Latin word.
  auto seq =
      token_sequence("先Beta后Alpha，见 https://x.com/alpha 和 мир かな", {{"alpha", 1}, {"beta", 1}}, {}, {}, runs);
  EXPECT_EQ(seq, (std::vector<SequenceToken>{{"latin", "beta"}, {"latin", "alpha"}, {"cyrillic", "мир"}}));
  // A word whose key is neither a source key nor a hot key gives no item.
  EXPECT_TRUE(token_sequence("用Gamma", {{"alpha", 1}}, {}, {}, {}).empty());
  // Passing the hot set lets a key found only there become an item.
  std::set<std::string> hot{"gamma"};
  EXPECT_EQ(token_sequence("用Gamma", {{"alpha", 1}}, {}, {}, {}, &hot),
            (std::vector<SequenceToken>{{"latin", "gamma"}}));
  // A known address and a protected token inside it are both kept, address first by span.
  auto both = token_sequence("见 https://x.com/user_id 吧", {}, {{"user_id", 1}}, {{"https://x.com/user_id", 1}}, {});
  EXPECT_EQ(both, (std::vector<SequenceToken>{{"url", "https://x.com/user_id"}, {"protected", "user_id"}}));
}

// An output word or address the sources lack is refused as "latin", even where an identifier was
// also lost, as in the renamed row. Order rows need a majority order. When no text holds exactly
// the agreed counts (one Alpha, one Beta), there is no representative.
TEST(StreamOutputGate, VerdictTable) {
  struct Case {
    const char* name;
    CandidateSet sources;
    const char* output;
    const char* want;
  } cases[] = {
      {"sources without Chinese pass anything", texts({"hello world"}), "", "pass"},
      {"kana alone is not Chinese", texts({"こんにちは"}), "whatever", "pass"},
      {"pure Latin output", texts({"我们开会"}), "we meet", "latin"},
      {"added address", texts({"我们开会"}), "我们开会 https://example.com", "latin"},
      {"dropped address", texts({"请访问 https://example.com 查看", "请访问 https://example.com 查看"}), "请访问查看",
       "urls"},
      {"dropped identifier", texts({"字段user_id为空"}), "字段为空", "protected"},
      {"doubled identifier", texts({"字段user_id为空"}), "字段user_id和user_id为空", "protected"},
      {"renamed identifier", texts({"字段user_id为空"}), "字段user_name为空", "latin"},
      {"urls stage runs before protected", texts({"看 https://a.com 的user_id"}), "看的", "urls"},
      {"protected stage runs before count", texts({"用user_id和Alpha"}), "用的", "protected"},
      {"count stage runs before script", texts({"用Alpha说Привет"}), "用说", "count"},
      {"changed plain number is not seen", texts({"增长3.5%"}), "增长3.6%", "pass"},
      {"dropped Latin word", texts({"我用GPT-4o写"}), "我用写", "count"},
      {"doubled Latin word", texts({"我用GPT-4o写"}), "我用GPT-4o和GPT-4o写", "count"},
      {"kept Latin word", texts({"我用GPT-4o写"}), "我用 GPT-4o 来写", "pass"},
      {"dropped Cyrillic run", texts({"他说Привет мир"}), "他说", "script"},
      {"changed Cyrillic run", texts({"他说Привет мир"}), "他说Привет мар", "latin"},
      {"swapped Latin words", texts({"先用Alpha再用Beta"}), "先用Beta再用Alpha", "sequence"},
      {"same order passes", texts({"先用Alpha再用Beta"}), "首先用Alpha，再用Beta", "pass"},
      {"two candidates disagree on the order", texts({"先用Alpha再用Beta", "先用Beta再用Alpha"}), "先用Alpha再用Beta",
       "error: conflicting streaming Chinese foreign token order"},
      {"a third candidate settles the order", texts({"先用Alpha再用Beta", "先用Beta再用Alpha", "先用Alpha再用Beta"}),
       "先用Alpha再用Beta", "pass"},
      {"the majority order is the one to keep", texts({"先用Alpha再用Beta", "先用Beta再用Alpha", "先用Alpha再用Beta"}),
       "先用Beta再用Alpha", "sequence"},
      // Foreign-script runs take no part in the order, so kept kana no longer breaks the order check.
      {"kept kana run", texts({"我学了ありがとう这个词"}), "我学了ありがとう这个词", "pass"},
      {"kept kana run with Latin words", texts({"用GPT说ありがとう", "用GPT说ありがとう"}), "用GPT说ありがとう",
       "pass"},
      {"dropped kana run", texts({"我学了ありがとう这个词"}), "我学了这个词", "script"},
      {"no candidate text holds an agreed order", texts({"用Alpha和Beta和Beta", "用Alpha和Alpha和Beta"}),
       "用Alpha和Beta", "error: streaming Chinese foreign token order has no representative"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_text(stream_output_gate({}, c.output, {c.sources})), c.want) << c.name;
  }
  // With no sets nothing is protected, so any output passes.
  EXPECT_EQ(verdict_text(stream_output_gate({}, "anything", {})), "pass") << "an empty list of sets";
}

// A given StreamSpans pointer replaces collection; spans naming an unrelated key make the sources'
// own word count as new Latin text.
TEST(StreamOutputGate, GivenSpansAreUsed) {
  CandidateSet sources = texts({"我用GPT-4o写"});
  StreamSpans spans = collect_protected_spans({}, {sources});
  EXPECT_TRUE(stream_output_gate({}, "我用GPT-4o写", {sources}, &spans).ok());
  StreamSpans other{{{"claude", 1}}, {}, {}};
  EXPECT_EQ(verdict_text(stream_output_gate({}, "我用GPT-4o写", {sources}, &other)), "latin");
}

// An output may swap an alias for its term, whether the alias was Latin or Chinese, but a word
// that is neither term nor source text still fails.
TEST(StreamOutputGate, HotwordsMayReplaceWhatWasHeard) {
  struct Case {
    const char* name;
    GuardContext ctx;
    CandidateSet sources;
    const char* output;
    const char* want;
  } cases[] = {
      {"Latin term replaces the misheard words", with_hotword("Claude Code", {"cloud code"}),
       texts({"我用cloud code写代码"}), "我用Claude Code写代码", "pass"},
      {"Latin term for a Chinese alias is an insertion", with_hotword("Claude", {"克劳德"}), texts({"我用克劳德写"}),
       "我用Claude写", "pass"},
      {"an unknown word is still refused", with_hotword("Claude", {"克劳德"}), texts({"我用克劳德写"}), "我用Gemini写",
       "latin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_text(stream_output_gate(c.ctx, c.output, {c.sources})), c.want) << c.name;
  }
}

// hot keys may stand in for source tokens of the same kind; heard keys may also be inserted with
// no source token behind them. A hot token consumes source tokens until the next output token
// matches: h, c against a, b, c takes a and b. When that next token never appears, as with z, the
// hot token takes the rest and z is left unmatched.
TEST(MatchTokenSequence, TwoCursors) {
  auto L = [](const char* k) { return SequenceToken{"latin", k}; };
  auto U = [](const char* k) { return SequenceToken{"url", k}; };
  std::set<std::string> hot{"h", "w"}, heard{"w"};
  struct Case {
    const char* name;
    std::vector<SequenceToken> out, src;
    bool want;
  } cases[] = {
      {"equal", {L("a"), U("u")}, {L("a"), U("u")}, true},
      {"both empty", {}, {}, true},
      {"non-hot token differs", {L("b")}, {L("a")}, false},
      {"hot key of another kind is no replacement", {U("h")}, {L("a")}, false},
      {"hot replaces one", {L("a"), L("h"), L("c")}, {L("a"), L("b"), L("c")}, true},
      {"hot replaces several up to the next match", {L("h"), L("c")}, {L("a"), L("b"), L("c")}, true},
      {"hot as last token replaces the rest", {L("a"), L("h")}, {L("a"), L("b"), L("c")}, true},
      {"more output than source", {L("h"), L("h")}, {L("a")}, false},
      {"heard hotword is an insertion", {L("w"), L("a")}, {L("a")}, true},
      {"trailing heard hotwords are skipped", {L("a"), L("w"), L("w")}, {L("a")}, true},
      {"source left over", {L("a")}, {L("a"), L("b")}, false},
      {"next output token not found: skip the whole surplus", {L("h"), L("z")}, {L("a"), L("b"), L("c")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_token_sequence(c.out, c.src, hot, heard), c.want) << c.name;
}

// Each set's representative order is appended in set order: the first set's majority gives alpha
// then beta, the second adds its URL.
TEST(CheckForeignTokenOrder, RepresentativeOrderPerSet) {
  auto order = check_foreign_token_order(
      {}, {texts({"先Alpha后Beta", "先Alpha后Beta", "先Beta后Alpha"}), texts({"见 https://a.com 吧"})});
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(*order, (std::vector<SequenceToken>{{"latin", "alpha"}, {"latin", "beta"}, {"url", "https://a.com"}}));
  // One vote each among four texts: the greatest sequence wins the tie but holds no majority.
  auto tie = check_foreign_token_order({}, {texts({"先Alpha后Beta", "先Beta后Alpha"})});
  ASSERT_FALSE(tie.ok());
  EXPECT_EQ(tie.error().message, kOrderConflicting);
  // Text with no foreign tokens yields an empty order, not an error.
  auto none = check_foreign_token_order({}, {texts({"只有中文"})});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvane::guards
