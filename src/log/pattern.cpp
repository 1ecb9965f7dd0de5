#include "log/pattern.hpp"

#include <dlfcn.h>
#include <re2/re2.h>

#include <type_traits>

namespace sentrun::log {

namespace {

// RE2 has a C++ interface only: its functions are looked up by their
// (Itanium ABI) symbol names and called as the compiler would call them, on
// an RE2 object laid out as the header that the launcher was built with
// describes it. The library is the one that header belongs to (its file name
// comes from the build), so the two agree; the type check below holds the
// one function whose address can be taken to its declaration.
// RE2::RE2(const StringPiece&, const Options&), RE2::~RE2() and RE2::PartialMatchN.
constexpr const char* kConstruct = "_ZN3re23RE2C1ERKNS_11StringPieceERKNS0_7OptionsE";
constexpr const char* kDestroy = "_ZN3re23RE2D1Ev";
constexpr const char* kPartialMatchN = "_ZN3re23RE213PartialMatchNERKNS_11StringPieceERKS0_PKPKNS0_3ArgEi";

using PartialMatchN = bool (*)(const re2::StringPiece&, const re2::RE2&, const re2::RE2::Arg* const[], int);
static_assert(std::is_same_v<decltype(&re2::RE2::PartialMatchN), PartialMatchN>);

struct Engine {
  void (*construct)(re2::RE2*, const re2::StringPiece&, const re2::RE2::Options&) = nullptr;
  void (*destroy)(re2::RE2*) = nullptr;
  PartialMatchN partialMatchN = nullptr;
};

template <class F>
bool sym(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

// The library stays loaded for the process's life, whatever is found in it.
Result<Engine> load(const char* library) {
  auto unavailable = [] {
    const char* why = ::dlerror();
    return Error{why != nullptr ? why : "RE2 cannot be loaded"};
  };
  void* h = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return unavailable();
  Engine e;
  if (!sym(h, kConstruct, e.construct) || !sym(h, kDestroy, e.destroy) || !sym(h, kPartialMatchN, e.partialMatchN))
    return unavailable();
  return e;
}

Result<bool> search(const Result<Engine>& engine, std::string_view text, std::string_view pattern) {
  if (!engine) return engine.error();
  const Engine& e = engine.value();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  alignas(re2::RE2) unsigned char storage[sizeof(re2::RE2)];
  auto* re = reinterpret_cast<re2::RE2*>(storage);
  e.construct(re, re2::StringPiece(pattern.data(), pattern.size()), opts);
  const re2::StringPiece subject(text.data(), text.size());
  Result<bool> found =
      re->ok() ? Result<bool>(e.partialMatchN(subject, *re, nullptr, 0)) : Result<bool>(Error{re->error()});
  e.destroy(re);
  return found;
}

}  // namespace

Result<bool> searchPattern(std::string_view text, std::string_view pattern) {
  static const Result<Engine> engine = load(SENTRUN_RE2_LIBRARY);
  return search(engine, text, pattern);
}

Result<bool> searchPatternWith(const char* library, std::string_view text, std::string_view pattern) {
  return search(load(library), text, pattern);
}

}  // namespace sentrun::log
