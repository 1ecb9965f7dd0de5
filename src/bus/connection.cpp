// The connection: set-up (dial, authenticate, Hello) and method calls whose
// waiting reads and dispatches every incoming message until the reply comes.
// libdbus only builds, serialises, parses and validates messages here.
#include <dbus/dbus.h>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "bus/bus.hpp"
#include "bus/framing.hpp"
#include "bus/stream.hpp"

namespace sentrun::bus {

// The grant calls must go out in little-endian order, and libdbus builds
// messages in the host's order.
static_assert(std::endian::native == std::endian::little, "the bus client builds little-endian messages");

using detail::Incoming;
using detail::MessagePtr;
using detail::Stream;

namespace {

// The bus itself, as calls address it: made where they are needed, since
// nothing of the launcher allocates before main, where no failure could be
// caught.
BusName busName() { return BusName{DBUS_SERVICE_DBUS}; }
ObjectPath busPath() { return ObjectPath{DBUS_PATH_DBUS}; }
InterfaceName busInterface() { return InterfaceName{DBUS_INTERFACE_DBUS}; }

struct DbusFree {
  void operator()(char* p) const { dbus_free(p); }
};

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool validPath(const std::string& s) { return !hasNul(s) && dbus_validate_path(s.c_str(), nullptr); }
bool validInterface(const std::string& s) { return !hasNul(s) && dbus_validate_interface(s.c_str(), nullptr); }
bool validMember(const std::string& s) { return !hasNul(s) && dbus_validate_member(s.c_str(), nullptr); }
bool validBusName(const std::string& s) { return !hasNul(s) && dbus_validate_bus_name(s.c_str(), nullptr); }
bool validString(const std::string& s) { return !hasNul(s) && dbus_validate_utf8(s.c_str(), nullptr); }

Error invalid(const char* what) { return Error{std::string("dbus: invalid message: ") + what}; }

// The text an error reply stands for: its first argument when that is a
// string, else the error name.
Error errorOf(DBusMessage* reply) {
  DBusMessageIter it;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    if (text != nullptr) return Error{text};
  }
  const char* name = dbus_message_get_error_name(reply);
  return Error{name != nullptr ? name : "dbus: error reply without a name"};
}

}  // namespace

struct Connection::Impl {
  Stream stream;
  bool unixFd = false;
  uint32_t serial = 0;
  std::string uniqueName;

  uint32_t nextSerial() {
    if (++serial == 0) serial = 1;
    return serial;
  }

  void closeConnection() { stream.close(); }

  // Serialises and writes one message under a fresh serial (returned).
  Result<uint32_t> send(DBusMessage* m, Deadline deadline) {
    uint32_t s = nextSerial();
    dbus_message_set_serial(m, s);
    char* data = nullptr;
    int len = 0;
    if (!dbus_message_marshal(m, &data, &len)) return Error{"dbus: out of memory"};
    const std::unique_ptr<char, DbusFree> bytes(data);
    if (auto st = stream.writeAll(std::string_view(data, static_cast<size_t>(len)), deadline); !st) {
      // Part of a message may have gone out; the stream cannot be trusted.
      closeConnection();
      return st.error();
    }
    return s;
  }

  // Sends a method call with one string argument and waits for its reply;
  // an error reply comes back as its error text. With fromBus, only a reply
  // whose sender is the bus itself counts.
  Result<Incoming> call(const BusName& destination, const ObjectPath& path, const InterfaceName& interface,
                        const MemberName& member, const std::string& stringArg, std::chrono::milliseconds timeout,
                        bool fromBus);

