// The bus client against a real dbus-daemon (unix, tcp and nonce-tcp, EXTERNAL
// and DBUS_COOKIE_SHA1), and against a scripted fake server for everything a
// real bus will not do on request: broken authentication, silence, error
// replies, incoming calls while a call waits, and dying mid-call.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bus/bus.hpp"
// Open and the address parser are private to the bus client: these tests open
// connections to buses of their own.
#include "bus/stream.hpp"
#include "grant/grant.hpp"
#include "log/logger.hpp"
#include "support/bus_daemon.hpp"
#include "support/descriptors.hpp"
#include "support/directory.hpp"
#include "support/environment.hpp"
#include "support/fake_bus.hpp"
#include "support/launcher_texts.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/recording_service.hpp"
#include "support/socket.hpp"
#include "support/socket_peer.hpp"
#include "support/text.hpp"

using namespace std::chrono_literals;
using sentrun::bus::BusName;
using sentrun::bus::Connection;
using sentrun::bus::InterfaceName;
using sentrun::bus::MemberName;
using sentrun::bus::ObjectPath;
using sentrun::bus::Open;

namespace {

using support::FakeServer;
using support::MessagePtr;
using support::Peer;

// ---------------------------------------------------------------------------
// A real dbus-daemon, listening on a unix socket, on tcp and on nonce-tcp,
// with its files (configuration, socket, the cookie keyring under its HOME,
// nonce files) in a temporary directory of its own, removed with it.

class Daemon {
 public:
  // auth: the one mechanism to allow, or empty for the daemon's default set.
  explicit Daemon(const std::string& auth = "")
      : bus_(dir_.path(),
             {.listen = {unixAddress(), "tcp:host=127.0.0.1,port=0,family=ipv4",
                         "nonce-tcp:host=127.0.0.1,port=0,family=ipv4"},
              .auth = auth},
             {"HOME=" + dir_.path()}) {}

  std::string unixAddress() const { return "unix:path=" + dir_.path("bus"); }
  std::string tcpAddress() const { return bus_.address("tcp"); }
  std::string nonceTcpAddress() const { return bus_.address("nonce-tcp"); }
  const std::string& home() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.path(name); }

 private:
  support::TempDir dir_;
  support::BusDaemon bus_;
};

// The recording service on the daemon, owning org.example.Grant. It refuses
// the path /deny with org.example.Error "denied <arg>", and the path /bare
// with an error that carries no text.
class Service : public support::RecordingService {
 public:
  explicit Service(const Daemon& bus)
      : RecordingService(bus.unixAddress(), "org.example.Grant", bus.file("calls"),
                         {"--fail-path", "/deny", "--bare-path", "/bare"}) {}
};

// SetAllowCaller(arg) on path, to the name and interface org.example.Grant.
sentrun::Status callGrant(Connection& conn, const std::string& path, const std::string& arg,
                          std::chrono::milliseconds timeout = 10s) {
  return conn.Call(BusName{"org.example.Grant"}, ObjectPath{path}, InterfaceName{"org.example.Grant"},
                   MemberName{"SetAllowCaller"}, arg, timeout);
}

}  // namespace

// ---------------------------------------------------------------------------
// Against the real daemon.

TEST(BusClient, UnixConnectionRegistersAndCallsReachTheService) {
  Daemon bus;
  Service service(bus);

  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();
  EXPECT_EQ(conn.UniqueName().rfind(":1.", 0), 0u) << conn.UniqueName();
  EXPECT_TRUE(conn.unixFdPassing());
  EXPECT_FALSE(conn.closed());

  EXPECT_TRUE(callGrant(conn, "/obj", ":1.77").ok());
  // An interface of several parts, and none at all (the field is then left out).
  EXPECT_TRUE(conn.Call(BusName{"org.example.Grant"}, ObjectPath{"/a/b"}, InterfaceName{"org.example.deep.Iface"}, MemberName{"SetAllowCaller"}, "x", 10s).ok());
  EXPECT_TRUE(conn.Call(BusName{"org.example.Grant"}, ObjectPath{"/"}, InterfaceName{""}, MemberName{"SetAllowCaller"}, "y", 10s).ok());

  auto deny = callGrant(conn, "/deny", ":1.77");
  ASSERT_FALSE(deny.ok());
  EXPECT_EQ(deny.error().text, "denied :1.77");
  auto bare = callGrant(conn, "/bare", ":1.77");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().text, "org.example.Bare");
  // The bus itself answers for a name nobody owns, with its own text.
  auto absent = conn.Call(BusName{"org.example.Nobody"}, ObjectPath{"/obj"}, InterfaceName{"org.example.Grant"}, MemberName{"SetAllowCaller"}, ":1.77", 10s);
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().text.find("org.example.Nobody"), std::string::npos) << absent.error().text;
  EXPECT_FALSE(conn.closed());

  auto got = service.calls();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].path, "/obj");
  EXPECT_EQ(got[0].iface, "org.example.Grant");
  EXPECT_EQ(got[0].member, "SetAllowCaller");
  EXPECT_EQ(got[0].arg, ":1.77");
  EXPECT_EQ(got[1].iface, "org.example.deep.Iface");
  EXPECT_EQ(got[1].member, "SetAllowCaller");
  EXPECT_EQ(got[2].path, "/");
  EXPECT_EQ(got[2].iface, "-");  // no interface field at all
  EXPECT_EQ(got[2].member, "SetAllowCaller");
  EXPECT_EQ(got[3].path, "/deny");
  EXPECT_EQ(got[4].path, "/bare");
}

