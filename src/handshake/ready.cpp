#include "handshake/ready.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "handshake/sentrun_handshake.hpp"
#include "util/io.hpp"
#include "util/sys.hpp"

namespace sentrun::handshake {

Status notifyServiceReady(int notifyWriteFd) {
  const std::string_view text = kReadyMessage;
  // Anyone who can open /proc/<child>/fd/4 for writing (the child, a process
  // below it) can fill the pipe, and a blocking write would then wait for
  // ever. The launcher's end does not block, and room is waited for only
  // until the bound.
  // Setting that up is part of the write, and fails as the write would (a
  // descriptor that is not open).
  const int flags = ::fcntl(notifyWriteFd, F_GETFL);
  if (flags < 0 || ::fcntl(notifyWriteFd, F_SETFL, flags | O_NONBLOCK) != 0)
    return wrap("failed to write notify msg: {}", sysError("write", errno));
  // One write request, as the protocol has it: a pipe takes a write this
  // short whole or not at all.
  const io::Moved moved = io::whenWritable(notifyWriteFd, deadlineAfter(kReadyTimeout), [&] {
    return ::write(notifyWriteFd, text.data(), text.size());
  });
  if (moved.failure) return wrap("failed to write notify msg: {}", moved.failure->error());
  if (moved.bytes != text.size()) return wrap("failed to write notify msg: {}", std::string_view("short write"));
  return {};
}

}  // namespace sentrun::handshake
