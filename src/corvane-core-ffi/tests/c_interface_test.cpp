// Through the C interface only, as the application calls it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvane/common/json.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"

namespace {

namespace fs = std::filesystem;

// Copies the answer and then frees it through vc_free_string, so each string the interface hands
// out is released exactly once. A null answer becomes "<null>", which shows up in the failure
// message instead of building a std::string from a null pointer.
std::string take(char* s) {
  std::string out = s ? s : "<null>";
  vc_free_string(s);
  return out;
}

// The parse only checks that the answer is valid JSON. The key order comes from a raw scan that
// tracks whether it is inside a string and how deep the braces go. A key is the last string that
// closed before a ':' at depth 1. For {"ok":true,"a":{"b":1}} this yields ok and a, while b is
// skipped because it sits at depth 2.
std::vector<std::string> keys_in_order(const std::string& text) {
  auto v = corvane::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  std::vector<std::string> keys;
  // Generic values sort their keys, so read the order from the text itself.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside a string, a ':' or brace is ignored. A backslash marks the next character as escaped;
    // that character ends no string and is not copied into the key.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      else
        current.push_back(c);
      continue;
    }
    if (c == '"') {
      // Clearing on each opening quote keeps only the latest string. A string value is never taken
      // as a key because it is followed by ',' or '}', not ':'.
      in_string = true;
      current.clear();
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ':' && depth == 1) {
      keys.push_back(current);
    }
  }
  return keys;
}

// Each test gets a fresh engine rooted in its own temporary directory. tmp is declared before root
// because root is initialised from tmp.path(). TearDown destroys the handle before the members,
// and so before the directory goes away.
class CInterface : public ::testing::Test {
 protected:
  void SetUp() override { handle = vc_create(root.c_str(), nullptr, nullptr, nullptr, nullptr); }
  void TearDown() override { vc_destroy(handle); }
  corvane::testing::TempDir tmp;
  fs::path root = tmp.path();
  void* handle = nullptr;
};

// With a null handle, every call that returns a string gives the same fixed refusal.
// vc_get_ui_html returns null instead. Destroy and free take null and do nothing.
TEST(CInterfaceNull, NullHandleAnswersAndIgnores) {
  const std::string null_answer = R"({"ok":false,"error":"null handle"})";
  // 34 is the counted length of the literal, so the answer has to match byte for byte, with no
  // trailing newline or whitespace.
  EXPECT_EQ(null_answer.size(), 34u);
  EXPECT_EQ(take(vc_dispatch_rpc_json(nullptr, "{}")), null_answer);
  EXPECT_EQ(take(vc_process_dictation_pcm(nullptr, nullptr, 5, "m", "", false)), null_answer);
  EXPECT_EQ(take(vc_process_meeting_pcm(nullptr, nullptr, 0, nullptr, 0, "", "")), null_answer);
  EXPECT_EQ(take(vc_selection_translate(nullptr, "a", "en")), null_answer);
  EXPECT_EQ(vc_get_ui_html(nullptr), nullptr);
  vc_destroy(nullptr);
  vc_free_string(nullptr);
}

// Even calls that cannot succeed here, with null PCM, null text or null arguments, return every
// key in a fixed order. The mode and the private flag are echoed exactly as given, padding
// included.
TEST_F(CInterface, ResultsAlwaysCarryEveryKeyInOrder) {
  std::string d = take(vc_process_dictation_pcm(handle, nullptr, 5, "  stream_polished ", nullptr, true));
  EXPECT_EQ(keys_in_order(d),
            (std::vector<std::string>{"ok", "text", "session_id", "mode", "private", "skipped_silence", "fallback_used",
                                      "guard_reason", "asr_elapsed_ms", "llm_elapsed_ms", "error", "export_error"}));
  auto dv = corvane::json::parse(d);
  EXPECT_EQ((*dv)["mode"], "  stream_polished ");
  EXPECT_EQ((*dv)["private"], true);

  std::string t = take(vc_selection_translate(handle, nullptr, "ja"));
  EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"ok", "translated", "target_code", "elapsed_ms", "error"}));
  // The target language comes back even though the translation fails. translate_selection fills
  // target_code before any check can return early.
  EXPECT_EQ((*corvane::json::parse(t))["target_code"], "ja");

  std::string m = take(vc_process_meeting_pcm(handle, nullptr, 0, nullptr, 10, "mic", ""));
  EXPECT_EQ(keys_in_order(m), (std::vector<std::string>{"error", "ok"}));
}