TEST(BusClient, InvalidValuesAreRefusedLocallyAndNothingIsSent) {
  Daemon bus;
  Service service(bus);
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();

  struct Case {
    std::string dest, path, iface, arg, text;
    std::string member = "SetAllowCaller";
  } cases[] = {
      {"org.example.Grant", "obj", "org.example.Grant", "a", support::kInvalidPathName},
      {"org.example.Grant", "/obj/", "a.b", "a", support::kInvalidPathName},
      {"org.example.Grant", "", "a.b", "a", support::kInvalidPathName},
      {"org.example.Grant", "/o-bj", "a.b", "a", support::kInvalidPathName},
      {"org.example.Grant", std::string("/o\0bj", 5), "a.b", "a",
       support::kInvalidPathName},
      // Path before interface.
      {"org.example.Grant", "bad", "org..x", "a", support::kInvalidPathName},
      // An interface ending with a dot.
      {"org.example.Grant", "/obj", "org.example.", "a",
       support::kInvalidInterfaceName},
      {"org.example.Grant", "/obj", "single", "a", support::kInvalidInterfaceName},
      {"org.example.Grant", "/obj", "org.9x", "a", support::kInvalidInterfaceName},
      {"org.example.Grant", "/obj", std::string(300, 'a') + ".b", "a",
       support::kInvalidInterfaceName},
      // The member after the interface: one name without a dot.
      {"org.example.Grant", "/obj", "a.b", "a", support::invalidMessage("invalid member name"), "Set.Allow"},
      {"org.example.Grant", "/obj", "a.b", "a", support::invalidMessage("invalid member name"), ""},
      {"org.example.Grant", "/obj", "bad", "a", support::kInvalidInterfaceName, "Set.Allow"},
      // Destination after path, interface and member.
      {"", "bad", "a.b", "a", support::kInvalidPathName},
      {"", "/obj", "bad", "a", support::kInvalidInterfaceName},
      {"", "/obj", "a.b", "a", support::kInvalidDestinationName},
      {"not a name", "/obj", "a.b", "a", support::kInvalidDestinationName},
      {"nodots", "/obj", "a.b", "a", support::kInvalidDestinationName},
      {":1.2.", "/obj", "a.b", "a", support::kInvalidDestinationName},
      // The argument must be a D-Bus string: UTF-8 without a zero byte.
      {"org.example.Grant", "/obj", "a.b", std::string(":1.\0x", 5),
       support::invalidMessage("invalid string argument")},
      {"org.example.Grant", "/obj", "a.b", "\xff\xfe", support::invalidMessage("invalid string argument")},
  };
  for (const auto& c : cases) {
    auto st = conn.Call(BusName{c.dest}, ObjectPath{c.path}, InterfaceName{c.iface}, MemberName{c.member}, c.arg, 10s);
    ASSERT_FALSE(st.ok()) << c.path << " " << c.iface << " " << c.member;
    EXPECT_EQ(st.error().text, c.text) << c.dest << " " << c.path << " " << c.iface << " " << c.member;
  }
  EXPECT_FALSE(conn.closed());
  EXPECT_TRUE(conn.Call(BusName{"org.example.Grant"}, ObjectPath{"/after"}, InterfaceName{"a.b"}, MemberName{"SetAllowCaller"}, "ok", 10s).ok());
  auto got = service.calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/after");
}

