// Private to the bus client: the socket with its receive buffer and deadline
// bound reads and writes, and the steps of a connection (dial, authenticate,
// sayHello) that Open takes in turn. The unit tests open connections to buses
// of their own through Open; the fuzz targets take the steps one by one.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "bus/address.hpp"
#include "bus/bus.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::bus {

// Connects to the first entry of address that can be reached, authenticates,
// says Hello and keeps the unique name; the whole set-up takes at most timeout.
// SystemBus opens its connection this way.
Result<std::shared_ptr<Connection>> Open(const std::string& address,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace sentrun::bus

namespace sentrun::bus::detail {

// A connected, non-blocking stream socket. Writes never raise SIGPIPE.
class Stream {
 public:
  Stream() = default;
  Stream(UniqueFd fd, bool unixTransport) : fd_(std::move(fd)), unix_(unixTransport) {}

  bool isOpen() const { return fd_.valid(); }
  bool unixTransport() const { return unix_; }
  // Closes the socket, and with it drops what it brought and nothing has
  // taken yet: bytes and descriptors.
  void close() {
    fd_.reset();
    in_.clear();
    fds_.clear();
  }

  // Sends every byte before deadline, or fails with the write error's text.
  Status writeAll(std::string_view data, Deadline deadline);
  // The zero byte that opens authentication; on unix it carries this
  // process's credentials.
  Status sendNulByte(Deadline deadline);

  // Appends what the socket holds to buffer(), and the descriptors that came
  // with it to descriptors(), waiting until deadline. Gives true when bytes
  // arrived, false when the deadline passed, and an error for end of file
  // ("EOF") or a failed read.
  Result<bool> fill(Deadline deadline);

  // Takes what the socket already holds, without waiting. Fails with the
  // read error (or "EOF") when the peer has gone: a bus that closed right
  // after its last reply is then found before anything more is sent.
  Status takePending();

  // One line of the authentication exchange without its "\r\n". A line longer
  // than maxLength is a protocol error; the deadline passing is an error too.
  Result<std::string> readLine(Deadline deadline, size_t maxLength);

  std::string& buffer() { return in_; }
  // Descriptors received and not yet taken by a message, in arrival order
  // (the kernel hands them over with the first byte of the message that
  // carries them, so they come before or with that message's bytes).
  std::deque<UniqueFd>& descriptors() { return fds_; }

 private:
  UniqueFd fd_;
  bool unix_ = false;
  std::string in_;
  std::deque<UniqueFd> fds_;
};

// Connects to one address entry before deadline; for nonce-tcp the nonce has
// been sent when this returns.
Result<Stream> dial(const AddressEntry& entry, Deadline deadline);

// The whole exchange from the zero byte to BEGIN. Gives whether the server
// agreed to descriptor passing.
Result<bool> authenticate(Stream& stream, Deadline deadline);

// The last step of Open, over a stream that has passed authentication: Hello,
// whose reply gives the unique name. Everything the stream carries from here
// on is read as bus messages.
Result<std::shared_ptr<Connection>> sayHello(Stream stream, bool unixFd, Deadline deadline);

}  // namespace sentrun::bus::detail
