// A fresh engine over an empty data root in a temporary folder, answering RPC requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "core_test_support.h"

namespace corvane::core {

class RpcFixture : public ::testing::Test {
 protected:
  // The answer parsed, or null when it is not JSON.
  json::Value answer(std::string_view request) { return rpc_answer(*engine, request); }

  corvane::testing::TempDir tmp;
  fs::path root = tmp.path();
  std::unique_ptr<Engine> engine = create_engine(root.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
};

}  // namespace corvane::core