TEST(BusClient, TcpAndNonceTcpAuthenticateWithTheCookie) {
  Daemon bus;
  // EXTERNAL is offered but cannot pass over tcp; the cookie in the keyring
  // that the daemon keeps under HOME must then do.
  support::EnvGuard home("HOME", bus.home());
  ASSERT_FALSE(bus.tcpAddress().empty());
  ASSERT_FALSE(bus.nonceTcpAddress().empty());
  for (const auto& address : {bus.tcpAddress(), bus.nonceTcpAddress()}) {
    auto opened = Open(address, 10s);
    ASSERT_TRUE(opened.ok()) << address << ": " << opened.error().text;
    EXPECT_EQ(opened.value()->UniqueName().rfind(":1.", 0), 0u);
    EXPECT_FALSE(opened.value()->unixFdPassing());
    auto st = opened.value()->Call(BusName{"org.freedesktop.DBus"}, ObjectPath{"/org/freedesktop/DBus"}, InterfaceName{"org.freedesktop.DBus.Peer"}, MemberName{"Ping"},
                                   "", 10s);
    // Ping takes no argument: the bus refuses the extra one with its own text,
    // which shows that the call went through and came back.
    EXPECT_FALSE(st.ok());
  }
}

TEST(BusClient, CookieOnlyBusOnUnix) {
  Daemon bus("DBUS_COOKIE_SHA1");
  support::EnvGuard home("HOME", bus.home());
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened.value()->UniqueName().rfind(":1.", 0), 0u);
}

TEST(BusClient, CookieWithoutKeyringFailsAuthentication) {
  Daemon bus("DBUS_COOKIE_SHA1");
  support::TempDir empty;
  support::EnvGuard home("HOME", empty.path());
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, support::kAuthFailed);
}

TEST(BusClient, AddressEntriesAreTriedInOrder) {
  Daemon bus;
  support::TempDir dir;
  std::string missing = dir.path("none");

  auto second = Open("unix:path=" + missing + ";bogus;" + bus.unixAddress(), 10s);
  ASSERT_TRUE(second.ok()) << second.error().text;

  auto none = Open(bus.unixAddress() + "x;unix:path=" + missing, 10s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, support::cannotDial("unix " + missing, "connect: no such file or directory"));

  auto lastParse = Open("unix:path=" + missing + ";tcp:host=127.0.0.1", 10s);
  ASSERT_FALSE(lastParse.ok());
  EXPECT_EQ(lastParse.error().text, support::kAddressWithoutHostAndPort);

  auto refused = Open("tcp:host=127.0.0.1,port=1", 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, support::cannotDial("tcp 127.0.0.1:1", "connect: connection refused"));

  auto nonce = sentrun::bus::parseAddressEntry(bus.nonceTcpAddress());
  ASSERT_TRUE(nonce.ok());
  auto noNonce = Open("nonce-tcp:host=127.0.0.1,port=" + nonce.value().port + ",noncefile=" + missing, 10s);
  ASSERT_FALSE(noNonce.ok());
  EXPECT_EQ(noNonce.error().text, "open " + missing + ": no such file or directory");
}

TEST(BusClient, SystemBusTakesTheAddressFromTheEnvironmentAndIsShared) {
  Daemon bus;
  support::EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/x;" + bus.unixAddress());
  auto first = sentrun::bus::SystemBus();
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto again = sentrun::bus::SystemBus();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first.value().get(), again.value().get());
}

// ---------------------------------------------------------------------------
// Against the fake server.

TEST(BusClient, BrokenAuthenticationAnswers) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string text;
  } cases[] = {
      {"first answer not REJECTED",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("OK 0123");
         p.untilClosed();
       },
       "dbus: authentication protocol error"},
      {"REJECTED without mechanisms",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED");
         p.untilClosed();
       },
       "dbus: authentication protocol error"},
      {"only mechanisms the client lacks",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED ANONYMOUS KERBEROS_V4");
         p.untilClosed();
       },
       support::kAuthFailed},
      {"EXTERNAL rejected",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.untilClosed();
       },
       support::kAuthFailed},
      {"EXTERNAL answered with ERROR, then REJECTED to the CANCEL",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.line();
         p.sendLine("ERROR \"no\"");
         if (p.line() == "CANCEL") p.sendLine("REJECTED EXTERNAL");
         p.untilClosed();
       },
       support::kAuthFailed},
      {"unexpected answer to the descriptor negotiation",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.line();
         p.sendLine("OK 0123");
         p.line();
         p.sendLine("OK 0123");
         p.untilClosed();
       },
       "dbus: authentication protocol error"},
      {"server hangs up during authentication",
       [](Peer& p) {
         p.nulByte(), p.line();
       },
       "EOF"},
  };
  for (auto& c : cases) {
    FakeServer server(c.script);
    auto opened = Open(server.address(), 10s);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().text, c.text) << c.name;
  }
}

