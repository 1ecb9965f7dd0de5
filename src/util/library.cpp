#include "util/library.hpp"

#include <dlfcn.h>

#include <string>

namespace sentrun {

namespace {

// The dynamic loader's text for its last failure on this thread.
Error loaderError(std::string fallback) {
  const char* why = ::dlerror();
  return Error{why != nullptr ? std::string(why) : std::move(fallback)};
}

}  // namespace

Status loadLibrary(const char* file, std::initializer_list<LibraryFunction> functions) {
  for (const LibraryFunction& f : functions) f.set(nullptr);
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return loaderError(std::string(file) + ": cannot be opened");
  for (const LibraryFunction& f : functions) {
    ::dlerror();  // so that a null address with no failure behind it is told apart
    void* address = ::dlsym(handle, f.name());
    if (address == nullptr) {
      for (const LibraryFunction& g : functions) g.set(nullptr);
      return loaderError(std::string(file) + ": " + f.name() + " has a null address");
    }
    f.set(address);
  }
  return {};
}

}  // namespace sentrun
