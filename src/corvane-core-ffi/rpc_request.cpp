#include "corvane/core/rpc_request.h"

#include <fmt/format.h>

namespace corvane::core {

Result<RpcRequest> parse_rpc_request(std::string_view text) {
  json::ParseOptions opts;
  // Only the two known members may not repeat. A skipped member is skipped whatever its
  // value, so a repeat inside it is no fault; inside the parameters it still is.
  using Duplicate = json::ParseOptions::Duplicate;
  opts.on_duplicate = [](std::span<const std::string> path, std::string_view key) {
    if (path.empty()) return key == "method" || key == "params" ? Duplicate::Fail : Duplicate::KeepFirst;
    return path.front() == "params" || path.front().empty() ? Duplicate::Fail : Duplicate::KeepFirst;
  };
  auto v = json::parse(text, opts);
  if (!v) return v.error();
  RpcRequest r;
  if (v->is_array()) {
    if (v->empty() || v->size() > 2)
      return make_error(fmt::format("invalid length {}, expected 1 or 2 elements", v->size()));
    if (auto st = json::as_string((*v)[0], r.method); !st) return st.error();
    if (v->size() == 2) r.params = std::move((*v)[1]);
    return r;
  }
  if (auto st = json::expect_object(*v, "struct RpcRequest"); !st) return st.error();
  if (auto st = json::read_required(*v, "method", r.method); !st) return st.error();
  if (auto it = v->find("params"); it != v->end()) r.params = std::move(*it);
  return r;
}

}  // namespace corvane::core
