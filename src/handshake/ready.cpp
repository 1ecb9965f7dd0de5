#include "handshake/ready.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "handshake/sentrun_handshake.hpp"
#include "util/io.hpp"
#include "util/sys.hpp"

namespace sentrun::handshake {

Status notifyServiceReady(int notifyWriteFd) {
  const std::string_view text = kReadyMessage;
  // One write request, as the protocol has it.
  const ssize_t n = io::retryOnInterrupt([&] { return ::write(notifyWriteFd, text.data(), text.size()); });
  if (n < 0) return wrap("failed to write notify msg: {}", sysError("write", errno));
  if (static_cast<size_t>(n) != text.size()) return wrap("failed to write notify msg: {}", std::string_view("short write"));
  return {};
}

}  // namespace sentrun::handshake
