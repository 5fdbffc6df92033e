/*
 * Holds the guard modules' regular expressions as one constant table indexed by `Entry`, and
 * compiles each entry lazily, once per process, the first time pattern() asks for it. pattern()
 * maps the entry to a slot in a heap array that is never freed, and std::call_once guards the
 * compile: concurrent first callers wait, then all share one compiled Pattern. A source that fails
 * to compile prints its name and the engine's message to stderr and aborts the process. The
 * entry_* accessors read the table directly and never compile anything.
 */
#include "corvane/guards/catalogue.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pattern_internal.h"

namespace corvane::guards {
namespace {

// One catalogue row; rows must stay in the same order as the `Entry` enumerators, because def()
// finds a row by the enumerator's numeric value.
struct EntryDef {
  // Printed in the fatal compile message and returned by entry_name.
  std::string_view name;
  // Label of the guard module that uses the row, returned by entry_module; compile_pattern never
  // sees it.
  std::string_view module;
  // Passed to compile_pattern to pick the engine; the rows that use look-around assertions are
  // marked look_around.
  EngineKind engine;
  // Raw expression text handed to compile_pattern unchanged.
  std::string_view source;
};

// In the order of `Entry`.
constexpr std::array<EntryDef, kEntryCount>
    kEntries{
        {
            {"filler_cjk_ideograph_pattern", "hallucination", EngineKind::plain,
             R"re([\u{3400}-\u{4dbf}\u{4e00}-\u{9fff}\u{f900}-\u{faff}\u{20000}-\u{2fa1f}])re"},
            {"credit_phrase_pattern", "hallucination", EngineKind::plain,
             R"re((?i)优优独播剧场(?:[—–\-\s]*YoYo\s*Television\s*Series\s*Exclusive)?|YoYo\s*Television\s*Series\s*Exclusive|请不吝点赞[\s，,、]*订阅[\s，,、]*转发[\s，,、]*打赏支持[^\n]*|明镜与点点栏目|(?:中文字幕由|字幕由)\s*amara\.org[^\n]*|Subtitles\s+by\s+[^\n]*amara\.org[^\n]*|谢谢大家|谢谢观看|感谢观看|感谢收看)re"},
            {"filler_only_pattern", "hallucination", EngineKind::plain,
             R"re((?i)^\s*(?:yeah|yep|yes|mm+|mhm|uh+|um+|oh|嗯+|呃+|啊+|哦+)(?:[\s.。!！?？,，~～]+(?:yeah|yep|yes|mm+|mhm|uh+|um+|oh|嗯+|呃+|啊+|哦+))*\s*[.。!！?？,，~～]*\s*$)re"},
            {"english_filler_only_pattern", "hallucination", EngineKind::plain,
             R"re((?i)^\s*(?:yeah|yep|mm+|mhm|uh+|um+|thank\s+you|thanks\s+for\s+watching)(?:[\s.。!！?？,，~～]+(?:yeah|yep|mm+|mhm|uh+|um+|thank\s+you))*\s*[.。!！?？,，~～]*\s*$)re"},
            {"yeah_word_pattern", "hallucination", EngineKind::look_around,
             R"re((?i)(?<![A-Za-z])(?:yeah|yep|yes)(?![A-Za-z])|耶)re"},
            {"leading_yeah_pattern", "hallucination", EngineKind::look_around,
             R"re((?i)^\s*(?:(?<![A-Za-z])(?:yeah|yep)(?![A-Za-z])\s*[.。!！?？,，、~～]*\s*)+(?=\S))re"},
            {"yeah_after_sentence_end_pattern", "hallucination", EngineKind::look_around,
             R"re((?i)([。！？.!?])(?:\s*(?<![A-Za-z])(?:yeah|yep)(?![A-Za-z])\s*[.。!！?？,，、~～]*)+\s*$)re"},
            {"yeah_after_comma_pattern", "hallucination", EngineKind::look_around,
             R"re((?i)(?<=[\u{3400}-\u{9fff}0-9”’）》\]])\s*[,，、]\s*(?:(?<![A-Za-z])(?:yeah|yep)(?![A-Za-z])\s*[,，、~～]*)+([.。!！?？]?)\s*$)re"},
            {"yeah_after_space_pattern", "hallucination", EngineKind::look_around,
             R"re((?i)(?<=[\u{3400}-\u{9fff}0-9”’）》\]])\s+(?:(?<![A-Za-z])(?:yeah|yep)(?![A-Za-z])\s*[,，、~～]*)+([.。!！?？]?)\s*$)re"},
            {"yeah_before_cjk_pattern", "hallucination", EngineKind::look_around,
             R"re((?i)([。！？.!?\n])\s*(?:(?<![A-Za-z])(?:yeah|yep)(?![A-Za-z])\s*[.。!！?？~～]+\s*)+(?=[\u{3400}-\u{9fff}]))re"},
            {"transport_line_pattern", "hallucination", EngineKind::plain,
             R"re(^(\[transport\s+\d+/\d+[^\]]*\])(.*)$)re"},
            {"language_header_pattern", "stream_guards",
             EngineKind::look_around,  // a Unicode \b needs the backtracking engine
             R"re((?i)\blanguage\s*[:：]?\s*(chinese|english|中文|英文)\b|\b(chinese|english)\s+language\b|<\|?[a-z_]{1,12}\|?>|【\?】)re"},
            {"cjk_ideograph_pattern", "stream_guards", EngineKind::plain,
             R"re([\u{3400}-\u{4dbf}\u{4e00}-\u{9fff}\u{f900}-\u{faff}\u{20000}-\u{2fa1f}])re"},
            {"url_pattern", "stream_guards", EngineKind::plain,
             R"re((?i)https?://[A-Za-z0-9._~:/?#\[\]@!$&'()*+,;=%-]+)re"},
            {"protected_value_pattern", "stream_guards", EngineKind::look_around,
             R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}|(?<![A-Za-z0-9])[@#][A-Za-z0-9_.-]+(?![A-Za-z0-9])|(?<![A-Za-z0-9.,%％])[+-]?(?:\d+(?:[,，]\d{3})*(?:[.．]\d+)?|[.．]\d+)(?:[^\S\r\n]*[%％][^\S\r\n]*[-‐‑‒–—―−﹘﹣－][^\S\r\n]*[+-]?(?:\d+(?:[,，]\d{3})*(?:[.．]\d+)?|[.．]\d+)[^\S\r\n]*[%％]?|[^\S\r\n]*[-‐‑‒–—―−﹘﹣－][^\S\r\n]*[+-]?(?:\d+(?:[,，]\d{3})*(?:[.．]\d+)?|[.．]\d+)[^\S\r\n]*[%％])(?![A-Za-z0-9%％])|(?<![A-Za-z0-9.,%％])[+-]?(?:\d+(?:[,，]\d{3})*(?:[.．]\d+)?|[.．]\d+)[^\S\r\n]*[%％](?![A-Za-z0-9%％])|(?<![A-Za-z0-9])v?\d+(?:\.\d+){1,}(?![A-Za-z0-9%％])|(?<![A-Za-z0-9])(?:[¥$€₽]\s*)?[+-]?\d+(?:,\d{3})*(?:\.\d+)?(?:[-‐‑‒–—―−﹘﹣－/:]\d(?:[\d.]*\d)?)*(?:%|[A-Za-z]{1,4})?(?![A-Za-z0-9%％])|(?<![A-Za-z0-9])(?:[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]+|[A-Za-z]+[A-Z][A-Za-z0-9]*)(?![A-Za-z0-9]))re"},
            {"quantity_unit_pattern",
             "stream_guards", EngineKind::look_around, R"re((?i)(?<![A-Za-z0-9])[+-]?\d+(?:,\d{3})*(?:\.\d+)?[ \t]?(?:平方厘米|平方米|立方厘米|立方米|摄氏度|华氏度|毫克|千克|公斤|公里|千米|厘米|毫米|毫升|千瓦|吨|克|斤|米|升|秒|分钟|小时|瓦|伏|安|kg|mg|lbs?|oz|km|cm|mm|ft|in|mi|ml|sec|min|hrs?|hz|khz|mhz|ghz|kw|w|v|a|s|m|g|l|\u{00b0}c|\u{00b0}f)(?![A-Za-z0-9]))re"},
            {"capitalized_term_pattern", "stream_guards", EngineKind::look_around,
             R"re((?<![A-Za-z0-9])(?:[A-Z]{2,}[A-Za-z0-9_.+#-]*|[A-Z][A-Za-z0-9_.+#-]*[A-Z][A-Za-z0-9_.+#-]*|[A-Z][A-Za-z0-9_.+#-]*(?:\s+[A-Z][A-Za-z0-9_.+#-]*)+)(?![A-Za-z0-9]))re"},
            {"lone_capital_pattern", "stream_guards", EngineKind::look_around,
             R"re((?<![A-Za-z0-9])[A-Z](?![A-Za-z0-9]))re"},
            {"brand_word_pattern", "stream_guards", EngineKind::look_around,
             R"re((?<![A-Za-z0-9])(?:Bilibili|Windows)(?![A-Za-z0-9]))re"},
            {"contact_name_pattern", "stream_guards", EngineKind::look_around,
             R"re((?:请\s*)?(?:联系|通知|告诉|回复|发给|发送给|交给|给|向)\s*(?P<name>[A-Z][a-z]+(?:[ \t-]+[A-Z][a-z]+)*)(?=$|[，。！？；、：:\s]))re"},
            {"list_item_name_pattern", "stream_guards", EngineKind::plain,
             R"re((?m)^\s*(?:\d+[.)]|[-*•])\s*(?P<name>[A-Z][a-z]+(?:[ \t-]+[A-Z][a-z]+)*)\s*$)re"},
            {"explanatory_prefix_pattern", "stream_guards", EngineKind::plain,
             R"re((?is)^[\s"'“”‘’>*•\-–—]*(?:translation|translated\s+text|(?:here\s+is|here's)(?:\s+(?:the|your|an))?(?:\s+english)?\s+translation|english\s+(?:translation|version)|translation\s*\(english\)|the\s+translation\s+is|translation\s+follows|translation\s+(?:result|output)|translated\s+version|here\s+is\s+an\s+english\s+translation|译文|翻译(?:如下|结果)?|以下是(?:你的)?(?:译文|翻译)|перевод|перевод\s+ниже|русский\s+перевод|результат\s+перевода|переведённый\s+текст|вот\s+(?:ваш\s+)?перевод|вот\s+перевод\s+на\s+русский\s+язык|вот\s+результат\s+перевода)\s*(?:[:：]|[-–—]|\n))re"},
            {"list_marker_pattern", "stream_guards", EngineKind::plain,
             R"re(^\s*(?P<marker>(?:\d+[.)]|[-*•]))(?:\s+|$))re"},
            {"numbered_item_pattern", "stream_guards", EngineKind::plain,
             R"re((?m)^[ \t]*(?P<number>\d+)[.)](?:[ \t]+|$))re"},
            {"latin_run_pattern", "stream_guards", EngineKind::look_around,
             R"re((?<![A-Za-z0-9_])(?=[A-Za-z0-9._+#/'’ \t-]*[A-Za-z])[A-Za-z0-9]+(?:[._+#/'’-][A-Za-z0-9]+)*(?:[ \t]+(?=[A-Za-z0-9._+#/'’-]*[A-Za-z])[A-Za-z0-9]+(?:[._+#/'’-][A-Za-z0-9]+)*)*(?![A-Za-z0-9_]))re"},
            {"cyrillic_run_pattern", "stream_guards", EngineKind::look_around,
             R"re((?<![\u{0400}-\u{052f}])[\u{0400}-\u{052f}]+(?:[ \t]+[\u{0400}-\u{052f}]+)*(?![\u{0400}-\u{052f}]))re"},
            {"fullwidth_latin_run_pattern", "stream_guards", EngineKind::look_around,
             R"re((?<![\u{ff10}-\u{ff19}\u{ff21}-\u{ff3a}\u{ff41}-\u{ff5a}])[\u{ff10}-\u{ff19}\u{ff21}-\u{ff3a}\u{ff41}-\u{ff5a}]+(?:[ \t\u{3000}]+[\u{ff10}-\u{ff19}\u{ff21}-\u{ff3a}\u{ff41}-\u{ff5a}]+)*(?![\u{ff10}-\u{ff19}\u{ff21}-\u{ff3a}\u{ff41}-\u{ff5a}]))re"},
            {"foreign_script_run_pattern", "stream_guards", EngineKind::plain,
             R"re((?:[\u{3040}-\u{309f}\u{30a0}-\u{30ff}\u{31f0}-\u{31ff}]+|[\u{ac00}-\u{d7af}\u{1100}-\u{11ff}\u{3130}-\u{318f}]+|[\u{0370}-\u{03ff}]+|[\u{0600}-\u{06ff}]+|[\u{0590}-\u{05ff}]+|[\u{0e00}-\u{0e7f}]+))re"},
            {"space_run_pattern", "stream_guards", EngineKind::plain, R"re([ \t]{2,})re"},
            {"blank_lines_pattern", "stream_guards", EngineKind::plain, R"re(\n{3,})re"},
            {"ascii_letter_pattern", "stream_guards", EngineKind::plain, R"re([A-Za-z])re"},
            {"technical_token_pattern", "stream_guards", EngineKind::plain,
             R"re(^[A-Za-z0-9_.@%+:#/\[\]&?=-]+(?:\s+[A-Za-z0-9_.@%+:#/\[\]&?=-]+)*$)re"},
            {"technical_hint_pattern", "stream_guards", EngineKind::plain, R"re((?:\d\.\d|@|_|^v?\d+\.\d|^[@#]))re"},
            {"ascii_alnum_run_pattern", "stream_guards", EngineKind::plain, R"re([a-z0-9]+)re"},
            {"first_step_pattern", "translation_guards", EngineKind::plain, R"re(首先|先)re"},
            {"next_step_pattern", "translation_guards", EngineKind::plain, R"re(然后|随后|再|最后)re"},
            {"mister_exception_pattern", "translation_guards", EngineKind::look_around,
             R"re(^先生(?=$|[ \t\r\n，。！？；、]|(?:在|于|将|会|要|说|表示|认为|回复|确认|完成|签字|签署|今天|明天|后天|昨天|刚才|已经|正在)))re"},
            {"ascii_phrase_pattern", "translation_guards", EngineKind::plain,
             R"re(^[A-Za-z0-9_.+#-]+(?:\s+[A-Za-z0-9_.+#-]+)*$)re"},
            {"url_literal_pattern", "translation_guards", EngineKind::plain, R"re((?i)^https?://.+$)re"},
            {"email_literal_pattern", "translation_guards", EngineKind::plain,
             R"re(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$)re"},
            {"account_literal_pattern", "translation_guards", EngineKind::plain, R"re(^[@#][A-Za-z0-9_.-]+$)re"},
            {"temporal_literal_pattern", "translation_guards", EngineKind::plain,
             R"re(^(?:\d{4}[-/.]\d{1,2}[-/.]\d{1,2}|\d{1,2}[-/.]\d{1,2}[-/.]\d{4}|\d{1,2}:\d{2}(?::\d{2})?)$)re"},
            {"version_literal_pattern", "translation_guards", EngineKind::plain, R"re((?i)^v?\d+(?:\.\d+){1,}$)re"},
            {"separated_number_pattern", "translation_guards", EngineKind::plain,
             R"re(^\d{1,4}(?:[-/:]\d(?:[\d.]*\d)?)+$)re"},
            {"english_char_pattern", "translation_guards", EngineKind::plain, R"re([A-Za-z])re"},
            {"english_run_pattern", "translation_guards", EngineKind::plain, R"re([A-Za-z]+)re"},
            {"spanish_char_pattern", "translation_guards", EngineKind::plain, R"re([A-Za-zÁÉÍÓÚÜÑáéíóúüñ])re"},
            {"spanish_run_pattern", "translation_guards", EngineKind::plain, R"re([A-Za-zÁÉÍÓÚÜÑáéíóúüñ]+)re"},
            {"french_char_pattern", "translation_guards", EngineKind::plain, R"re([A-Za-zÀ-ÿŒœÆæ])re"},
            {"french_run_pattern", "translation_guards", EngineKind::plain, R"re([A-Za-zÀ-ÿŒœÆæ]+)re"},
            {"russian_char_pattern", "translation_guards", EngineKind::plain, R"re([А-Яа-яЁё])re"},
            {"russian_run_pattern", "translation_guards", EngineKind::plain, R"re([А-Яа-яЁё]+)re"},
            {"japanese_char_pattern", "translation_guards", EngineKind::plain,
             R"re([\u{3040}-\u{30ff}\u{4e00}-\u{9fff}])re"},
            {"japanese_run_pattern", "translation_guards", EngineKind::plain,
             R"re([\u{3040}-\u{30ff}\u{4e00}-\u{9fff}]+)re"},
            {"kana_pattern", "translation_guards", EngineKind::plain, R"re([\u{3040}-\u{30ff}])re"},
            {"korean_char_pattern", "translation_guards", EngineKind::plain,
             R"re([\u{ac00}-\u{d7a3}\u{3130}-\u{318f}])re"},
            {"korean_run_pattern", "translation_guards", EngineKind::plain,
             R"re([\u{ac00}-\u{d7a3}\u{3130}-\u{318f}]+)re"},
            {"whitespace_run_pattern", "hotwords", EngineKind::plain, R"re(\s+)re"},
            {"ascii_term_pattern", "hotwords", EngineKind::plain, R"re(^[A-Za-z0-9.+#\-\s]+$)re"},
            {"english_phrase_pattern", "hotwords",
             EngineKind::look_around,  // a Unicode \b needs the backtracking engine
             R"re(\b[A-Za-z][A-Za-z0-9.+#-]{1,}(?:\s+[A-Za-z][A-Za-z0-9.+#-]{1,}){0,2}\b)re"},
            {"model_name_pattern", "hotwords", EngineKind::look_around,  // a Unicode \b needs the backtracking engine
             R"re(\b[A-Za-z]{2,}[A-Za-z0-9.+#-]*\d[A-Za-z0-9.+#-]*\b)re"},
            {"bracketed_term_pattern", "hotwords", EngineKind::plain, R"re([【《「]([^】》」\n]{2,30})[】》」])re"},
            {"chinese_name_pattern", "hotwords", EngineKind::plain,
             R"re([\u{4e00}-\u{9fff}A-Za-z0-9]{2,18}(?:项目|工具|模型|软件|系统|平台|服务器|词库|输入法|热词|工作流|架构|功能|服务|算力|网站|应用|分支|主线|治理|方法论|校对|转录))re"},
            {"short_cjk_term_pattern", "hotwords", EngineKind::plain, R"re(^[\u{4e00}-\u{9fff}]{1,2}$)re"},
            {"yao_pattern", "numerals", EngineKind::look_around,
             R"re((?<=[0-9零〇一二三四五六七八九十百千])幺|幺(?=[0-9零〇一二三四五六七八九十百千]))re"},
            {"chinese_year_pattern", "numerals", EngineKind::look_around,
             R"re((?<!第)([零〇一二三四五六七八九]{4})年)re"},
            {"dotted_chinese_digits_pattern", "numerals", EngineKind::look_around,
             R"re((?<!第)(?<![零〇一二三四五六七八九十百千])([零〇一二三四五六七八九])(?:点([零〇一二三四五六七八九]))+(?![零〇一二三四五六七八九十百千]))re"},
            {"chinese_decimal_pattern", "numerals", EngineKind::look_around,
             R"re((?<!第)(?<![零〇一二三四五六七八九十百千])([零〇一二三四五六七八九0-9])点([零〇一二三四五六七八九0-9]{3,})(?![零〇一二三四五六七八九十百千]))re"},
            {"dotted_arabic_digits_pattern", "numerals", EngineKind::look_around,
             R"re((?<![0-9.])([0-9]+)(?:点([0-9]+)){2,}(?![0-9.]))re"},
            {"chinese_digit_run_pattern", "numerals", EngineKind::plain, R"re(^[零〇一二三四五六七八九]{2,})re"},
            {"chinese_numeral_prefix_pattern", "numerals", EngineKind::plain,
             R"re(^[零〇一二三四五六七八九十百千]+)re"},
        }};

// Lazy cache for one entry: `once` makes the compile body run exactly once, even when several
// threads make the first call together.
struct Slot {
  std::once_flag once;
  // Stays null until the call_once body stores the released pointer. call_once orders that store
  // before every caller returns, so readers after call_once never see null.
  const Pattern* compiled = nullptr;
};

// Creates the shared slot array on first use. Initialising a function-local static is thread-safe
// under the language rules, so concurrent first callers get the same array.
std::array<Slot, kEntryCount>& slots() {
  // Never destroyed: compiled entries live until the process ends, whatever thread still uses them.
  static auto* s = new std::array<Slot, kEntryCount>();
  // Callers index this array with an enum value; std::array::operator[] does no bounds check, so
  // the value must be below kEntryCount.
  return *s;
}

// Turns the enumerator into a row index. The result is right only while kEntries lists the rows in
// enum order, and only for values below kEntryCount.
const EntryDef& def(Entry e) { return kEntries[static_cast<std::size_t>(e)]; }

}  // namespace

