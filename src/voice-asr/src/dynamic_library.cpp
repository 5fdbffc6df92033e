/*
 * Wraps dlopen, dlsym and dlclose so that a library stays open while any shared holder remains and
 * closes in the last holder's destructor. Symbols are looked up one at a time or filled into a
 * table of pointer slots. File checks choose where a library is loaded from.
 */
#include "corvane/asr/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

namespace corvane::asr {

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<LibraryHolder> open_dynamic_library(const std::string& path) {
  // dlopen would silently open a shorter path, and dlerror has no text for this case.
  if (path.find('\0') != std::string::npos) return make_error("library path contains a NUL byte");
  std::string target = path;
  // A bare name such as "libcrispasr.so" becomes "./libcrispasr.so", so dlopen treats it as a path
  // instead of searching the system library path.
  if (target.find('/') == std::string::npos) target = "./" + target;
  int mode = RTLD_LAZY | RTLD_LOCAL;
#ifdef CORVANE_KEEP_LIBRARIES_MAPPED
  // Under the leak checker: an unmapped toolkit's never-freed globals would read as leaks.
  mode |= RTLD_NODELETE;
#endif
  // Clears any earlier error, so the text read after a failure belongs to this call.
  dlerror();
  void* handle = dlopen(target.c_str(), mode);
  if (handle == nullptr) {
    const char* why = dlerror();
    return make_error(why != nullptr ? why : "unknown dlopen error");
  }
  return LibraryHolder(std::make_shared<const DynamicLibrary>(handle));
}

Result<void*> lookup_symbol(const LibraryHolder& library, const char* name) {
  if (!library || library->handle() == nullptr) return make_error("library not open");
  dlerror();
  void* address = dlsym(library->handle(), name);
  // A null address counts as missing even when dlerror has no text to give.
  if (address == nullptr) {
    const char* why = dlerror();
    return make_error(why != nullptr ? why : "symbol resolved to NULL");
  }
  return address;
}

Status bind_symbols(const LibraryHolder& library, std::span<const SymbolBinding> bindings) {
  for (const SymbolBinding& b : bindings) {
    auto address = lookup_symbol(library, b.name);
    // Stops at the first missing name; slots filled before it keep their addresses.
    if (!address) return make_error(b.name);
    *b.slot = *address;
  }
  return {};
}

bool is_regular_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts and a link to a folder does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string choose_library_path(const std::string& given, std::string_view file_name) {
  if (is_regular_file(given)) return given;
  if (given.empty()) return std::string(file_name);
  // A folder "/opt/lib" gives "/opt/lib/libcrispasr.so"; an empty path gives the bare name, which
  // open_dynamic_library then opens from the working folder.
  return (std::filesystem::path(given) / std::string(file_name)).string();
}

}  // namespace corvane::asr
