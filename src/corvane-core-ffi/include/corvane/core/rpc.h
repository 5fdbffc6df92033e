// The JSON remote-procedure entry of the workbench page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/core/engine.h"

namespace corvane::core {

struct RpcResponse {
  bool ok = false;
  std::optional<json::Value> data;
  std::optional<std::string> error;
};

// Reads the request, runs one handler and answers; never fails.
std::string dispatch_rpc(Engine& e, std::string_view request);
std::string rpc_ok(json::Value data);
std::string rpc_err(std::string_view message);
std::string write_rpc_response(const RpcResponse& r);
// String elements of an array, others skipped; anything but an array gives the empty list.
std::vector<std::string> string_list_param(const json::Value& v);

}  // namespace corvane::core
