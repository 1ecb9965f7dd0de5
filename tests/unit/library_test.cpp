// The run-time loader of util/library: a library that loads gives every
// function asked for, callable; a library that cannot be opened, or that
// lacks one of the functions, gives none of them (not even those found before
// the missing one) and the dynamic loader's reason. That a wrong name or type
// does not compile is shown by the test library_function_checked_at_compile_time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <fmt/format.h>

#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include "util/library.hpp"

namespace {

// What every case asks for, in this order: a C library function, then two of
// libcrypto's.
struct Wanted {
  decltype(&::strlen) length;
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha1) sha1;
};

std::string sha1Hex(const Wanted& w, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (w.digest(text.data(), text.size(), md, &len, w.sha1(), nullptr) != 1) return "digest failed";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

TEST(Library, GivesEveryFunctionOrNone) {
  struct Case {
    const char* name;
    const char* file;
    std::string error;  // a pattern of the whole text; empty when the library loads
  } cases[] = {
      // Looked up in the library and in what it was linked with: strlen
      // comes from the C library that libcrypto needs.
      {"every function there", "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION), ""},
      {"no such library", "libsentrun-no-such-library.so.0",
       "libsentrun-no-such-library\\.so\\.0: cannot open shared object file: No such file or directory"},
      {"a function not in the library", "libc.so.6", "/.*/libc\\.so\\.6: undefined symbol: EVP_Digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set beforehand, so that a pointer the loader left alone shows.
    Wanted w{[](const char*) noexcept -> size_t { return 0; }, nullptr, nullptr};
    auto loaded = sentrun::loadLibrary(c.file, {SENTRUN_LIBRARY_FUNCTION(w.length, strlen),
                                                SENTRUN_LIBRARY_FUNCTION(w.digest, EVP_Digest),
                                                SENTRUN_LIBRARY_FUNCTION(w.sha1, EVP_sha1)});
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().text;
      ASSERT_TRUE(w.length && w.digest && w.sha1);
      EXPECT_EQ(w.length("sentrun"), 7u);
      EXPECT_EQ(sha1Hex(w, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(std::regex_match(loaded.error().text, std::regex(c.error))) << loaded.error().text;
      EXPECT_EQ(w.length, nullptr);
      EXPECT_EQ(w.digest, nullptr);
      EXPECT_EQ(w.sha1, nullptr);
    }
  }
}
