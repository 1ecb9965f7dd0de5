// The child's side of the sentrun start-up handshake.
//
// A program started by sentrun finds two descriptors in its last four
// arguments ("--fd1" "3" "--fd2" "4"): it writes its start-up message to the
// first in one write, then reads the readiness message from the second.
//
// The unique name in the start-up message is the name of the program's own
// connection to the system bus: the program connects to the system bus
// itself, before it sends the message, keeps that connection open, and
// reports the name the bus gave it (with libdbus, dbus_bus_get_unique_name()
// of the connection from dbus_bus_get_private(DBUS_BUS_SYSTEM, ...)). Before
// it grants anything, the launcher asks the bus which process holds that
// name; when it is neither the program nor a process the program started,
// nothing is granted and the program is killed. Then every listed service is
// asked to accept calls from that connection (and only from it). With an
// empty list of services nothing is granted and the name is not checked.
//
// The readiness message comes once the launcher has asked the last service,
// whatever the services answered: a refusal or a failure is only logged by the
// launcher and never reaches the program. It says that the launcher is done
// and that the program was not killed; it does not say that any service
// accepted the program. A program learns that from the service: its calls
// are served, or refused with the service's error.
//
// Installed as one header and one static library; build with
//   c++ -o prog prog.cpp $(pkg-config --cflags --libs sentrun-child)
// A typical child:
//   std::string why;
//   auto hs = sentrun::child::parseArgs(argc, argv, &why);
//   if (!hs) { /* not started by sentrun: why says what is wrong */ }
//   DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);  // kept open
//   std::string myUniqueName = dbus_bus_get_unique_name(bus);
//   auto msg = sentrun::child::encodeStartup(myUniqueName, {{"org.example.Svc", "/org/example/Svc", "org.example.Svc"}});
//   if (!sentrun::child::sendStartup(hs->startupFd, msg, &why)) { ... }
//   if (!sentrun::child::waitReady(hs->notifyFd, std::chrono::seconds(30), &why)) { ... }
//   // the launcher is done: call the services; one that refused the grant
//   // answers with an error
// A program that cannot start sends its reason as the error message
// (encodeStartup's third argument); the launcher logs it and kills the program.
// Every function reports its failure as a sentence in *error and throws nothing.
//
// The exit status that the caller of sentrun sees (the program's own never
// reaches it; the launcher does not wait for the program):
//   0  the launcher reached the end of its run and left the program running:
//      it wrote the readiness message, or its write failed, which is only
//      logged (the program then reads end of file without the message).
//      Also when a service refused the grant, which is only logged. And for
//      -h, which starts nothing.
//   1  the usage line was printed (no "--" or no program), or the run failed,
//      and the program, if it had started, was killed with SIGKILL: the
//      program was not admitted, the launcher lacks CAP_SETGID, the program
//      could not be started, its start-up message did not arrive within 5
//      seconds, did not decode or carried an error message, a group could not
//      be added (an empty --group among them), the capability could not be
//      lowered or given up, the system bus could not be reached, the unique
//      name is not held by the program or a process below it or cannot be
//      checked, or, run through the file capability by an ordinary user, the
//      system log could not take the run's records before the groups were set
//      or a SetAllowCaller call was sent.
//   2  the options before "--" could not be parsed; nothing was started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sentrun_handshake.hpp"

namespace sentrun::child {

struct Handshake {
  int startupFd = -1;  // where the start-up message goes (always 3 today)
  int notifyFd = -1;   // where the readiness message arrives (always 4 today)
  std::vector<std::string> args;  // the caller's arguments, without argument zero and the suffix
};

// Reads the argument suffix; nullopt with a reason when it is missing or malformed.
std::optional<Handshake> parseArgs(int argc, char** argv, std::string* error = nullptr);

// One service that must accept this program as a caller: bus name, object
// path, and the interface that carries SetAllowCaller.
using Destination = DbusMsg;

// The start-up message as JSON text, every string escaped.
std::string encodeStartup(const std::string& uniqueName, const std::vector<Destination>& dests,
                          const std::string& errorMsg = "");

// Writes the whole message in one write; false with a reason when the write
// fails, is short, or the message exceeds 4096 bytes.
bool sendStartup(int fd, const std::string& message, std::string* error = nullptr);

// Waits for the readiness message and end of file, at most `bound` (zero: no
// bound). True when {"Result":true,...} arrived: the launcher has asked every
// listed service, whatever they answered. `raw` receives the bytes read.
bool waitReady(int fd, std::chrono::milliseconds bound, std::string* error = nullptr, std::string* raw = nullptr);

}  // namespace sentrun::child
