// The child's start-up message decoder on any bytes a child can write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handshake/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto msg = sentrun::handshake::decodeUniqueMsg(bytes);
  if (!msg) {
    // Every refusal carries a text for the log.
    if (msg.error().text.empty()) std::abort();
    return 0;
  }
  // JSON has no raw NUL byte anywhere (inside a string it must be escaped), so
  // a message with one never decodes, whatever follows it.
  if (bytes.find('\0') != std::string_view::npos) std::abort();
  // A message that decodes once decodes the same way again.
  auto again = sentrun::handshake::decodeUniqueMsg(bytes);
  if (!again || !(again.value() == msg.value())) std::abort();
  // Nothing but white space may follow the value, a NUL and a second value least of all.
  std::string tail(bytes);
  tail.append("\0{}", 3);
  if (sentrun::handshake::decodeUniqueMsg(tail)) std::abort();
  return 0;
}
