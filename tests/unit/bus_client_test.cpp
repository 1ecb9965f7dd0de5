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
#include "grant/grant.hpp"
#include "log/logger.hpp"
#include "support/directory.hpp"
#include "support/log_capture.hpp"
#include "support/socket.hpp"
#include "support/socket_peer.hpp"

using namespace std::chrono_literals;
using sentrun::bus::BusName;
using sentrun::bus::Connection;
using sentrun::bus::InterfaceName;
using sentrun::bus::ObjectPath;
using sentrun::bus::Open;

namespace {

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, saved_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// ---------------------------------------------------------------------------
// A real dbus-daemon with a configuration of the test's own.

class Daemon {
 public:
  // auth: the <auth> mechanism to allow, or empty for the daemon's default set.
  explicit Daemon(const std::string& auth = "") {
    std::string log = dir_.path("daemon.log");
    socket_ = dir_.path("bus");
    std::ofstream conf(dir_.path("bus.conf"));
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         << "<busconfig><type>custom</type>\n"
         << "<listen>unix:path=" << socket_ << "</listen>\n"
         << "<listen>tcp:host=127.0.0.1,port=0,family=ipv4</listen>\n"
         << "<listen>nonce-tcp:host=127.0.0.1,port=0,family=ipv4</listen>\n"
         << (auth.empty() ? "" : "<auth>" + auth + "</auth>\n")
         << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>\n"
         << "</busconfig>\n";
    conf.close();

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string conf_arg = "--config-file=" + dir_.path("bus.conf");
    std::string home = "HOME=" + dir_.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 3);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      const char* argv[] = {"/usr/bin/dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address=3", nullptr};
      const char* envp[] = {home.c_str(), "PATH=/usr/bin:/bin", nullptr};
      ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    ::close(p[1]);
    std::string out;
    char buf[1024];
    while (out.find('\n') == std::string::npos && support::readable(p[0], 20s)) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (out.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
    out.erase(out.find('\n'));
    size_t start = 0;
    while (start <= out.size()) {
      size_t end = out.find(';', start);
      std::string entry = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (entry.rfind("tcp:", 0) == 0) tcp_ = entry;
      if (entry.rfind("nonce-tcp:", 0) == 0) nonceTcp_ = entry;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string unixAddress() const { return "unix:path=" + socket_; }
  const std::string& tcpAddress() const { return tcp_; }
  const std::string& nonceTcpAddress() const { return nonceTcp_; }
  const std::string& home() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  std::string socket_, tcp_, nonceTcp_;
  pid_t pid_ = -1;
};

// A service on the daemon, written with libdbus's own connection, that
// records every SetAllowCaller it gets. It refuses the path /deny with
// org.example.Error "denied <arg>", and the path /bare with an error that
// carries no text.
class Service {
 public:
  struct Record {
    std::string path, iface, member, arg;
  };

  Service(const std::string& address, const std::string& name) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, name, ready = std::move(ready)]() mutable {
      DBusError err;
      dbus_error_init(&err);
      DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
      if (c == nullptr || !dbus_bus_register(c, &err) ||
          dbus_bus_request_name(c, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        ready.set_value(std::string("service failed: ") + (err.message ? err.message : "?"));
        dbus_error_free(&err);
        if (c) dbus_connection_close(c), dbus_connection_unref(c);
        return;
      }
      ready.set_value("");
      while (!stop_) {
        dbus_connection_read_write(c, 50);
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
          handle(c, m);
          dbus_message_unref(m);
        }
      }
      dbus_connection_close(c);
      dbus_connection_unref(c);
    });
    std::string problem = started.get();
    if (!problem.empty()) {
      thread_.join();
      throw std::runtime_error(problem);
    }
  }
  ~Service() {
    stop_ = true;
    thread_.join();
  }

  std::vector<Record> records() {
    std::lock_guard g(lock_);
    return records_;
  }

