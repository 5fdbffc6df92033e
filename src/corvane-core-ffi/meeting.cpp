// Meeting recordings: not available yet, answered as such.
#include "corvane/common/json.h"
#include "corvane/core/pipelines.h"

namespace corvane::core {

std::string process_meeting(Engine& e, std::vector<float> mic, std::optional<std::vector<float>> system,
                            std::string source_kind, std::string title) {
  json::Value o = json::Value::object();
  o["ok"] = false;
  o["error"] = "meeting processing is not available yet";
  return json::write_compact(o);
}

}  // namespace corvane::core
