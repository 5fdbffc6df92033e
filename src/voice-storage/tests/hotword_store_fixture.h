#pragma once
// A hotword store opened on a fresh folder, for the store's tests in either program.
#include <memory>

#include <gtest/gtest.h>

#include "corvane/storage/hotword_store.h"
#include "corvane/testing/support.h"

namespace corvane::storage {

class HotwordStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Executor executor{1};  // outlives the store, as the engine's does
  std::unique_ptr<HotwordStoreHandle> store = open_hotword_store(dir.path(), &executor);
  fs::path file() const { return dir.path() / "user_hotwords.json"; }
};

}  // namespace corvane::storage
