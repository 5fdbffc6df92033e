/*
 * Pins the token finders the guards rely on: WHATWG-style host parsing, compact keys,
 * word-adjacency tests, URL trimming and extraction, quantity, literal and Latin-word scans,
 * occurrence counting by token shape, and list-marker parsing. Spans are half-open byte ranges
 * into UTF-8 text, so each ideograph moves an offset by three. texts_of turns spans back into
 * substrings so rows compare readable text.
 */
#include <gtest/gtest.h>

#include "corvane/guards/token_finders.h"
#include "corvane/guards/web_url.h"

namespace corvane::guards {
namespace {

// Assumes each span lies within text and its start is not after its end.
std::vector<std::string> texts_of(std::string_view text, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const Span& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

// Hosts as a WHATWG-conforming parser (Node's URL) reports them; nothing where it throws.
TEST(WebUrl, HostRulesAgreeWithAWhatwgParser) {
  // A nullopt host means the URL is rejected. Rows cover lowercasing, userinfo dropped up to the
  // last @, IPv6 compression, and percent-decoding before the host checks. They also cover
  // punycode, IPv4 in hex, octal or one 32-bit number, and numeric-looking last labels that are no
  // valid number. Further rows check ports up to 65535 and that only http and https schemes are
  // accepted. For example, 1.2.3 fills its last part to give 1.2.0.3.
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://example.com", "example.com"},
      {"HTTP://EXAMPLE.COM/x", "example.com"},
      {"http://user:pw@host.com/", "host.com"},
      {"http://a@b@c.com/", "c.com"},
      {"http://@host.com", "host.com"},
      {"http://user@/x", std::nullopt},
      {"http://[::1]:8080/", "[::1]"},
      {"http://[1:2::3]/", "[1:2::3]"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://ex%41mple.com/", "example.com"},
      {"http://ex%2fample.com/", std::nullopt},
      {"http://ex%zzample.com/", std::nullopt},
      {"http://m\u00fcnchen.de/", "xn--mnchen-3ya.de"},
      {"http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      {"http://xn--a.com/", std::nullopt},
      {"http://-bad-.com/", "-bad-.com"},
      {"http://a..b/", "a..b"},
      {"http://192.168.0.1/", "192.168.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.1.1.1/", std::nullopt},
      {"http://1.2.3.256/", std::nullopt},
      {"http://4294967295/", "255.255.255.255"},
      {"http://4294967296/", std::nullopt},
      {"http://foo.09/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      {"http://foo.1a/", "foo.1a"},
      {"http://example.com:65535/", "example.com"},
      {"http://example.com:65536/", std::nullopt},
      {"http://example.com:80a/", std::nullopt},
      {"http://example.com:/", "example.com"},
      {"http:///example.com/", "example.com"},
      {"http://a b.com/", std::nullopt},
      {"http://a<b.com/", std::nullopt},
      {"http://a%25b.com/", std::nullopt},
      {"http://a^b.com/", std::nullopt},
      {"http://a_b.com/", "a_b.com"},
      {"http://a!b.com/", "a!b.com"},
      {"http://exa$mple.com/", "exa$mple.com"},
      {"https://", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://a.com.", "a.com."},
      {"http://.", "."},
      {"ftp://a.com/", std::nullopt},
      {"http://EXAMPLE.com#x", "example.com"},
      {"http://a.com?q", "a.com"},
      {"http://%e4%b8%ad.com/", "xn--fiq.com"},
      {"http://%ff.com/", std::nullopt},
      {"http://\u200d.com/", std::nullopt},
      {"http://a\u200db.com/", std::nullopt},
      {"http://1.2.3/", "1.2.0.3"},
      {"http://0x100000000/", std::nullopt},
      {"http://09/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[]/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[0:0:1:0:0:0:0:0]/", "[0:0:1::]"},
      {"http://x.com%2F/", std::nullopt},
      {"http://ab--c.com/", "ab--c.com"},
      {"http://%41.com", "a.com"},
      {"http://[::1.2.3]/", std::nullopt},
      {"http://[::01.2.3.4]/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web_url_host(c.url), c.host) << c.url;
}

// Fullwidth forms, ß (to ss) and circled digits fold to ASCII. Letters with no ASCII fold, such as
// é or ideographs, vanish, as does the invalid 0xff byte. The literal is split so the hex escape
// cannot swallow the b.
TEST(CompactKey, KeepsFoldedAsciiLettersAndDigits) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"GPT-4o", "gpt4o"},
               {"ＡＢＣ１", "abc1"},
               {"Straße", "strasse"},
               {"中文", ""},
               {"é", ""},
               {"Open AI", "openai"},
               {"①x", "1x"},
               {"a\xff"
                "b",
                "ab"}};
  for (const auto& c : cases) EXPECT_EQ(compact_key(c.in), c.want) << c.in;
}

// start and end are byte offsets, so the character before the word shifts them; 中 and the minus
// sign each take three bytes. One hyphen or apostrophe may sit between the span and a word
// character. Ideographs and kana are not word characters; combining marks and letter numbers are.
TEST(TouchesWord, GluedDirectlyOrAcrossOneJoiner) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t start, end;
    bool want;
  } cases[] = {
      {"hyphen joins", "x-ray", 2, 5, true},  {"ideograph is no word", "中ray", 3, 6, false},
      {"two joiners", "a--ray", 3, 6, false}, {"word after", "rayX", 0, 3, true},
      {"joiner after", "ray’s", 0, 3, true},  {"minus is no joiner", "a\u2212ray", 4, 7, false},
      {"alone", " ray ", 1, 4, false},        {"combining mark", "e\u0301ray", 3, 6, true},
      {"kana", "カray", 3, 6, false},         {"letter number", "Ⅻray", 3, 6, true},
  };
  for (const auto& c : cases) EXPECT_EQ(touches_word(c.text, c.start, c.end), c.want) << c.name;
}

// Trailing punctuation goes, but a closer balanced inside the path stays. A comma or semicolon
// ends the authority yet is kept in a path. An empty result means no valid host was left.
TEST(TrimUrlCandidate, TrailingPunctuationClosersAndAuthorityCut) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://a.com/x).", "https://a.com/x"},
      {"https://a.com/x.)", "https://a.com/x."},
      {"https://a.com/(x)", "https://a.com/(x)"},
      {"https://a.com/x]]", "https://a.com/x"},
      {"https://a.com,https://b.com", "https://a.com"},
      {"https://a.com;x/y", "https://a.com"},
      {"https://a.com/p,q", "https://a.com/p,q"},
      {"https://a.com/x。”", "https://a.com/x"},
      {"https://", ""},
      {"http://[::1", ""},
      {"http://a.com:99999", ""},
      {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_url_candidate(c.raw), c.want) << c.raw;
}

// A scheme glued to a preceding letter is not matched, so only two URLs return. The span covers
// the raw match, including the dropped ")." characters.
TEST(ExtractUrls, SpansOfTheUntrimmedMatch) {
  std::string text = "看 https://a.com/x). 和 xhttps://b.com 和 http://c.com/ok，";
  auto urls = extract_urls(text);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].url, "https://a.com/x");
  EXPECT_EQ(text.substr(urls[0].start, urls[0].end - urls[0].start), "https://a.com/x).");
  EXPECT_EQ(urls[1].url, "http://c.com/ok");
}