 private:
  void handle(DBusConnection* c, DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    Record r;
    r.path = dbus_message_get_path(m) ? dbus_message_get_path(m) : "";
    r.iface = dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "(none)";
    r.member = dbus_message_get_member(m) ? dbus_message_get_member(m) : "";
    const char* arg = nullptr;
    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) r.arg = arg;
    {
      std::lock_guard g(lock_);
      records_.push_back(r);
    }
    DBusMessage* reply;
    if (r.path == "/deny")
      reply = dbus_message_new_error(m, "org.example.Error", ("denied " + r.arg).c_str());
    else if (r.path == "/bare")
      reply = dbus_message_new_error(m, "org.example.Bare", nullptr);
    else
      reply = dbus_message_new_method_return(m);
    dbus_connection_send(c, reply, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(reply);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Record> records_;
};

// ---------------------------------------------------------------------------
// A scripted fake server: one connection on a unix socket, handled by a script.

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // Reads until n bytes are buffered; false on end of file or a long silence.
  bool need(size_t n) {
    char buf[4096];
    while (buf_.size() < n) {
      if (!support::readable(fd_, 10s)) return false;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return false;
      buf_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  bool nulByte() {
    if (!need(1) || buf_[0] != '\0') return false;
    buf_.erase(0, 1);
    return true;
  }
  std::string line() {
    while (buf_.find("\r\n") == std::string::npos)
      if (!need(buf_.size() + 1)) return "<eof>";
    size_t end = buf_.find("\r\n");
    std::string l = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return l;
  }
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void sendLine(const std::string& l) { send(l + "\r\n"); }

  MessagePtr message() {
    while (true) {
      if (buf_.size() >= 16) {
        int n = dbus_message_demarshal_bytes_needed(buf_.data(), static_cast<int>(buf_.size()));
        if (n < 0) return nullptr;
        if (n > 0 && static_cast<size_t>(n) <= buf_.size()) {
          MessagePtr m(dbus_message_demarshal(buf_.data(), n, nullptr));
          buf_.erase(0, static_cast<size_t>(n));
          return m;
        }
      }
      if (!need(buf_.size() + 1)) return nullptr;
    }
  }
  static std::string bytesOf(DBusMessage* m, uint32_t serial) {
    dbus_message_set_serial(m, serial);
    char* data;
    int len;
    dbus_message_marshal(m, &data, &len);
    std::string out(data, static_cast<size_t>(len));
    dbus_free(data);
    return out;
  }
  void sendMessage(DBusMessage* m) { send(bytesOf(m, ++serial_)); }

  // The whole happy authentication, then Hello answered with :1.42.
  bool acceptAuthAndHello() {
    if (!nulByte() || line() != "AUTH") return false;
    sendLine("REJECTED EXTERNAL");
    if (line().rfind("AUTH EXTERNAL ", 0) != 0) return false;
    sendLine("OK 0123456789abcdef0123456789abcdef");
    if (line() != "NEGOTIATE_UNIX_FD") return false;
    sendLine("AGREE_UNIX_FD");
    if (line() != "BEGIN") return false;
    MessagePtr hello = message();
    if (!hello || std::strcmp(dbus_message_get_member(hello.get()), "Hello") != 0) return false;
    MessagePtr reply(dbus_message_new_method_return(hello.get()));
    const char* name = ":1.42";
    dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    sendMessage(reply.get());
    return true;
  }
  // Ends the connection from this side at once: the client reads end of file.
  void hangUp() { ::shutdown(fd_, SHUT_RDWR); }
  // Waits until the client closes its end.
  void untilClosed() {
    while (need(buf_.size() + 1)) {
    }
  }

 private:
  int fd_;
  std::string buf_;
  uint32_t serial_ = 100;
};

class FakeServer final : public support::SocketPeer {
 public:
  explicit FakeServer(std::function<void(Peer&)> script) : FakeServer(std::make_unique<support::TempDir>(), std::move(script)) {}
  ~FakeServer() override { stop(); }
  std::string address() const { return "unix:path=" + path(); }

 private:
  FakeServer(std::unique_ptr<support::TempDir> dir, std::function<void(Peer&)> script)
      : SocketPeer(support::bindUnix(SOCK_STREAM, dir->path("s")), dir->path("s")),
        dir_(std::move(dir)),
        script_(std::move(script)) {
    start();
  }
  void serve() override {
    sentrun::UniqueFd fd = accept(20s);
    if (!fd.valid()) return;
    Peer peer(fd.get());
    script_(peer);
  }

  std::unique_ptr<support::TempDir> dir_;
  const std::function<void(Peer&)> script_;
};

// SetAllowCaller(arg) on path, to the name and interface org.example.Grant.
sentrun::Status callGrant(Connection& conn, const std::string& path, const std::string& arg,
                          std::chrono::milliseconds timeout = 10s) {
  return conn.Call(BusName{"org.example.Grant"}, ObjectPath{path}, InterfaceName{"org.example.Grant"},
                   "SetAllowCaller", arg, timeout);
}

}  // namespace

// ---------------------------------------------------------------------------
// Against the real daemon.

TEST(BusClient, UnixConnectionRegistersAndCallsReachTheService) {
  Daemon bus;
  Service service(bus.unixAddress(), "org.example.Grant");

  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();
  EXPECT_EQ(conn.UniqueName().rfind(":1.", 0), 0u) << conn.UniqueName();
  EXPECT_TRUE(conn.unixFdPassing());
  EXPECT_FALSE(conn.closed());

  EXPECT_TRUE(callGrant(conn, "/obj", ":1.77").ok());
  // An interface of several parts, and none at all (the field is then left out).
  EXPECT_TRUE(conn.Call(BusName{"org.example.Grant"}, ObjectPath{"/a/b"}, InterfaceName{"org.example.deep.Iface"}, "SetAllowCaller", "x", 10s).ok());
  EXPECT_TRUE(conn.Call(BusName{"org.example.Grant"}, ObjectPath{"/"}, InterfaceName{""}, "SetAllowCaller", "y", 10s).ok());

  auto deny = callGrant(conn, "/deny", ":1.77");
  ASSERT_FALSE(deny.ok());
  EXPECT_EQ(deny.error().text, "denied :1.77");
  auto bare = callGrant(conn, "/bare", ":1.77");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().text, "org.example.Bare");
  // The bus itself answers for a name nobody owns, with its own text.
  auto absent = conn.Call(BusName{"org.example.Nobody"}, ObjectPath{"/obj"}, InterfaceName{"org.example.Grant"}, "SetAllowCaller", ":1.77", 10s);
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().text.find("org.example.Nobody"), std::string::npos) << absent.error().text;
  EXPECT_FALSE(conn.closed());

  auto got = service.records();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].path, "/obj");
  EXPECT_EQ(got[0].iface, "org.example.Grant");
  EXPECT_EQ(got[0].member, "SetAllowCaller");
  EXPECT_EQ(got[0].arg, ":1.77");
  EXPECT_EQ(got[1].iface, "org.example.deep.Iface");
  EXPECT_EQ(got[1].member, "SetAllowCaller");
  EXPECT_EQ(got[2].path, "/");
  EXPECT_EQ(got[2].iface, "(none)");
  EXPECT_EQ(got[2].member, "SetAllowCaller");
  EXPECT_EQ(got[3].path, "/deny");
  EXPECT_EQ(got[4].path, "/bare");
}