TEST_F(CInterface, NullRequestIsTheEmptyRequest) {
  // A null request and an empty request get the same answer, an invalid-JSON error.
  std::string a = take(vc_dispatch_rpc_json(handle, nullptr));
  EXPECT_EQ(a, take(vc_dispatch_rpc_json(handle, "")));
  EXPECT_TRUE(a.starts_with(R"({"ok":false,"error":"invalid rpc json: )")) << a;
}

// The request is a string argument like any other: invalid UTF-8 becomes U+FFFD before it is read.
TEST_F(CInterface, InvalidUtf8InTheRequestIsReplacedNotRefused) {
  // The stray byte 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD. The unknown-method error then
  // quotes the method name with that replacement in place.
  EXPECT_EQ(take(vc_dispatch_rpc_json(handle, "{\"method\":\"boot\xFFstrap\"}")),
            "{\"ok\":false,\"error\":\"unknown rpc method: boot\xEF\xBF\xBDstrap\"}");
  // Here \xC3 is a lead byte with no continuation byte after it. The term is still added, and the
  // stored copy carries the replacement character.
  std::string added =
      take(vc_dispatch_rpc_json(handle, "{\"method\":\"hotwords.add\",\"params\":{\"term\":\"Kube\xC3\"}}"));
  EXPECT_TRUE(added.starts_with(R"({"ok":true,)")) << added;
  EXPECT_NE(added.find("Kube\xEF\xBF\xBD"), std::string::npos) << added;
}

// Each call returns its own allocation: the pointers differ, the contents match, and each is freed
// on its own. The exact size check means any change to the page has to update this test.
TEST_F(CInterface, WorkbenchPageOpensToIndependentCopies) {
  char* a = vc_get_ui_html(handle);
  char* b = vc_get_ui_html(handle);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  std::string page = a;
  EXPECT_EQ(page, std::string(b));
  EXPECT_EQ(page.size(), 82406u);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("vpBridge"), std::string::npos);
  vc_free_string(a);
  vc_free_string(b);
}

// An inbox folder the note export would refuse (out of the vault) is refused by the settings
// themselves, the whole change with it, and nothing is saved; folders inside the vault are taken.
TEST_F(CInterface, AnInboxOutsideTheVaultIsRefusedWhenGivenAndNothingIsSaved) {
  // The inbox and the theme travel in one change. When the inbox is refused, the theme is not
  // stored either, and the saved file stays byte-identical.
  const auto update = [&](const std::string& inbox) {
    const corvane::json::Value request{{"method", "config.update"},
                                       {"params", {{"obsidian_inbox_subdir", inbox}, {"workbench_theme", "night"}}}};
    return *corvane::json::parse(take(vc_dispatch_rpc_json(handle, request.dump().c_str())));
  };
  ASSERT_EQ(update("Notes/Voice")["ok"], true);
  const std::string saved = corvane::testing::read_file(root / "config.json");
  // Refused inputs include a climb out of the vault, an absolute path, a '..' after an ordinary
  // segment, a '..' padded with whitespace (so trimming happens before the check) and './..'.
  for (const char* inbox : {"../../escaped", "/home/u/notes", "Voice/../../x", " .. \t", "./.."}) {
    SCOPED_TRACE(inbox);
    const auto answer = update(inbox);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "unsafe_inbox_subpath");
    EXPECT_EQ(corvane::testing::read_file(root / "config.json"), saved);
  }
  const auto stored = *corvane::json::parse(take(vc_dispatch_rpc_json(handle, R"({"method":"config.get"})")));
  EXPECT_EQ(stored["data"]["obsidian_inbox_subdir"], "Notes/Voice");
  // Names that only contain dots are accepted. Only a whole '..' segment is refused.
  for (const char* inbox : {"..notes", "./Voice", "a/b.."}) EXPECT_EQ(update(inbox)["ok"], true) << inbox;

  // One a hand edit stored does not hold back the other settings.
  const fs::path edited = root / "edited";
  // A second engine starts from a file edited by hand to hold "../x". The check applies only to an
  // inbox given in the change, so updating the theme alone succeeds and keeps the stored value.
  corvane::testing::write_file(edited / "config.json", R"({"obsidian_inbox_subdir": "../x"})");
  void* other = vc_create(edited.c_str(), nullptr, nullptr, nullptr, nullptr);
  const auto changed = *corvane::json::parse(
      take(vc_dispatch_rpc_json(other, R"({"method":"config.update","params":{"workbench_theme":"night"}})")));
  EXPECT_EQ(changed["ok"], true) << changed.dump();
  EXPECT_EQ(changed["data"]["obsidian_inbox_subdir"], "../x");
  // The second handle is destroyed here, because the fixture's TearDown only destroys its own
  // handle.
  vc_destroy(other);
}