TEST(BusClient, MechanismsAreTriedInTheServersOrderWithTheUidInHex) {
  std::vector<std::string> seen;
  {
    FakeServer server([&](Peer& p) {
      if (!p.nulByte()) return;
      seen.push_back(p.line());
      p.sendLine("REJECTED FOO DBUS_COOKIE_SHA1 EXTERNAL");
      seen.push_back(p.line());
      p.sendLine("REJECTED EXTERNAL");  // cookie refused outright
      seen.push_back(p.line());
      p.sendLine("OK 0123");
      seen.push_back(p.line());
      p.sendLine("ERROR");  // no descriptor passing: still fine
      seen.push_back(p.line());
      MessagePtr hello = p.message();
      if (!hello) return;
      MessagePtr reply = Peer::busReturn(hello.get());
      const char* name = ":1.9";
      dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      p.sendMessage(reply.get());
      p.untilClosed();
    });
    auto opened = Open(server.address(), 10s);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(opened.value()->UniqueName(), ":1.9");
    EXPECT_FALSE(opened.value()->unixFdPassing());
  }
  const std::string uid = support::hex(std::to_string(::geteuid()));
  std::vector<std::string> want = {"AUTH", "AUTH DBUS_COOKIE_SHA1 " + uid, "AUTH EXTERNAL " + uid,
                                   "NEGOTIATE_UNIX_FD", "BEGIN"};
  EXPECT_EQ(seen, want);
}

TEST(BusClient, SetUpIsBounded) {
  {
    FakeServer server([](Peer& p) { p.untilClosed(); });
    auto opened = Open(server.address(), 300ms);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "dbus: authentication timed out");
  }
  {
    FakeServer server([](Peer& p) {
      if (!p.acceptAuth()) return;
      p.untilClosed();  // Hello never answered
    });
    auto opened = Open(server.address(), 300ms);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, support::replyTimedOut("org.freedesktop.DBus.Hello"));
  }
}

// Hello is answered by the bus: an answer with the same serial from any other
// sender is passed over, whether it would register or refuse the client.
TEST(BusClient, HelloRepliesCountOnlyFromTheBus) {
  struct {
    const char* name;
    bool busRefuses;
    std::string want;  // the unique name, or the error text
  } cases[] = {{"the bus answers", false, ":1.42"}, {"the bus refuses", true, "go away"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      if (!p.acceptAuth()) return;
      MessagePtr hello = p.message();
      if (!hello) return;
      // Another connection's answers first: a name of its choosing, a refusal.
      MessagePtr forged(dbus_message_new_method_return(hello.get()));
      const char* name = ":1.666";
      dbus_message_append_args(forged.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      dbus_message_set_sender(forged.get(), ":1.7");
      p.sendMessage(forged.get());
      MessagePtr forgedError(dbus_message_new_error(hello.get(), "org.example.Error", "forged"));
      p.sendMessage(forgedError.get());  // no sender at all
      MessagePtr real;
      if (c.busRefuses) {
        real.reset(dbus_message_new_error(hello.get(), "org.freedesktop.DBus.Error.AccessDenied", "go away"));
        dbus_message_set_sender(real.get(), support::kBusSender);
      } else {
        real = Peer::busReturn(hello.get());
        const char* own = ":1.42";
        dbus_message_append_args(real.get(), DBUS_TYPE_STRING, &own, DBUS_TYPE_INVALID);
      }
      p.sendMessage(real.get());
      p.untilClosed();
    });
    auto opened = Open(server.address(), 10s);
    EXPECT_EQ(opened.ok() ? opened.value()->UniqueName() : opened.error().text, c.want);
  }
}