TEST(BusClient, InvalidValuesAreRefusedLocallyAndNothingIsSent) {
  Daemon bus;
  Service service(bus.unixAddress(), "org.example.Grant");
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();

  struct Case {
    std::string dest, path, iface, arg, text;
    std::string member = "SetAllowCaller";
  } cases[] = {
      {"org.example.Grant", "obj", "org.example.Grant", "a", "dbus: invalid message: invalid path name"},
      {"org.example.Grant", "/obj/", "a.b", "a", "dbus: invalid message: invalid path name"},
      {"org.example.Grant", "", "a.b", "a", "dbus: invalid message: invalid path name"},
      {"org.example.Grant", "/o-bj", "a.b", "a", "dbus: invalid message: invalid path name"},
      {"org.example.Grant", std::string("/o\0bj", 5), "a.b", "a",
       "dbus: invalid message: invalid path name"},
      // Path before interface.
      {"org.example.Grant", "bad", "org..x", "a", "dbus: invalid message: invalid path name"},
      // An interface ending with a dot.
      {"org.example.Grant", "/obj", "org.example.", "a",
       "dbus: invalid message: invalid interface name"},
      {"org.example.Grant", "/obj", "single", "a", "dbus: invalid message: invalid interface name"},
      {"org.example.Grant", "/obj", "org.9x", "a", "dbus: invalid message: invalid interface name"},
      {"org.example.Grant", "/obj", std::string(300, 'a') + ".b", "a",
       "dbus: invalid message: invalid interface name"},
      // The member after the interface: one name without a dot.
      {"org.example.Grant", "/obj", "a.b", "a", "dbus: invalid message: invalid member name", "Set.Allow"},
      {"org.example.Grant", "/obj", "a.b", "a", "dbus: invalid message: invalid member name", ""},
      {"org.example.Grant", "/obj", "bad", "a", "dbus: invalid message: invalid interface name", "Set.Allow"},
      // Destination after path, interface and member.
      {"", "bad", "a.b", "a", "dbus: invalid message: invalid path name"},
      {"", "/obj", "bad", "a", "dbus: invalid message: invalid interface name"},
      {"", "/obj", "a.b", "a", "dbus: invalid message: invalid destination name"},
      {"not a name", "/obj", "a.b", "a", "dbus: invalid message: invalid destination name"},
      {"nodots", "/obj", "a.b", "a", "dbus: invalid message: invalid destination name"},
      {":1.2.", "/obj", "a.b", "a", "dbus: invalid message: invalid destination name"},
      // The argument must be a D-Bus string: UTF-8 without a zero byte.
      {"org.example.Grant", "/obj", "a.b", std::string(":1.\0x", 5),
       "dbus: invalid message: invalid string argument"},
      {"org.example.Grant", "/obj", "a.b", "\xff\xfe", "dbus: invalid message: invalid string argument"},
  };
  for (const auto& c : cases) {
    auto st = conn.Call(BusName{c.dest}, ObjectPath{c.path}, InterfaceName{c.iface}, c.member, c.arg, 10s);
    ASSERT_FALSE(st.ok()) << c.path << " " << c.iface << " " << c.member;
    EXPECT_EQ(st.error().text, c.text) << c.dest << " " << c.path << " " << c.iface << " " << c.member;
  }
  EXPECT_FALSE(conn.closed());
  EXPECT_TRUE(conn.Call(BusName{"org.example.Grant"}, ObjectPath{"/after"}, InterfaceName{"a.b"}, "SetAllowCaller", "ok", 10s).ok());
  auto got = service.records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/after");
}

