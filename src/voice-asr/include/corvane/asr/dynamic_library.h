// Libraries opened at run time by path, and the platform's file names for them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corvane/common/result.h"

namespace corvane::asr {

#ifdef __APPLE__
inline constexpr std::string_view kRecogniserLibraryFile = "libcrispasr.dylib";
inline constexpr std::string_view kSpeechToolkitLibraryFile = "libsherpa-onnx-c-api.dylib";
#else
inline constexpr std::string_view kRecogniserLibraryFile = "libcrispasr.so";
inline constexpr std::string_view kSpeechToolkitLibraryFile = "libsherpa-onnx-c-api.so";
#endif

// One opened library; closed when the last holder lets go.
class DynamicLibrary {
 public:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  void* handle() const { return handle_; }

 private:
  void* handle_;
};
using LibraryHolder = std::shared_ptr<const DynamicLibrary>;

// dlopen with RTLD_LAZY | RTLD_LOCAL; the error is dlerror's text. A path without a folder is
// opened in the working folder, never searched for on the system library path.
Result<LibraryHolder> open_dynamic_library(const std::string& path);

// Address of an exported symbol, or an error when the library has none.
Result<void*> lookup_symbol(const LibraryHolder& library, const char* name);

// One function pointer to fill from a library by name.
struct SymbolBinding {
  const char* name;
  void** slot;
};
// Fills every slot in order; the error's message is the name of the first symbol missing.
Status bind_symbols(const LibraryHolder& library, std::span<const SymbolBinding> bindings);

// A path that names a regular file once symbolic links are followed.
bool is_regular_file(const std::string& path);

// The given path when it is a regular file, else `file_name` joined onto it (the bare
// `file_name` when nothing is given).
std::string choose_library_path(const std::string& given, std::string_view file_name);

}  // namespace corvane::asr
