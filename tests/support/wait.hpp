// Waiting, with a bound, for what gives no event to wait on: a file that
// another process writes, a pipe that another process drains, a process that
// ends. Header only: the fixture programs use it as well as the tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"

namespace support {

// Tries done() every few milliseconds until it holds or the bound has
// passed; whether it held.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// True once something (a file, a directory, a socket) exists at path.
inline bool waitForPath(const std::string& path, std::chrono::milliseconds bound) {
  struct stat st;
  return waitUntil([&] { return ::stat(path.c_str(), &st) == 0; }, bound);
}

// The content of the file at path once complete(content) holds; nothing when
// it never did within the bound.
template <class Complete>
std::optional<std::string> waitForFile(const std::string& path, Complete complete, std::chrono::milliseconds bound) {
  std::optional<std::string> content;
  if (!waitUntil([&] { return (content = readFile(path)) && complete(*content); }, bound)) return std::nullopt;
  return content;
}

}  // namespace support