TEST(BusClient, TcpAndNonceTcpAuthenticateWithTheCookie) {
  Daemon bus;
  // EXTERNAL is offered but cannot pass over tcp; the cookie in the keyring
  // that the daemon keeps under HOME must then do.
  ScopedEnv home("HOME", bus.home());
  ASSERT_FALSE(bus.tcpAddress().empty());
  ASSERT_FALSE(bus.nonceTcpAddress().empty());
  for (const auto& address : {bus.tcpAddress(), bus.nonceTcpAddress()}) {
    auto opened = Open(address, 10s);
    ASSERT_TRUE(opened.ok()) << address << ": " << opened.error().text;
    EXPECT_EQ(opened.value()->UniqueName().rfind(":1.", 0), 0u);
    EXPECT_FALSE(opened.value()->unixFdPassing());
    auto st = opened.value()->Call(BusName{"org.freedesktop.DBus"}, ObjectPath{"/org/freedesktop/DBus"}, InterfaceName{"org.freedesktop.DBus.Peer"}, "Ping",
                                   "", 10s);
    // Ping takes no argument: the bus refuses the extra one with its own text,
    // which shows that the call went through and came back.
    EXPECT_FALSE(st.ok());
  }
}

TEST(BusClient, CookieOnlyBusOnUnix) {
  Daemon bus("DBUS_COOKIE_SHA1");
  ScopedEnv home("HOME", bus.home());
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened.value()->UniqueName().rfind(":1.", 0), 0u);
}

TEST(BusClient, CookieWithoutKeyringFailsAuthentication) {
  Daemon bus("DBUS_COOKIE_SHA1");
  support::TempDir empty;
  ScopedEnv home("HOME", empty.path());
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "dbus: authentication failed");
}

