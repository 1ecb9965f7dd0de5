// Whatever another user of the bus sends the launcher's connection, and the
// bus passes on as it is, is read or passed over: it never costs the run its
// connection.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/fake_bus.hpp"
#include "support/wire.hpp"
#include "util/sys.hpp"

using namespace e2e;

namespace {

// A unicast signal from another connection to the launcher's, carrying one
// descriptor and a header field that no version of the format defines
// (code 100) holding a variant of a variant: a valid message, which
// dbus-broker passes on unchanged.
std::string foreignSignal(const std::string& to) {
  support::MessagePtr m(dbus_message_new_signal("/org/example/Other", "org.example.Other", "Hello"));
  dbus_message_set_sender(m.get(), ":1.9");
  dbus_message_set_destination(m.get(), to.c_str());
  sentrun::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int fd = null.get();
  dbus_message_append_args(m.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
  return support::withHeaderField(support::Peer::bytesOf(m.get(), 900), 100, "v", [](support::WireWriter& w) {
    w.sig("v");
    w.sig("s");
    w.str("from another user of the bus");
  });
}

}  // namespace

// Before every answer the bus gives the launcher, such a signal arrives. The
// owner check and the grant go through, and the child is told it is ready.
TEST_F(LauncherTest, MessagesOfAnyShapeFromOtherBusUsersArePassedOver) {
  const std::string launcherName = ":1.1";
  std::vector<std::string> granted;
  {
    support::FakeServer bus(kBusSocket, [&](support::Peer& p) {
      if (!p.acceptAuthAndHello(launcherName)) return;
      const pid_t launcher = p.clientPid();
      const std::string signal = foreignSignal(launcherName);
      sentrun::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      while (support::MessagePtr call = p.message()) {
        p.sendBytes(signal, {null.get()});
        const char* member = dbus_message_get_member(call.get());
        const char* arg = nullptr;
        dbus_message_get_args(call.get(), nullptr, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
        const std::string name = arg ? arg : "";
        if (member && std::string(member) == "SetAllowCaller") {
          granted.push_back(name);
          support::MessagePtr reply(dbus_message_new_method_return(call.get()));
          dbus_message_set_sender(reply.get(), ":1.2");
          p.sendMessage(reply.get());
          continue;
        }
        const pid_t holder = name == launcherName ? launcher : childPid();
        p.sendMessage(support::Peer::credentialsReply(call.get(), static_cast<uint32_t>(holder)).get());
      }
    });
    auto r = run("root", {"--notify-out", notifyOut, "--message",
                          startMessage({dest("org.example.A", "/a", "org.example.A")}, ":1.77")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern()});
  }
  EXPECT_EQ(granted, std::vector<std::string>{":1.77"});
  EXPECT_TRUE(toldReady());
}
