// Private to the bus client: the byte stream from the bus cut into messages,
// each with the descriptors that came with it. libdbus parses and validates
// every message; what it cannot do alone is match descriptors to messages,
// since it parses no message that names descriptors it was not handed. The
// unit tests and the message fuzz target include it to check the cut.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::bus::detail {

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A message as it came off the socket, with the descriptors it carried;
// they close when the message is dropped.
struct Incoming {
  MessagePtr msg;
  std::vector<UniqueFd> fds;
};

// How many descriptors a framed message says it carries: the value of its
// UNIX_FDS header field, with the offset of that value, or a count of 0 when
// the field is absent. Every header field is read, whatever complete type
// its value has (an unknown field may hold any, which a bus passes on as it
// is), within the nesting that the D-Bus wire format allows. An error means
// the header cannot be read as the format has it, or names the count twice.
struct DescriptorCount {
  uint32_t count = 0;
  size_t offset = 0;  // where the 32-bit count sits; valid when count > 0
};
Result<DescriptorCount> descriptorCount(std::string_view message);

// The next whole message at the front of in, with its descriptors taken off
// the front of fds, or nothing until more bytes arrive. A message that
// libdbus refuses is dropped with whatever it carried. An error means that
// the stream can no longer be cut into messages (no length can be read, or
// the descriptors can no longer be matched to the messages they came with):
// the connection must close.
Result<std::optional<Incoming>> nextMessage(std::string& in, std::deque<UniqueFd>& fds);

}  // namespace sentrun::bus::detail
