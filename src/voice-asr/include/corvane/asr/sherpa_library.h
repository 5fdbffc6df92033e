// Checks shared by every user of the run-time-loaded sherpa-onnx library: the library's major
// version, and model files read before the toolkit sees them (ONNX Runtime aborts the whole
// process on a file it cannot parse, and the toolkit exits on missing model metadata).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "corvane/asr/dynamic_library.h"
#include "corvane/common/result.h"

namespace corvane::asr {

// What the top-level framing of an ONNX file shows.
struct OnnxModelInfo {
  std::map<std::string, std::string> metadata;  // the model's metadata_props
};

// Nothing when a field runs past the end of the file or the version or graph field is missing.
std::optional<OnnxModelInfo> inspect_onnx_model(const std::string& path);
inline bool looks_like_onnx_model(const std::string& path) { return inspect_onnx_model(path).has_value(); }

// Refuses a library whose major version differs from the one our structure copies describe;
// the error text goes after "failed to load sherpa-onnx C API library: ".
Status check_sherpa_version(const LibraryHolder& library);

}  // namespace corvane::asr
