// Libraries loaded at run time. What only a few runs need (libcrypto's
// digest for one bus authentication mechanism, libdw for the caller trace of
// severe messages) is opened when it is first needed rather than linked, so
// that an ordinary start neither maps it nor binds its symbols.
//
// A function is named once, as the library's header declares it:
// SENTRUN_LIBRARY_FUNCTION(pointer, EVP_Digest) looks up "EVP_Digest" and
// stores its address in pointer, which must have exactly the type of a
// pointer to that declaration. A name the header does not declare, or a
// pointer of another type, does not compile; so the function called is the
// one the build saw declared, by the name the library exports it under.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "util/error.hpp"

namespace sentrun {

// One function wanted from a library: its name and the pointer that its
// address goes to. Made by SENTRUN_LIBRARY_FUNCTION only, which checks the
// pair against the declaration.
class LibraryFunction {
 public:
  template <class F>
    requires std::is_function_v<F>
  static LibraryFunction of(const char* name, F** pointer) {
    return LibraryFunction(name, pointer, [](void* p, void* address) {
      *static_cast<F**>(p) = reinterpret_cast<F*>(address);
    });
  }

  const char* name() const { return name_; }
  void set(void* address) const { store_(pointer_, address); }

 private:
  using Store = void (*)(void* pointer, void* address);
  LibraryFunction(const char* name, void* pointer, Store store) : name_(name), pointer_(pointer), store_(store) {}

  const char* name_;
  void* pointer_;
  Store store_;
};

// Opens the library by its file name (the SONAME its header belongs to),
// binding all its symbols at once and keeping them out of the global scope,
// and sets every pointer to its function. When the library cannot be opened
// or one function is not in it, every pointer is left null and the error is
// the dynamic loader's text ("libx.so.1: cannot open shared object file: No
// such file or directory", "<path>: undefined symbol: <name>").
//
// A library, once opened, is never closed, whatever was found in it: its
// constructors have run, and may have registered exit handlers or handed out
// addresses in it, which must stay valid until the process ends.
[[nodiscard]] Status loadLibrary(const char* file, std::initializer_list<LibraryFunction> functions);

}  // namespace sentrun

// The function as the library's header declares it, and the pointer its
// address goes to: the declaration gives both the name looked up and the
// type the pointer must have.
#define SENTRUN_LIBRARY_FUNCTION(pointer, function) \
  ::sentrun::LibraryFunction::of<decltype(::function)>(#function, &(pointer))