// A reply that carries descriptors is matched like any other, and what it
// carried is closed at once; so is what a call or a stale reply brought.
TEST(BusClient, DescriptorsThatComeWithMessagesAreClosed) {
  sentrun::UniqueFd witness(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(witness.valid());
  const int fd = witness.get();
  std::promise<void> answered;
  FakeServer server([&](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    MessagePtr call = p.message();
    if (!call) return;
    // A call from a service, a stale reply, then the reply, each with descriptors.
    MessagePtr frob(dbus_message_new_method_call(":1.42", "/obj", "org.example.X", "Frob"));
    dbus_message_append_args(frob.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    p.sendMessage(frob.get(), {fd});
    MessagePtr stale(dbus_message_new_method_return(call.get()));
    dbus_message_set_reply_serial(stale.get(), 9999);
    dbus_message_append_args(stale.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    p.sendMessage(stale.get(), {fd, fd});
    MessagePtr reply(dbus_message_new_method_return(call.get()));
    dbus_message_append_args(reply.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    p.sendMessage(reply.get(), {fd});
    // libdbus keeps a copy of every descriptor appended: these go now, so
    // that only what the client holds is counted.
    frob.reset();
    stale.reset();
    reply.reset();
    MessagePtr unknown = p.message();  // the client's answer to Frob
    if (unknown) answered.set_value();
    p.untilClosed();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // The descriptors this process has open before the call.
  const size_t before = support::openDescriptors().size();
  auto st = callGrant(*opened.value(), "/obj", ":1.5", 10s);
  EXPECT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(support::openDescriptors().size(), before);
  EXPECT_FALSE(opened.value()->closed());
}

TEST(BusClient, IncomingTrafficWhileWaitingIsHandled) {
  std::vector<std::string> answers;
  {
  FakeServer server([&](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    MessagePtr call = p.message();
    if (!call) return;
    // A signal, a Ping, an unknown method, a stale reply and a malformed but
    // framed message come first; the reply to the call comes last.
    MessagePtr sig(dbus_message_new_signal("/x", "org.example.S", "Changed"));
    p.sendMessage(sig.get());
    MessagePtr ping(dbus_message_new_method_call(":1.42", "/", DBUS_INTERFACE_PEER, "Ping"));
    p.sendMessage(ping.get());
    MessagePtr other(dbus_message_new_method_call(":1.42", "/obj", "org.example.X", "Frob"));
    p.sendMessage(other.get());
    MessagePtr stale(dbus_message_new_method_return(call.get()));
    dbus_message_set_reply_serial(stale.get(), 9999);
    p.sendMessage(stale.get());
    MessagePtr bad(dbus_message_new_method_return(call.get()));
    const char* text = "abc";
    dbus_message_append_args(bad.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    std::string bytes = Peer::bytesOf(bad.get(), 500);
    bytes[bytes.size() - 2] = '\xff';  // the string's last byte: no longer UTF-8
    p.send(bytes);
    for (int i = 0; i < 2; ++i) {
      MessagePtr a = p.message();
      if (!a) return;
      answers.push_back(fmt::format("{} {}", dbus_message_type_to_string(dbus_message_get_type(a.get())),
                                    dbus_message_get_error_name(a.get()) ? dbus_message_get_error_name(a.get()) : ""));
    }
    MessagePtr reply(dbus_message_new_method_return(call.get()));
    p.sendMessage(reply.get());
    p.untilClosed();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened.value()->UniqueName(), ":1.42");
  auto st = callGrant(*opened.value(), "/obj", ":1.5");
  EXPECT_TRUE(st.ok()) << st.error().text;
  }
  std::vector<std::string> want = {"method_return ", "error org.freedesktop.DBus.Error.UnknownMethod"};
  EXPECT_EQ(answers, want);
}

TEST(BusClient, CallTimeoutLeavesTheConnectionUsable) {
  FakeServer server([](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    MessagePtr first = p.message();  // left unanswered until the second call
    MessagePtr second = p.message();
    if (!first || !second) return;
    MessagePtr late(dbus_message_new_method_return(first.get()));
    p.sendMessage(late.get());
    MessagePtr err(dbus_message_new_error(second.get(), "org.example.Error", "denied :1.5"));
    p.sendMessage(err.get());
    p.untilClosed();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();
  auto st = callGrant(conn, "/obj", ":1.5", 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, support::replyTimedOut("org.example.Grant.SetAllowCaller"));
  EXPECT_FALSE(conn.closed());
  // The late reply to the first call must not be taken for the second's.
  auto second = callGrant(conn, "/obj", ":1.5");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "denied :1.5");
}

TEST(BusClient, ServerDyingMidCallClosesTheConnection) {
  FakeServer server([](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    p.message();  // the call arrives, then the server is gone
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();
  auto st = callGrant(conn, "/obj", ":1.5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "EOF");
  EXPECT_TRUE(conn.closed());
  auto later = callGrant(conn, "/obj", ":1.5");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text, support::kConnectionClosed);
}

// A bus that answers a call and is gone right after: the next call must find
// it gone before it sends anything, and fail as closed like every later one,
// not with whatever writing into a dead socket says.
TEST(BusClient, BusGoneRightAfterAReplyIsFoundBeforeTheNextCall) {
  std::promise<void> hungUp;
  FakeServer server([&hungUp](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    MessagePtr call = p.message();
    if (!call) return;
    MessagePtr reply(dbus_message_new_method_return(call.get()));
    p.sendMessage(reply.get());
    p.hangUp();
    hungUp.set_value();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();
  ASSERT_TRUE(callGrant(conn, "/obj", ":1.5").ok());
  ASSERT_EQ(hungUp.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(conn.closed());  // nothing has been read since the reply
  for (const char* path : {"/obj", "not a path"}) {
    auto st = callGrant(conn, path, ":1.5");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, support::kConnectionClosed) << path;
  }
  EXPECT_TRUE(conn.closed());
}

// A bus whose connection fails otherwise than by ending it (here it goes away
// with bytes of the client's unread, which the client's next read is told
// as a reset): the call that finds it says what failed, and every later one
// finds the connection closed.
TEST(BusClient, AFailedReadBeforeACallSaysWhatFailed) {
  FakeServer server([](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    MessagePtr call = p.message();
    if (!call) return;
    // A call of the bus's own comes before the reply: the client answers it
    // while it waits, and the answer stays unread when the connection closes.
    MessagePtr ping(dbus_message_new_method_call(DBUS_SERVICE_DBUS, "/", DBUS_INTERFACE_PEER, "Ping"));
    dbus_message_set_sender(ping.get(), DBUS_SERVICE_DBUS);
    p.sendMessage(ping.get());
    MessagePtr reply(dbus_message_new_method_return(call.get()));
    p.sendMessage(reply.get());
    (void)p.sentMore();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();
  ASSERT_TRUE(callGrant(conn, "/obj", ":1.5").ok());
  server.join();  // the script has returned, and the connection is closed
  auto st = callGrant(conn, "/obj", ":1.5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "read: connection reset by peer");
  EXPECT_TRUE(conn.closed());
  auto later = callGrant(conn, "/obj", ":1.5");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text, support::kConnectionClosed);
}

// ---------------------------------------------------------------------------
// Whose a connection name is.

namespace {

sentrun::process::Process held(pid_t pid) { return sentrun::process::pin(pid).value(); }

// A process of this test that waits to be killed; with depth > 0, the one
// that many forks below it (the processes between wait too, and each dies
// with the one above it). Gives the pid of the process at the bottom through
// a pipe.
struct Waiter {
  explicit Waiter(int depth = 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    top = support::forkHelper([&] {
      ::setpgid(0, 0);
      waitBelow(depth, p[1]);
    });
    ::close(p[1]);
    if (::read(p[0], &bottom, sizeof bottom) != sizeof bottom) throw std::runtime_error("no waiter at the bottom");
    ::close(p[0]);
  }
  // Forks depth more waiters below this one; the one at the bottom says its pid on out.
  [[noreturn]] static void waitBelow(int depth, int out) {
    if (depth > 0) support::forkHelper([&] { waitBelow(depth - 1, out); });
    if (depth == 0) {
      const pid_t self = ::getpid();
      (void)!::write(out, &self, sizeof self);
    }
    for (;;) ::pause();
  }
  ~Waiter() {
    // The whole chain, which shares top's process group.
    ::kill(-top, SIGKILL);
    ::waitpid(top, nullptr, 0);
  }
  pid_t top = -1;
  pid_t bottom = -1;
};

}  // namespace

// dbus-daemon 1.14 gives only an id: the check walks from it, once the bus has
// shown that it counts ids as this process does.
TEST(OwnerCheck, TheBusNamesTheProcessThatHoldsTheName) {
  Daemon bus;
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();

  auto own = conn.GetConnectionCredentials(BusName{conn.UniqueName()}, 10s);
  ASSERT_TRUE(own.ok()) << own.error().text;
  EXPECT_EQ(own.value().processId, static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(own.value().processFd.valid());
  auto nobody = conn.GetConnectionCredentials(BusName{":1.9999"}, 10s);
  ASSERT_FALSE(nobody.ok());
  const std::string noSuchName = nobody.error().text;
  EXPECT_NE(noSuchName.find(":1.9999"), std::string::npos) << noSuchName;

  // This process holds the connection: it passes as the started process
  // itself, and not for a process it did not start (one beside it).
  Waiter other;
  struct {
    std::string name;
    pid_t child;
    std::string error;  // "" for success
  } cases[] = {
      {conn.UniqueName(), ::getpid(), ""},
      {conn.UniqueName(), other.top,
       support::notTheChildsName(conn.UniqueName(), ::getpid())},
      {":1.9999", ::getpid(), support::nameUncheckable(":1.9999", noSuchName)},
      {"org.freedesktop.DBus", ::getpid(), support::nameUncheckable("org.freedesktop.DBus", support::kNotAUniqueName)},
      {std::string(":1.\xff"), ::getpid(),
       support::nameUncheckable(":1.\xff", support::invalidMessage("invalid string argument"))},
  };
  for (auto& c : cases) {
    auto st = sentrun::grant::checkNameOwner(conn, c.name, held(c.child), 10s);
    EXPECT_EQ(st.ok() ? "" : st.error().text, c.error) << c.name;
  }
  EXPECT_FALSE(conn.closed());
}

// A bus that gives the holder as a pidfd: processes are compared, whatever
// id the bus reports beside it; the bus's own view of this process decides
// whether any id from it can be trusted; only the bus's own answers count.
TEST(OwnerCheck, AProcessDescriptorFromTheBusIsComparedAsAProcess) {
  Waiter child;        // the started program
  Waiter grandchild(2);  // a process two forks below another start
  Waiter beside;       // a process that is not the child's
  const pid_t ended = support::forkHelper([] {});
  sentrun::UniqueFd endedFd = std::move(sentrun::process::pin(ended).value().pidfd);
  ::waitpid(ended, nullptr, 0);
  sentrun::UniqueFd notAProcess(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const pid_t self = ::getpid();
  const uint32_t selfId = static_cast<uint32_t>(self);

  struct Answer {
    std::optional<uint32_t> id;
    std::vector<int> fds;
  };
  auto pidfd = [](pid_t pid) { return sentrun::process::pin(pid).value().pidfd.release(); };
  const int selfFd = pidfd(self), childFd = pidfd(child.top), besideFd = pidfd(beside.top),
            bottomFd = pidfd(grandchild.bottom);
  struct {
    const char* name;
    Answer own, holder;
    bool forgedFirst = false;  // another sender answers the holder query first, naming the child
    pid_t started = 0;         // 0: child
    std::string error;         // "" for success; "~" prefix: the text begins with the rest
  } cases[] = {
      {"the child's own descriptor, any id", {selfId, {selfFd}}, {1, {childFd}}},
      {"a descriptor far below the start", {selfId, {selfFd}}, {1, {bottomFd}}, false, grandchild.top},
      {"another process, the child's id", {selfId, {selfFd}}, {static_cast<uint32_t>(child.top), {besideFd}}, false, 0,
       support::notTheChildsName(":1.77", beside.top)},
      {"a process that has ended", {selfId, {selfFd}}, {static_cast<uint32_t>(child.top), {endedFd.get()}}, false, 0,
       support::notTheChildsName(":1.77", "a process that has ended")},
      {"a forged answer from another sender", {selfId, {selfFd}}, {static_cast<uint32_t>(child.top), {besideFd}}, true, 0,
       support::notTheChildsName(":1.77", beside.top)},
      {"two descriptors", {selfId, {selfFd}}, {1, {childFd, childFd}}, false, 0,
       support::nameUncheckable(":1.77", "dbus: the credentials carry 2 descriptors, and which is the process "
                                         "cannot be told")},
      {"no process descriptor", {selfId, {selfFd}}, {1, {notAProcess.get()}}, false, 0,
       "~" + support::nameUncheckable(":1.77", "read /proc/self/fdinfo/")},
      {"ids from another pid namespace", {4242, {}}, {static_cast<uint32_t>(child.top), {}}, false, 0,
       support::nameUncheckable(":1.77", support::busSeesAnotherLauncher("4242", std::to_string(self)))},
      {"a descriptor for the launcher that is not the launcher", {selfId, {besideFd}}, {1, {childFd}}, false, 0,
       support::nameUncheckable(":1.77", "the bus's process descriptor for the launcher names another process")},
      {"no id at all", {std::nullopt, {}}, {1, {}}, false, 0,
       support::nameUncheckable(":1.77", "the bus gives no process id")},
      {"ids only, the child's", {selfId, {}}, {static_cast<uint32_t>(child.top), {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](Peer& p) {
      if (!p.acceptAuthAndHello(":1.1")) return;
      while (MessagePtr call = p.message()) {
        const char* name = nullptr;
        dbus_message_get_args(call.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        const Answer& a = std::string(name ? name : "") == ":1.1" ? c.own : c.holder;
        if (&a == &c.holder && c.forgedFirst) {
          MessagePtr forged = Peer::credentialsReply(call.get(), static_cast<uint32_t>(child.top), {childFd});
          dbus_message_set_sender(forged.get(), ":1.9");
          p.sendMessage(forged.get(), {childFd});
        }
        MessagePtr reply = Peer::credentialsReply(call.get(), a.id, a.fds);
        p.sendMessage(reply.get(), a.fds);
      }
    });
    auto opened = Open(server.address(), 10s);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto st = sentrun::grant::checkNameOwner(*opened.value(), ":1.77", held(c.started ? c.started : child.top), 10s);
    std::string got = st.ok() ? "" : st.error().text;
    if (c.error.starts_with("~"))
      EXPECT_EQ(got.rfind(c.error.substr(1), 0), 0u) << got;
    else
      EXPECT_EQ(got, c.error);
  }
  for (int fd : {selfFd, childFd, besideFd, bottomFd}) ::close(fd);
}

// ---------------------------------------------------------------------------
// The grant stage over a real bus.

TEST(Grant, EveryEntryIsTriedInOrderAndFailuresAreWarnings) {
  Daemon bus;
  Service service(bus);
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;

  sentrun::UniqueMsg msg;
  msg.UniqueName = ":1.77";
  msg.DestList = {
      {"org.example.Grant", "/obj", "org.example.Grant"},
      {"org.example.Grant", "obj", "org.example.Grant"},
      {"org.example.Grant", "bad", "bad."},
      {"org.example.Grant", "/obj", "org.example."},
      {"org.example.Grant", "/deny", "org.example.Grant"},
      {"org.example.Grant", "/empty", ""},
      {"org.example.Nobody", "/obj", "org.example.Grant"},
      {"", "/obj", "org.example.Grant"},
      {"org.example.Grant", "/obj", "org.example.Grant"},
  };
  std::vector<std::string> lines;
  sentrun::Result<std::vector<sentrun::Status>> outcomes{std::vector<sentrun::Status>{}};
  {
    support::LogCapture capture;
    outcomes = sentrun::grant::setServiceAllowCall(*opened.value(), msg, {}, 10s);
    lines = capture.lines;
  }

  // Every call's outcome, in list order: what each warning said, or none.
  ASSERT_TRUE(outcomes.ok());
  ASSERT_EQ(lines.size(), 15u);
  std::vector<std::string> answered;
  for (const auto& st : outcomes.value()) answered.push_back(st.ok() ? "accepted" : "<warning> " + st.error().text);
  EXPECT_EQ(answered, (std::vector<std::string>{"accepted", lines[2], lines[4], lines[6], lines[8], "accepted",
                                                lines[11], lines[13], "accepted"}));
  // The bus answers for a name nobody owns with its own text.
  EXPECT_EQ(lines[11].rfind("<warning> ", 0), 0u) << lines[11];
  EXPECT_NE(lines[11].find("org.example.Nobody"), std::string::npos) << lines[11];
  const std::string granted = "<debug> " + support::grantCall("org.example.Grant");
  std::vector<std::string> want = {
      granted,
      granted,
      "<warning> " + support::kInvalidPathName,
      "<debug> " + support::grantCall("bad."),
      "<warning> " + support::kInvalidPathName,
      "<debug> " + support::grantCall("org.example."),
      "<warning> " + support::kInvalidInterfaceName,
      granted,
      "<warning> denied :1.77",
      "<debug> " + support::grantCall(""),
      granted,
      lines[11],
      granted,
      "<warning> " + support::kInvalidDestinationName,
      granted,
  };
  EXPECT_EQ(lines, want);

  auto got = service.calls();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/obj");
  EXPECT_EQ(got[1].path, "/deny");
  EXPECT_EQ(got[2].path, "/empty");
  EXPECT_EQ(got[2].iface, "-");  // no interface field at all
  EXPECT_EQ(got[3].path, "/obj");
  for (const auto& r : got) {
    EXPECT_EQ(r.member, "SetAllowCaller");
    EXPECT_EQ(r.arg, ":1.77");
  }
}

// What must hold before each call is asked after the call's debug line and
// before anything is sent; once it fails, nothing more is sent and its error
// is what the stage gives back.
TEST(Grant, EachCallWaitsForWhatMustHoldBeforeIt) {
  Daemon bus;
  Service service(bus);
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  sentrun::UniqueMsg msg{":1.77",
                         {{"org.example.Grant", "/obj", "org.example.Grant"},
                          {"org.example.Grant", "/deny", "org.example.Grant"},
                          {"org.example.Grant", "/empty", ""}},
                         ""};
  int asked = 0;
  std::vector<std::string> lines;
  sentrun::Result<std::vector<sentrun::Status>> st{std::vector<sentrun::Status>{}};
  {
    support::LogCapture capture;
    st = sentrun::grant::setServiceAllowCall(
        *opened.value(), msg,
        [&]() -> sentrun::Status {
          if (++asked == 2) return sentrun::Error{"not now"};
          return {};
        },
        10s);
    lines = capture.lines;
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "not now");
  EXPECT_EQ(asked, 2);
  const std::string granted = "<debug> " + support::grantCall("org.example.Grant");
  EXPECT_EQ(lines, (std::vector<std::string>{granted, granted}));
  auto got = service.calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/obj");
}

TEST(Grant, LostConnectionFailsTheRestAtOnce) {
  FakeServer server([](Peer& p) {
    if (!p.acceptAuthAndHello()) return;
    p.message();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;

  sentrun::UniqueMsg msg{":1.5", {{"a.b", "/x", "a.b"}, {"a.b", "/y", "a.b"}, {"a.b", "/z", "a.b"}}, ""};
  std::vector<std::string> lines;
  {
    support::LogCapture capture(sentrun::log::kWarning);
    (void)sentrun::grant::setServiceAllowCall(*opened.value(), msg, {}, 10s);
    lines = capture.lines;
  }

  std::vector<std::string> want = {"<warning> EOF", "<warning> " + support::kConnectionClosed,
                                   "<warning> " + support::kConnectionClosed};
  EXPECT_EQ(lines, want);
}
