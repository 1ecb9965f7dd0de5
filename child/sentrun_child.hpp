// The child's side of the sentrun start-up handshake.
//
// A program started by sentrun finds two descriptors in its last four
// arguments ("--fd1" "3" "--fd2" "4"): it writes its start-up message to the
// first in one write, then reads the readiness message from the second.
//
// Installed as one header and one static library; build with
//   c++ -o prog prog.cpp $(pkg-config --cflags --libs sentrun-child)
// A typical child:
//   std::string why;
//   auto hs = sentrun::child::parseArgs(argc, argv, &why);
//   if (!hs) { /* not started by sentrun: why says what is wrong */ }
//   auto msg = sentrun::child::encodeStartup(myUniqueName, {{"org.example.Svc", "/org/example/Svc", "org.example.Svc"}});
//   if (!sentrun::child::sendStartup(hs->startupFd, msg, &why)) { ... }
//   if (!sentrun::child::waitReady(hs->notifyFd, std::chrono::seconds(30), &why)) { ... }
//   // the services now accept this program as a caller
// Every function reports its failure as a sentence in *error and throws nothing.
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
// bound). True when {"Result":true,...} arrived; `raw` receives the bytes read.
bool waitReady(int fd, std::chrono::milliseconds bound, std::string* error = nullptr, std::string* raw = nullptr);

}  // namespace sentrun::child