TEST(BusClient, AddressEntriesAreTriedInOrder) {
  Daemon bus;
  support::TempDir dir;
  std::string missing = dir.path("none");

  auto second = Open("unix:path=" + missing + ";bogus;" + bus.unixAddress(), 10s);
  ASSERT_TRUE(second.ok()) << second.error().text;

  auto none = Open(bus.unixAddress() + "x;unix:path=" + missing, 10s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "dial unix " + missing + ": connect: no such file or directory");

  auto lastParse = Open("unix:path=" + missing + ";tcp:host=127.0.0.1", 10s);
  ASSERT_FALSE(lastParse.ok());
  EXPECT_EQ(lastParse.error().text, "dbus: unsupported address (must set host and port)");

  auto refused = Open("tcp:host=127.0.0.1,port=1", 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "dial tcp 127.0.0.1:1: connect: connection refused");

  auto nonce = sentrun::bus::parseAddressEntry(bus.nonceTcpAddress());
  ASSERT_TRUE(nonce.ok());
  auto noNonce = Open("nonce-tcp:host=127.0.0.1,port=" + nonce.value().port + ",noncefile=" + missing, 10s);
  ASSERT_FALSE(noNonce.ok());
  EXPECT_EQ(noNonce.error().text, "open " + missing + ": no such file or directory");
}

TEST(BusClient, SystemBusTakesTheAddressFromTheEnvironmentAndIsShared) {
  Daemon bus;
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/x;" + bus.unixAddress());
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
       "dbus: authentication failed"},
      {"EXTERNAL rejected",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.untilClosed();
       },
       "dbus: authentication failed"},
      {"EXTERNAL answered with ERROR, then REJECTED to the CANCEL",
       [](Peer& p) {
         p.nulByte(), p.line();
         p.sendLine("REJECTED EXTERNAL");
         p.line();
         p.sendLine("ERROR \"no\"");
         if (p.line() == "CANCEL") p.sendLine("REJECTED EXTERNAL");
         p.untilClosed();
       },
       "dbus: authentication failed"},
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
      MessagePtr reply(dbus_message_new_method_return(hello.get()));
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
  std::string uid;
  for (char c : std::to_string(::geteuid())) uid += fmt::format("{:02x}", c);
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
      if (!p.nulByte() || p.line() != "AUTH") return;
      p.sendLine("REJECTED EXTERNAL");
      p.line();
      p.sendLine("OK 0123");
      p.line();
      p.sendLine("AGREE_UNIX_FD");
      p.line();
      p.untilClosed();  // Hello never answered
    });
    auto opened = Open(server.address(), 300ms);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "dbus: timed out waiting for reply to org.freedesktop.DBus.Hello");
  }
}

TEST(BusClient, HelloErrorIsTheBusText) {
  FakeServer server([](Peer& p) {
    if (!p.nulByte() || p.line() != "AUTH") return;
    p.sendLine("REJECTED EXTERNAL");
    p.line();
    p.sendLine("OK 0123");
    p.line();
    p.sendLine("AGREE_UNIX_FD");
    p.line();
    MessagePtr hello = p.message();
    if (!hello) return;
    MessagePtr err(dbus_message_new_error(hello.get(), "org.freedesktop.DBus.Error.AccessDenied", "go away"));
    p.sendMessage(err.get());
    p.untilClosed();
  });
  auto opened = Open(server.address(), 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "go away");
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
  EXPECT_EQ(st.error().text, "dbus: timed out waiting for reply to org.example.Grant.SetAllowCaller");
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
  EXPECT_EQ(later.error().text, "dbus: connection closed by user");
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
    EXPECT_EQ(st.error().text, "dbus: connection closed by user") << path;
  }
  EXPECT_TRUE(conn.closed());
}

// ---------------------------------------------------------------------------
// Whose a connection name is.

