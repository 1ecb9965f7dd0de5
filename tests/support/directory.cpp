/*
 * Makes a temporary directory and switches the working directory, each undone by the matching
 * destructor.
 */
#include "support/directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "sentrun-test.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code, a file-system error does not throw out of the destructor.
  fs::remove_all(path_, ec);
}

InDirectory::InDirectory(const std::string& dir) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  EXPECT_GE(saved_, 0);
  EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
}

InDirectory::~InDirectory() {
  EXPECT_EQ(::fchdir(saved_), 0);
  ::close(saved_);
}

}  // namespace support
