// Reading one RPC request: {"method":..., "params":...} or [method, params].
#pragma once

#include <string>
#include <string_view>

#include "corvane/common/json.h"
#include "corvane/common/result.h"

namespace corvane::core {

struct RpcRequest {
  std::string method;
  json::Value params;  // null when absent
};

// Strict: a repeated "method" or "params" fails, other members are skipped, only space, tab,
// line feed and carriage return may follow; the error names the fault.
Result<RpcRequest> parse_rpc_request(std::string_view text);

}  // namespace corvane::core