// Returns the compiled form of entry, compiling it on the first call. The reference stays valid
// until the process exits, because neither the slot array nor the compiled object is ever freed.
// Callers may cache the reference.
const Pattern& pattern(Entry entry) {
  // Each entry has its own slot, so compiling one entry never blocks callers of another.
  Slot& slot = slots()[static_cast<std::size_t>(entry)];
  // Later callers skip the lambda. A caller that arrives while the first compile is running blocks
  // until it finishes, then reads the same pointer.
  std::call_once(slot.once, [&] {
    const EntryDef& d = def(entry);
    // Shared entries are searched often: worth a linear pre-scan for where a match can start.
    auto compiled = compile_pattern(d.source, d.engine, true);
    // compile_pattern returns an expected-style result: either a Pattern owner or an error that
    // carries a message.
    if (!compiled) {
      // A catalogue text that does not compile is a programming error.
      std::fprintf(stderr, "fatal: pattern %.*s does not compile: %s\n", static_cast<int>(d.name.size()), d.name.data(),
                   compiled.error().message.c_str());
      // abort() ends the process without unwinding. call_once therefore never sees the body fail,
      // and no caller can reach the null dereference below.
      std::abort();
    }
    // release() takes the Pattern away from its owning wrapper so that it outlives this scope;
    // nothing deletes it afterwards.
    slot.compiled = compiled.value().release();
  });
  // Safe to dereference here because the body either stored a non-null pointer or aborted.
  return *slot.compiled;
}

// Like the three accessors after it, a plain table lookup: it compiles nothing, so it also works
// for a row whose source would fail to compile.
std::string_view entry_name(Entry entry) { return def(entry).name; }
std::string_view entry_source(Entry entry) { return def(entry).source; }
// Reports the engine kind recorded in the row, whether or not pattern() has compiled that row yet.
EngineKind entry_engine(Entry entry) { return def(entry).engine; }
std::string_view entry_module(Entry entry) { return def(entry).module; }

}  // namespace corvane::guards