// An inbox through a symbolic link in the vault is refused when given, with the words the export
// uses for it, whether the vault is the one stored or given in the same change; nothing is saved.
TEST_F(CInterface, AnInboxThroughALinkInTheVaultIsRefusedWhenGiven) {
  corvane::testing::TempDir place;
  const fs::path vault = place.path() / "vault";
  const fs::path away = place.path() / "away";
  fs::create_directories(vault / "Notes");
  fs::create_directories(away);
  // vault/Notes/Linked is a directory link that points outside the vault, to away.
  fs::create_directory_symlink(away, vault / "Notes" / "Linked");
  const auto update = [&](const corvane::json::Value& params) {
    const corvane::json::Value request{{"method", "config.update"}, {"params", params}};
    return *corvane::json::parse(take(vc_dispatch_rpc_json(handle, request.dump().c_str())));
  };
  const corvane::json::Value both{{"obsidian_vault_path", vault.string()},
                                  {"obsidian_inbox_subdir", "Notes/Linked/Voice"}};
  // The vault and the inbox arrive together, and the inbox is checked against the vault given in
  // the same change. Nothing exists to save yet, so config.json must still be absent.
  const auto at_once = update(both);
  EXPECT_EQ(at_once["ok"], false);
  EXPECT_EQ(at_once["error"], "unsafe_inbox_subpath");
  EXPECT_FALSE(fs::exists(root / "config.json")) << "nothing is saved";
  ASSERT_EQ(update({{"obsidian_vault_path", vault.string()}})["ok"], true);
  const std::string saved = corvane::testing::read_file(root / "config.json");
  // Going through the link and back with '..' is still refused.
  for (const char* inbox : {"Notes/Linked", "Notes/Linked/Voice", "Notes/Linked/../Linked"}) {
    const auto answer = update({{"obsidian_inbox_subdir", inbox}});
    EXPECT_EQ(answer["ok"], false) << inbox;
    EXPECT_EQ(answer["error"], "unsafe_inbox_subpath") << inbox;
  }
  EXPECT_EQ(corvane::testing::read_file(root / "config.json"), saved);
  EXPECT_EQ(update({{"obsidian_inbox_subdir", "Notes/Voice"}})["ok"], true);
  // No write went through the link.
  EXPECT_TRUE(fs::is_empty(away));
}

TEST(CInterfacePaths, BlankPathsMeanDefaultsAndTrimmedPathsAreUsed) {
  corvane::testing::TempDir dir;
  fs::path tmp = dir.path() / "root";
  // The root padded with spaces and a newline is trimmed. The blank models argument falls back to
  // root/models.
  std::string padded = "  " + tmp.string() + "\n";
  void* h = vc_create(padded.c_str(), "   ", nullptr, nullptr, nullptr);
  std::string s = take(vc_dispatch_rpc_json(h, R"({"method":"models.status"})"));
  auto v = corvane::json::parse(s);
  ASSERT_TRUE(v.ok()) << s;
  EXPECT_EQ((*v)["data"]["runtime"]["models_dir"], (tmp / "models").string());
  // The application keeps its meeting tracks under the root the core reports.
  EXPECT_EQ((*v)["data"]["runtime"]["data_root"], tmp.string());
  vc_destroy(h);
  // Even after a status call, the root directory has not been created.
  EXPECT_FALSE(fs::exists(tmp));  // creating an engine writes nothing
}

}  // namespace
