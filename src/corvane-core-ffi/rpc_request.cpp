#include "corvane/core/rpc_request.h"

#include <fmt/format.h>

namespace corvane::core {

Result<RpcRequest> parse_rpc_request(std::string_view text) {
  json::ParseOptions opts;
  // At the top only the two known members may not repeat; other members are skipped.
  opts.duplicate_fails = [](std::size_t depth, std::string_view key) {
    return depth > 1 || key == "method" || key == "params";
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
