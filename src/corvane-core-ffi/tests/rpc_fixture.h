// A fresh engine over an empty data root in a temporary folder, answering RPC requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "corvane/common/json.h"
#include "corvane/core/engine.h"
#include "corvane/core/rpc.h"
#include "corvane/testing/support.h"

namespace corvane::core {

class RpcFixture : public ::testing::Test {
 protected:
  // The answer parsed, or null when it is not JSON.
  json::Value answer(std::string_view request) {
    auto v = json::parse(dispatch_rpc(*engine, request));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  corvane::testing::TempDir tmp;
  fs::path root = tmp.path();
  std::unique_ptr<Engine> engine = create_engine(root.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
};

}  // namespace corvane::core
