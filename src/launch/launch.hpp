// Child launch, the start-up handshake and the readiness message.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/sys.hpp"
#include "util/types.hpp"

namespace sentrun::launch {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec.
Result<Pipe> makePipe();

// Decodes one start-up message (the bytes of one read) into the typed record.
Result<UniqueMsg> decodeUniqueMsg(std::string_view bytes);

struct Child {
  pid_t pid;
};

struct RunOutcome {
  std::optional<Child> child;  // absent when no child was started
  std::optional<UniqueMsg> msg;  // present only on success
  std::optional<Error> error;  // absent on success
};

// Starts the admitted program with the handshake descriptors and waits at most
// five seconds for its start-up message. The start-up pipe's write end and the
// notification read end stay open in the launcher until it exits.
RunOutcome runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd);

// SIGKILL to the child's process only; failures are ignored, nothing waits.
void killChild(const Child& child);

// Writes the readiness message to the notification pipe in one write.
Status notifyServiceReady(int notifyWriteFd);

}  // namespace sentrun::launch
