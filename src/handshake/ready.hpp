// The launcher's last word in the handshake: the readiness message of
// sentrun_handshake.hpp, written to the notification pipe.
#pragma once

#include "util/error.hpp"

namespace sentrun::handshake {

// Writes the readiness message to the notification pipe in one write.
Status notifyServiceReady(int notifyWriteFd);

}  // namespace sentrun::handshake