// A unit glued to further letters, as in 5mix, is no quantity; one space between number and unit
// is allowed.
TEST(QuantityMatches, NumbersWithUnits) {
  std::string text = "跑了 5公里，用时 30 min，重 2.5kg 和 5mix";
  std::vector<std::string> got;
  for (const auto& q : quantity_matches(text)) got.push_back(q.text);
  EXPECT_EQ(got, (std::vector<std::string>{"5公里", "30 min", "2.5kg"}));
}

// Numeric list markers are dropped only when two lines carry them; a single "1." stays as the
// token "1". A version inside a URL is not listed separately.
TEST(LiteralTokens, UrlsQuantitiesThenLiteralsOutsideThem) {
  EXPECT_EQ(literal_tokens("1. 增长 3.5%\n2. 字段 user_id"), (std::vector<std::string>{"3.5%", "user_id"}));
  EXPECT_EQ(literal_tokens("见 https://a.com/v1.2 重 5kg，版本 v2.0.1，联系 @bob 或 a@b.io"),
            (std::vector<std::string>{"https://a.com/v1.2", "5kg", "v2.0.1", "@bob", "a@b.io"}));
  EXPECT_EQ(literal_tokens("x12 和 v2"), std::vector<std::string>{});       // glued to a word
  EXPECT_EQ(literal_tokens("1. one\nx"), (std::vector<std::string>{"1"}));  // one marker: not a list
}

// URLs and the listed protected term are blanked before the scan, so neither yields words;
// remaining words keep their case.
TEST(ExtractLatinTokens, HidesUrlsAndProtectedTerms) {
  EXPECT_EQ(extract_latin_tokens("用 OpenAI 的 GPT-4o mini 看 https://x.com/abc", {"GPT-4o"}),
            (std::vector<std::string>{"OpenAI", "mini"}));
  EXPECT_EQ(extract_latin_tokens("中文 only", {}), (std::vector<std::string>{"only"}));
}