TEST(OwnerCheck, ParentChainWalk) {
  // A made-up process tree: 30 -> 20 -> 10 -> 1, 40 -> 1, 5 <-> 6 (corrupt), 70 unknown.
  const std::map<pid_t, pid_t> parents = {{30, 20}, {20, 10}, {10, 1}, {40, 1}, {1, 0}, {5, 6}, {6, 5}};
  auto parentOf = [&](pid_t pid) -> std::optional<pid_t> {
    auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  struct {
    pid_t pid, ancestor;
    bool below;
  } cases[] = {
      {10, 10, true},   // the process itself
      {20, 10, true},   // its child
      {30, 10, true},   // its grandchild
      {40, 10, false},  // a process beside it
      {10, 20, false},  // its parent
      {70, 10, false},  // a process whose parent cannot be read
      {5, 10, false},   // a chain that loops ends
      {0, 0, false},    // no process
      {30, -1, false},  // no ancestor
  };
  for (auto& c : cases) {
    EXPECT_EQ(sentrun::grant::isSelfOrDescendant(c.pid, c.ancestor, parentOf), c.below) << c.pid << " under " << c.ancestor;
  }
  EXPECT_EQ(sentrun::grant::procParent(::getpid()), ::getppid());
  EXPECT_EQ(sentrun::grant::procParent(-5), std::nullopt);
}

TEST(OwnerCheck, TheBusNamesTheProcessThatHoldsTheName) {
  Daemon bus;
  auto opened = Open(bus.unixAddress(), 10s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& conn = *opened.value();

  auto own = conn.GetConnectionUnixProcessID(BusName{conn.UniqueName()}, 10s);
  ASSERT_TRUE(own.ok()) << own.error().text;
  EXPECT_EQ(static_cast<pid_t>(own.value()), ::getpid());
  auto nobody = conn.GetConnectionUnixProcessID(BusName{":1.9999"}, 10s);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().text, "Could not get PID of name ':1.9999': no such name");

  // This process holds the connection: it passes as the started process
  // itself, and not for a process it did not start (one beside it).
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    _exit(0);
  }
  struct {
    std::string name;
    pid_t child;
    std::string error;  // "" for success
  } cases[] = {
      {conn.UniqueName(), ::getpid(), ""},
      {conn.UniqueName(), other,
       fmt::format("unique name {} belongs to process {}, not to the started command", conn.UniqueName(), ::getpid())},
      {":1.9999", ::getpid(), "unique name :1.9999 cannot be checked: Could not get PID of name ':1.9999': no such name"},
      {"org.freedesktop.DBus", ::getpid(),
       "unique name org.freedesktop.DBus cannot be checked: not a unique connection name"},
      {std::string(":1.\xff"), ::getpid(), "unique name :1.\xff cannot be checked: dbus: invalid message: invalid string argument"},
  };
  for (auto& c : cases) {
    auto st = sentrun::grant::checkNameOwner(conn, c.name, c.child, 10s);
    EXPECT_EQ(st.ok() ? "" : st.error().text, c.error) << c.name;
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_FALSE(conn.closed());
}

// ---------------------------------------------------------------------------
// The grant stage over a real bus.

TEST(Grant, EveryEntryIsTriedInOrderAndFailuresAreWarnings) {
  Daemon bus;
  Service service(bus.unixAddress(), "org.example.Grant");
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
  {
    support::LogCapture capture;
    sentrun::grant::setServiceAllowCall(*opened.value(), msg, 10s);
    lines = capture.lines;
  }

  ASSERT_EQ(lines.size(), 15u);
  // The bus answers for a name nobody owns with its own text.
  EXPECT_EQ(lines[11].rfind("<warning> ", 0), 0u) << lines[11];
  EXPECT_NE(lines[11].find("org.example.Nobody"), std::string::npos) << lines[11];
  std::vector<std::string> want = {
      "<debug> call org.example.Grant.SetAllowCaller",
      "<debug> call org.example.Grant.SetAllowCaller",
      "<warning> dbus: invalid message: invalid path name",
      "<debug> call bad..SetAllowCaller",
      "<warning> dbus: invalid message: invalid path name",
      "<debug> call org.example..SetAllowCaller",
      "<warning> dbus: invalid message: invalid interface name",
      "<debug> call org.example.Grant.SetAllowCaller",
      "<warning> denied :1.77",
      "<debug> call .SetAllowCaller",
      "<debug> call org.example.Grant.SetAllowCaller",
      lines[11],
      "<debug> call org.example.Grant.SetAllowCaller",
      "<warning> dbus: invalid message: invalid destination name",
      "<debug> call org.example.Grant.SetAllowCaller",
  };
  EXPECT_EQ(lines, want);

  auto got = service.records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/obj");
  EXPECT_EQ(got[1].path, "/deny");
  EXPECT_EQ(got[2].path, "/empty");
  EXPECT_EQ(got[2].iface, "(none)");
  EXPECT_EQ(got[3].path, "/obj");
  for (const auto& r : got) {
    EXPECT_EQ(r.member, "SetAllowCaller");
    EXPECT_EQ(r.arg, ":1.77");
  }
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
    sentrun::grant::setServiceAllowCall(*opened.value(), msg, 10s);
    lines = capture.lines;
  }

  std::vector<std::string> want = {"<warning> EOF", "<warning> dbus: connection closed by user",
                                   "<warning> dbus: connection closed by user"};
  EXPECT_EQ(lines, want);
}
