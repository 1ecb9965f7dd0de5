// Bus messages as the bytes on the wire, with what libdbus will not build:
// header fields of the test's own choosing (an unknown code, a value of any
// type, a field twice), appended to a message that libdbus marshalled.
// Little-endian, as libdbus marshals on this machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support {

// Lays out values at the end of a message's bytes, each aligned from the
// start of the message as the wire format has it.
class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}
  void pad(size_t n) { out_.append((n - out_.size() % n) % n, '\0'); }
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    pad(8);
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A string or object path: length, bytes, terminating zero.
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s).push_back('\0');
  }
  // A signature: length byte, characters, terminating zero.
  void sig(std::string_view s) {
    byte(static_cast<uint8_t>(s.size()));
    out_.append(s).push_back('\0');
  }
  // An array of the given element alignment: its length in bytes is filled
  // in once elements() has laid them out.
  void array(size_t elementAlignment, const std::function<void()>& elements) {
    u32(0);
    const size_t lengthAt = out_.size() - 4;
    pad(elementAlignment);
    const size_t start = out_.size();
    elements();
    const auto len = static_cast<uint32_t>(out_.size() - start);
    for (int i = 0; i < 4; ++i) out_[lengthAt + i] = static_cast<char>(len >> (8 * i));
  }
  size_t size() const { return out_.size(); }

 private:
  std::string& out_;
};

// The little-endian 32-bit value at offset.
inline uint32_t wireU32(std::string_view bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
  return v;
}

// The message with one more header field after its others: the code, then a
// variant of the given signature whose value `value` lays out. The field
// array's length and the body's place follow.
inline std::string withHeaderField(const std::string& message, uint8_t code, std::string_view signature,
                                   const std::function<void(WireWriter&)>& value) {
  if (message.size() < 16 || message[0] != 'l') throw std::invalid_argument("not a little-endian message");
  const size_t fieldsEnd = 16 + wireU32(message, 12);
  const size_t bodyLength = wireU32(message, 4);
  const size_t bodyStart = (fieldsEnd + 7) / 8 * 8;
  if (bodyStart + bodyLength != message.size()) throw std::invalid_argument("message and its lengths disagree");
  std::string out = message.substr(0, fieldsEnd);
  WireWriter w(out);
  w.pad(8);
  w.byte(code);
  w.sig(signature);
  value(w);
  const auto fieldsLength = static_cast<uint32_t>(out.size() - 16);
  for (int i = 0; i < 4; ++i) out[12 + static_cast<size_t>(i)] = static_cast<char>(fieldsLength >> (8 * i));
  w.pad(8);
  return out + message.substr(bodyStart);
}

}  // namespace support