// Matches may overlap, but one next to a digit or letter is rejected, so 150% holds no 50%; an
// empty needle finds nothing.
TEST(PlainOccurrences, OverlappingAndGuarded) {
  EXPECT_EQ(plain_occurrences("哈哈哈", "哈哈"), (std::vector<Span>{{0, 6}, {3, 9}}));
  EXPECT_EQ(plain_occurrences("是50%吗", "50%"), (std::vector<Span>{{3, 6}}));
  EXPECT_TRUE(plain_occurrences("150%", "50%").empty());
  EXPECT_TRUE(plain_occurrences("abc", "").empty());
  EXPECT_EQ(plain_occurrences("aaa aa", "aa"), (std::vector<Span>{{4, 6}}));  // a technical token must stand alone
}

// Tokens with version-like digits match as a case-insensitive bounded phrase, so 17.25 is no 17.2.
// Letter tokens match a whole Latin run by compact key, so a sentence of spaced words gives
// nothing while a hyphenated or glued run does. Digit-only tokens are found plainly.
TEST(CountTokenOccurrences, RuleByTokenShape) {
  struct Case {
    const char* name;
    const char* text;
    const char* token;
    std::vector<std::string> want;
  } cases[] = {
      {"phrase for versions", "用 IOS 17.2 和 iOS 17.25", "iOS 17.2", {"IOS 17.2"}},
      {"compact key", "我用openai写", "Open AI", {"openai"}},
      {"compact key whole run only", "I like openai", "Open AI", {}},
      {"hyphenated run", "用Open-AI写", "Open AI", {"Open-AI"}},
      {"plain without letters", "100和100", "100", {"100", "100"}},
      {"handle by phrase", "ping @Bob now", "@bob", {"@Bob"}},
      {"symbols fold away", "我用 open ai 写", "Open+AI", {"open ai"}},
      {"empty token", "abc", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(c.text, count_token_occurrences(c.text, c.token)), c.want) << c.name;
}

// Case is ignored and any run of spaces or tabs separates words. Bounding punctuation such as
// parentheses is allowed; a glued letter or digit is not. Dot and star match literally, and a
// whitespace-only phrase has no words.
TEST(PhraseOccurrences, WordsSeparatedBySpacesOrTabsStandingAlone) {
  std::string text = "FOO   bar, foo\tbar, foobar, foo bar1, (foo bar)";
  EXPECT_EQ(texts_of(text, phrase_occurrences(text, "foo bar")),
            (std::vector<std::string>{"FOO   bar", "foo\tbar", "foo bar"}));
  EXPECT_EQ(texts_of("a.b*c a-b*c", phrase_occurrences("a.b*c a-b*c", "a.b*c")), (std::vector<std::string>{"a.b*c"}));
  EXPECT_TRUE(phrase_occurrences("x", " \t ").empty());
}

// Tokens come back in text order only when every count matches exactly; a missing or surplus
// occurrence gives nullopt.
TEST(OrderedOccurrences, TokensInTextOrderOrAbsent) {
  CountMap expected = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(ordered_occurrences("a b a", expected), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(ordered_occurrences("a b", expected).has_value());
  EXPECT_FALSE(ordered_occurrences("a b a a", expected).has_value());
  EXPECT_EQ(ordered_occurrences("anything", {}), std::vector<std::string>{});
}

// At least two marked lines make a list. Blank lines and CR are skipped, an unmarked line gets the
// empty marker, and a marker needs whitespace after it.
TEST(ListMarkers, PresentWithTwoMarkedLines) {
  EXPECT_FALSE(list_markers("1. a\nb").has_value());
  auto got = list_markers("1. a\r\n\n2) b\nc\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<ListEntry>{{"1.", "item"}, {"2)", "item"}, {"", "item"}}));
  EXPECT_EQ(list_markers("- a\n•  b"), (std::vector<ListEntry>{{"-", "item"}, {"•", "item"}}));
  EXPECT_FALSE(list_markers("1.a\n2.b").has_value());
}

// Leading whitespace and spaces after the marker are dropped. A marker alone yields an empty rest,
// and blank lines give no entries.
TEST(ListItemLines, MarkerAndRest) {
  EXPECT_EQ(list_item_lines("  1.  first\n\nplain\n-\n"),
            (std::vector<ListLine>{{"1.", "first"}, {"", "plain"}, {"-", ""}}));
  EXPECT_TRUE(list_item_lines(" \n\t").empty());
}

}  // namespace
}  // namespace corvane::guards
