/*
 * Turns the trailing descriptor arguments into a Handshake, writes the start-up message to the
 * first descriptor and reads the answer from the second until end of file. A caller goes through
 * parseArgs, encodeStartup, sendStartup and waitReady in that order, since the launcher answers
 * only once it has the message. No state is kept between calls, and neither descriptor is closed
 * here. Failures come back as nullopt or false, with a sentence in *error when the caller passed
 * one.
 */
#include "sentrun_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/deadline.hpp"
#include "util/io.hpp"

namespace sentrun::child {

namespace {

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Takes decimal values from 0 to 1048576 (1 << 20): "3" gives 3, while "", "3x" and "-1" give
// nullopt. errno is cleared first because strtol signals overflow through it.
std::optional<int> parseFd(const char* s) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 1 << 20) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::optional<Handshake> parseArgs(int argc, char** argv, std::string* error) {
  const std::string suffix =
      std::string(handshake::kStartupFdFlag) + " N " + std::string(handshake::kNotifyFdFlag) + " M";
  // Argument zero and the four suffix entries make five; with fewer, argc - 4 would land on
  // argument zero or before the array.
  if (argc < 5) {
    setError(error, "missing handshake arguments (" + suffix + ")");
    return std::nullopt;
  }
  if (argv[argc - 4] != handshake::kStartupFdFlag || argv[argc - 2] != handshake::kNotifyFdFlag) {
    setError(error, "the last four arguments are not " + suffix);
    return std::nullopt;
  }
  auto fd1 = parseFd(argv[argc - 3]);
  auto fd2 = parseFd(argv[argc - 1]);
  if (!fd1 || !fd2) {
    setError(error, "a handshake descriptor is not a number");
    return std::nullopt;
  }
  Handshake h;
  h.startupFd = *fd1;
  h.notifyFd = *fd2;
  // With argc 7, arguments 1 and 2 are kept and 3 to 6 are the suffix; with argc 5 the range is
  // empty.
  h.args.assign(argv + 1, argv + argc - 4);
  return h;
}

std::string encodeStartup(const std::string& uniqueName, const std::vector<Destination>& dests,
                          const std::string& errorMsg) {
  return handshake::encodeUniqueMsg(UniqueMsg{uniqueName, dests, errorMsg});
}

bool sendStartup(int fd, const std::string& message, std::string* error) {
  if (message.empty() || message.size() > handshake::kMessageLimit) {
    setError(error, "start-up message must be 1 to " + std::to_string(handshake::kMessageLimit) + " bytes, is " +
                        std::to_string(message.size()));
    return false;
  }
  // One write request: the launcher reads the message in one read.
  const ssize_t n = io::retryOnInterrupt([&] { return ::write(fd, message.data(), message.size()); });
  if (n < 0) {
    setError(error, std::string("write start-up message: ") + std::strerror(errno));
    return false;
  }
  // The rest is not sent in a second write, because the launcher's single read could miss it.
  if (static_cast<size_t>(n) != message.size()) {
    setError(error, "short write of the start-up message");
    return false;
  }
  return true;
}

// End of file, not a complete JSON text, ends the message. raw is filled on a timeout and after
// end of file, but left untouched when poll or read fails or the message is too long.
bool waitReady(int fd, std::chrono::milliseconds bound, std::string* error, std::string* raw) {
  std::string got;
  // A bound of zero (or less) is none.
  const Deadline deadline = bound.count() > 0 ? deadlineAfter(bound) : Deadline::max();
  for (;;) {
    if (auto failed = io::waitFor(fd, POLLIN, deadline)) {
      if (failed->timedOut()) {
        if (raw) *raw = got;
        setError(error, "no readiness message in time");
      } else {
        setError(error, std::string("poll: ") + std::strerror(failed->err));
      }
      return false;
    }
    char buf[512];
    const ssize_t n = io::retryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      setError(error, std::string("read readiness message: ") + std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() > handshake::kMessageLimit) {
      setError(error, "readiness message too long");
      return false;
    }
  }
  if (raw) *raw = got;
  if (got.empty()) {
    setError(error, "the launcher closed the pipe without a readiness message");
    return false;
  }
  // JSON has no place for a raw NUL byte (outside a string it starts no token,
  // inside one it must be escaped), but nlohmann's lexer takes one for the end
  // of its input and would accept whatever follows it.
  nlohmann::json v;  // stays null, which is refused below, when there is one
  if (got.find('\0') == std::string::npos) v = nlohmann::json::parse(got, nullptr, false);
  // The order matters: operator[] throws on a non-object and would insert a missing key, so both
  // are ruled out first. {"Result":1} stops here as malformed; {"Result":false} goes on to the
  // refusal below.
  if (v.is_discarded() || !v.is_object() || !v.contains("Result") || !v["Result"].is_boolean()) {
    setError(error, "malformed readiness message: " + got);
    return false;
  }
  if (!v["Result"].get<bool>()) {
    std::string why;
    if (v.contains("Message") && v["Message"].is_string()) why = v["Message"].get<std::string>();
    setError(error, why.empty() ? "the launcher reported failure" : "the launcher reported failure: " + why);
    return false;
  }
  return true;
}

}  // namespace sentrun::child