  // Answers an incoming method call by itself: Peer.Ping with an empty
  // return, anything else with UnknownMethod. Nothing is exported.
  Status answer(DBusMessage* call, Deadline deadline) {
    if (dbus_message_get_no_reply(call)) return {};
    const char* iface = dbus_message_get_interface(call);
    const char* member = dbus_message_get_member(call);
    MessagePtr reply;
    bool isPing = member != nullptr && std::strcmp(member, "Ping") == 0 &&
                  (iface == nullptr || std::strcmp(iface, DBUS_INTERFACE_PEER) == 0);
    if (isPing) {
      reply.reset(dbus_message_new_method_return(call));
    } else {
      std::string text = std::string("No such method \"") + (member ? member : "") + "\" on interface \"" +
                         (iface ? iface : "") + "\"";
      reply.reset(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, text.c_str()));
    }
    if (!reply) return Error{"dbus: out of memory"};
    auto sent = send(reply.get(), deadline);
    if (!sent) return sent.error();
    return {};
  }

  // The next whole message in the receive buffer, with its descriptors, or
  // nothing until more bytes arrive. An error means the stream can no longer
  // be framed, and closes the connection.
  Result<std::optional<Incoming>> nextMessage() {
    auto next = detail::nextMessage(stream.buffer(), stream.descriptors());
    if (!next) closeConnection();
    return next;
  }

  // Sends m (a call of interface.member) and reads until its reply arrives,
  // the deadline passes or the stream fails. A read or write failure closes
  // the connection. With fromBus, a reply from any sender but the bus is
  // ignored like one to a call that gave up waiting.
  Result<Incoming> roundTrip(DBusMessage* m, std::string_view interface, std::string_view member, Deadline deadline,
                             bool fromBus) {
    auto sent = send(m, deadline);
    if (!sent) return sent.error();
    const uint32_t serial = sent.value();
    while (true) {
      while (true) {
        auto next = nextMessage();
        if (!next) return next.error();
        if (!next.value()) break;
        Incoming got = std::move(*next.value());
        DBusMessage* raw = got.msg.get();
        switch (dbus_message_get_type(raw)) {
          case DBUS_MESSAGE_TYPE_METHOD_RETURN:
          case DBUS_MESSAGE_TYPE_ERROR:
            if (dbus_message_get_reply_serial(raw) == serial && (!fromBus || fromTheBus(raw))) return got;
            break;  // a reply to a call that gave up waiting, or not from the bus
          case DBUS_MESSAGE_TYPE_METHOD_CALL:
            if (auto st = answer(raw, deadline); !st) return st.error();
            break;
          default:
            break;  // signals
        }
      }
      auto got = stream.fill(deadline);
      if (!got) {
        closeConnection();
        return got.error();
      }
      if (!got.value()) {
        std::string text = "dbus: timed out waiting for reply to ";
        return Error{text.append(interface).append(".").append(member)};
      }
    }
  }

  static bool fromTheBus(DBusMessage* m) {
    const char* sender = dbus_message_get_sender(m);
    return sender != nullptr && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

const std::string& Connection::UniqueName() const { return impl_->uniqueName; }
bool Connection::closed() const { return !impl_->stream.isOpen(); }
bool Connection::unixFdPassing() const { return impl_->unixFd; }

Result<Incoming> Connection::Impl::call(const BusName& destination, const ObjectPath& path,
                                        const InterfaceName& interface, const MemberName& member,
                                        const std::string& stringArg, std::chrono::milliseconds timeout,
                                        bool fromBus) {
  if (!stream.isOpen()) return Error{"dbus: connection closed by user"};
  // A bus that went away right after its last reply has left its end of file
  // here already: find it now, so that this call and every later one fail as
  // closed instead of with whatever sending into a dead socket happens to say.
  // A read or wait that failed for another reason says what it was.
  if (Status pending = stream.takePending(); !pending) {
    closeConnection();
    if (pending.error().text == "EOF") return Error{"dbus: connection closed by user"};
    return pending.error();
  }
  Deadline deadline = deadlineAfter(timeout);

  const std::string& iface = interface.value;
  const std::string& memberText = member.value;
  // libdbus aborts the process on a value it finds invalid, so every value
  // is tested here first.
  if (!validPath(path.value)) return invalid("invalid path name");
  if (!iface.empty() && !validInterface(iface)) return invalid("invalid interface name");
  if (!validMember(memberText)) return invalid("invalid member name");
  if (!validBusName(destination.value)) return invalid("invalid destination name");
  if (!validString(stringArg)) return invalid("invalid string argument");

  MessagePtr m(dbus_message_new_method_call(destination.value.c_str(), path.value.c_str(),
                                            iface.empty() ? nullptr : iface.c_str(), memberText.c_str()));
  if (!m) return Error{"dbus: out of memory"};
  const char* arg = stringArg.c_str();
  if (!dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID))
    return Error{"dbus: out of memory"};

  auto reply = roundTrip(m.get(), iface, memberText, deadline, fromBus);
  if (!reply) return reply.error();
  if (dbus_message_get_type(reply.value().msg.get()) == DBUS_MESSAGE_TYPE_ERROR)
    return errorOf(reply.value().msg.get());
  return reply;
}

