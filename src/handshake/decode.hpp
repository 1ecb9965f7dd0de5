// The launcher's side of the handshake: decoding the child's start-up message.
#pragma once

#include <string_view>

#include "handshake/sentrun_handshake.hpp"
#include "util/error.hpp"

namespace sentrun::handshake {

// Decodes one start-up message (the bytes of one read) into the typed record,
// or gives the decoder's text for why it cannot.
Result<UniqueMsg> decodeUniqueMsg(std::string_view bytes);

}  // namespace sentrun::handshake
