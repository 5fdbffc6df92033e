#include "corvane/storage/hotword_store.h"

namespace corvane::storage {

std::unique_ptr<HotwordStore> open_hotword_store(const fs::path& data_root) {
  auto store = std::make_unique<HotwordStore>();
  store->path = data_root / "user_hotwords.json";
  return store;
}
guards::HotwordStore default_hotword_store() { return {}; }
guards::HotwordContext seed_hotword_context() { return {}; }
std::string default_hotword_source() { return "user"; }
Result<guards::HotwordStore> parse_hotword_store(std::string_view) { return guards::HotwordStore{}; }
std::string hotword_store_file_text(const guards::HotwordStore&) { return {}; }
guards::HotwordStore load_hotword_store(HotwordStore&) { return {}; }
IoStatus save_hotword_store(HotwordStore&, const guards::HotwordStore&) { return {}; }
guards::HotwordStore hotword_snapshot(HotwordStore&) { return {}; }
IoResult<guards::HotwordStore> add_hotword(HotwordStore&, std::string_view, const std::vector<std::string>&,
                                           const std::vector<std::string>&) { return guards::HotwordStore{}; }
IoResult<guards::HotwordStore> remove_hotword(HotwordStore&, std::string_view) { return guards::HotwordStore{}; }
IoResult<guards::HotwordStore> dismiss_hotword_candidate(HotwordStore&, std::string_view) {
  return guards::HotwordStore{};
}
void learn_hotwords_from_text(HotwordStore&, std::string_view, bool, bool) {}
guards::HotwordContext hotword_context(HotwordStore&, bool) { return {}; }

}  // namespace corvane::storage