Status Connection::Call(const BusName& destination, const ObjectPath& path, const InterfaceName& interface,
                        const MemberName& member, const std::string& stringArg, std::chrono::milliseconds timeout) {
  // The reply's arguments are not read, and whatever descriptors it carried
  // close here.
  auto reply = impl_->call(destination, path, interface, member, stringArg, timeout, false);
  if (!reply) return reply.error();
  return {};
}

Result<ProcessCredentials> Connection::GetConnectionCredentials(const BusName& name,
                                                                std::chrono::milliseconds timeout) {
  auto reply = impl_->call(busName(), busPath(), busInterface(), MemberName{"GetConnectionCredentials"}, name.value,
                           timeout, true);
  if (!reply) return reply.error();
  DBusMessage* m = reply.value().msg.get();
  const Error unreadable{"dbus: the bus gave unreadable credentials"};
  DBusMessageIter it, dict;
  if (!dbus_message_has_signature(m, "a{sv}") || !dbus_message_iter_init(m, &it)) return unreadable;
  dbus_message_iter_recurse(&it, &dict);
  ProcessCredentials creds;
  bool processFd = false;
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &variant);
    const int type = dbus_message_iter_get_arg_type(&variant);
    if (std::strcmp(key, "ProcessID") == 0 && type == DBUS_TYPE_UINT32) {
      dbus_uint32_t pid = 0;
      dbus_message_iter_get_basic(&variant, &pid);
      creds.processId = pid;
    } else if (std::strcmp(key, "ProcessFD") == 0 && type == DBUS_TYPE_UNIX_FD) {
      processFd = true;
    }
  }
  if (processFd) {
    // The descriptor's index is not readable once the message was parsed
    // without its descriptors; the credentials carry only this one.
    auto& fds = reply.value().fds;
    if (fds.size() != 1)
      return Error{fmt::format("dbus: the credentials carry {} descriptors, and which is the process cannot be told",
                               fds.size())};
    creds.processFd = std::move(fds.front());
  }
  return creds;
}

Result<std::shared_ptr<Connection>> Open(const std::string& address, std::chrono::milliseconds timeout) {
  Deadline deadline = deadlineAfter(timeout);

  std::optional<Stream> stream;
  Error last{"dbus: invalid bus address (no transport)"};
  for (auto& entry : parseAddress(address)) {
    if (!entry) {
      last = entry.error();
      continue;
    }
    auto dialed = detail::dial(entry.value(), deadline);
    if (!dialed) {
      last = dialed.error();
      continue;
    }
    stream = std::move(dialed).value();
    break;
  }
  if (!stream) return last;

  // On any failure below the socket closes with the stream: no connection
  // remains. The connection itself is made once, by sayHello.
  auto unixFd = detail::authenticate(*stream, deadline);
  if (!unixFd) return unixFd.error();
  return detail::sayHello(std::move(*stream), unixFd.value(), deadline);
}

namespace detail {

Result<std::shared_ptr<Connection>> sayHello(Stream stream, bool unixFd, Deadline deadline) {
  auto impl = std::make_unique<Connection::Impl>();
  impl->stream = std::move(stream);
  impl->unixFd = unixFd;
  MessagePtr hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
  if (!hello) return Error{"dbus: out of memory"};
  auto reply = impl->roundTrip(hello.get(), DBUS_INTERFACE_DBUS, "Hello", deadline, true);
  if (!reply) return reply.error();
  DBusMessage* r = reply.value().msg.get();
  if (dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR) return errorOf(r);
  DBusMessageIter it;
  const char* name = nullptr;
  if (dbus_message_iter_init(r, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING)
    dbus_message_iter_get_basic(&it, &name);
  if (name == nullptr || *name == '\0') return Error{"dbus: the bus gave no unique name"};
  impl->uniqueName = name;
  return std::make_shared<Connection>(std::move(impl));
}

}  // namespace detail

Result<std::shared_ptr<Connection>> SystemBus() {
  static std::mutex lock;
  static std::shared_ptr<Connection> shared;
  std::lock_guard guard(lock);
  if (shared) return shared;
  auto opened = Open(systemBusAddress(), kDefaultTimeout);
  if (!opened) return opened.error();
  shared = opened.value();
  return shared;
}

}  // namespace sentrun::bus
