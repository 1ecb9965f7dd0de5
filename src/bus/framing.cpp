// Cutting the bus's byte stream into messages and matching descriptors to them.
#include "bus/framing.hpp"

#include <climits>
#include <cstring>

namespace sentrun::bus::detail {

namespace {

// How deep values may nest in a message, arrays, structures and variants
// together: twice the depth of one kind, as the wire format has it.
constexpr int kMaxNesting = 2 * DBUS_MAXIMUM_TYPE_RECURSION_DEPTH;

// Reads the values of a message in its byte order, within its bounds.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : b_(bytes), little_(!bytes.empty() && bytes[0] == DBUS_LITTLE_ENDIAN) {}
  size_t offset() const { return at_; }
  // Alignment counts from the start of the message.
  bool align(size_t n) {
    at_ = (at_ + n - 1) / n * n;
    return at_ <= b_.size();
  }
  bool skip(size_t n) {
    if (n > b_.size() - at_) return false;
    at_ += n;
    return true;
  }
  bool byte(uint8_t& v) {
    if (at_ >= b_.size()) return false;
    v = static_cast<uint8_t>(b_[at_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    if (!align(4) || 4 > b_.size() - at_) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + at_);
    v = little_ ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24)
                : (p[3] | p[2] << 8 | p[1] << 16 | static_cast<uint32_t>(p[0]) << 24);
    at_ += 4;
    return true;
  }
  // A signature value that holds exactly one complete type: its length
  // byte, its characters and the terminating zero.
  bool singleType(std::string_view& sig) {
    uint8_t len = 0;
    if (!byte(len) || static_cast<size_t>(len) + 1 > b_.size() - at_ || b_[at_ + len] != '\0') return false;
    sig = b_.substr(at_, len);
    at_ += static_cast<size_t>(len) + 1;
    // libdbus checks the grammar and the nesting of each kind; a zero inside
    // would end its text early.
    return sig.find('\0') == std::string_view::npos && dbus_signature_validate_single(std::string(sig).c_str(), nullptr);
  }

 private:
  std::string_view b_;
  bool little_;
  size_t at_ = 0;
};

// The alignment of a value of the type that starts with c.
size_t alignmentOf(char c) {
  switch (c) {
    case DBUS_TYPE_BYTE:
    case DBUS_TYPE_SIGNATURE:
    case DBUS_TYPE_VARIANT: return 1;
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_UINT16: return 2;
    case DBUS_TYPE_BOOLEAN:
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32:
    case DBUS_TYPE_UNIX_FD:
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_ARRAY: return 4;
    default: return 8;  // 64-bit values, structures, dictionary entries
  }
}

// Moves at past one complete type of a signature that libdbus has validated.
void skipType(std::string_view sig, size_t& at) {
  const char c = sig[at++];
  if (c == DBUS_TYPE_ARRAY) return skipType(sig, at);
  const char close = c == DBUS_STRUCT_BEGIN_CHAR ? DBUS_STRUCT_END_CHAR
                     : c == DBUS_DICT_ENTRY_BEGIN_CHAR ? DBUS_DICT_ENTRY_END_CHAR : '\0';
  if (close == '\0') return;
  while (sig[at] != close) skipType(sig, at);
  ++at;
}

// Skips one value of the complete type that starts at sig[at], which libdbus
// has validated, and moves at past that type. depth counts the containers
// and variants around the value. An array is skipped by its length, without
// its elements: what they hold cannot change where the message's fields are.
bool skipValue(Reader& r, std::string_view sig, size_t& at, int depth) {
  if (depth > kMaxNesting) return false;
  const char c = sig[at++];
  switch (c) {
    case DBUS_TYPE_BYTE: return r.skip(1);
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_UINT16: return r.align(2) && r.skip(2);
    case DBUS_TYPE_BOOLEAN:
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32:
    case DBUS_TYPE_UNIX_FD: return r.align(4) && r.skip(4);
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_UINT64:
    case DBUS_TYPE_DOUBLE: return r.align(8) && r.skip(8);
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
      uint32_t len = 0;
      return r.u32(len) && r.skip(static_cast<size_t>(len) + 1);
    }
    case DBUS_TYPE_SIGNATURE: {
      uint8_t len = 0;
      return r.byte(len) && r.skip(static_cast<size_t>(len) + 1);
    }
    case DBUS_TYPE_VARIANT: {
      std::string_view inner;
      size_t innerAt = 0;
      return r.singleType(inner) && skipValue(r, inner, innerAt, depth + 1);
    }
    case DBUS_TYPE_ARRAY: {
      uint32_t len = 0;
      if (!r.u32(len) || len > DBUS_MAXIMUM_ARRAY_LENGTH) return false;
      const char element = sig[at];
      skipType(sig, at);
      // The elements start aligned, even when there are none.
      return r.align(alignmentOf(element)) && r.skip(len);
    }
    case DBUS_STRUCT_BEGIN_CHAR:
    case DBUS_DICT_ENTRY_BEGIN_CHAR: {
      const char close = c == DBUS_STRUCT_BEGIN_CHAR ? DBUS_STRUCT_END_CHAR : DBUS_DICT_ENTRY_END_CHAR;
      if (!r.align(8)) return false;
      while (sig[at] != close)
        if (!skipValue(r, sig, at, depth + 1)) return false;
      ++at;
      return true;
    }
    default: return false;
  }
}

}  // namespace

Result<DescriptorCount> descriptorCount(std::string_view message) {
  const Error unreadable{"dbus: malformed message from the bus"};
  // Fixed part: byte order, type, flags, version, body length, serial, then
  // the length of the header field array, whose elements follow.
  constexpr size_t kFixed = DBUS_MINIMUM_HEADER_SIZE;
  if (message.size() < kFixed || (message[0] != DBUS_LITTLE_ENDIAN && message[0] != DBUS_BIG_ENDIAN))
    return unreadable;
  Reader r(message);
  uint32_t fieldsLength = 0;
  if (!r.skip(kFixed - 4) || !r.u32(fieldsLength)) return unreadable;
  if (fieldsLength > message.size() - kFixed) return unreadable;
  const size_t end = kFixed + static_cast<size_t>(fieldsLength);
  DescriptorCount found;
  bool seen = false;
  while (r.align(8) && r.offset() < end) {
    // Each element, a structure in the array: the field code, then a variant.
    uint8_t code = 0;
    std::string_view type;
    if (!r.byte(code) || !r.singleType(type)) return unreadable;
    if (code == DBUS_HEADER_FIELD_UNIX_FDS) {
      // One count, of the one type it can have.
      if (seen || type != DBUS_TYPE_UINT32_AS_STRING || !r.align(4)) return unreadable;
      seen = true;
      found.offset = r.offset();
      if (!r.u32(found.count)) return unreadable;
    } else {
      // The array, the structure and the variant around the value.
      size_t at = 0;
      if (!skipValue(r, type, at, 3)) return unreadable;
    }
    if (r.offset() > end) return unreadable;
  }
  return found;
}

Result<std::optional<Incoming>> nextMessage(std::string& in, std::deque<UniqueFd>& fds) {
  const Error unframed{"dbus: malformed message from the bus"};
  while (in.size() >= DBUS_MINIMUM_HEADER_SIZE) {
    int len = in.size() > INT_MAX ? INT_MAX : static_cast<int>(in.size());
    int need = dbus_message_demarshal_bytes_needed(in.data(), len);
    // Without a trustworthy length nothing after this can be framed.
    if (need < 0) return unframed;
    if (need == 0 || static_cast<size_t>(need) > in.size()) break;
    Incoming got;
    got.msg.reset(dbus_message_demarshal(in.data(), need, nullptr));
    if (got.msg) {
      in.erase(0, static_cast<size_t>(need));
      return std::optional<Incoming>(std::move(got));
    }
    std::string bytes = in.substr(0, static_cast<size_t>(need));
    in.erase(0, static_cast<size_t>(need));
    // libdbus refuses a message that names descriptors: take them off the
    // queue for it, and parse a copy that names none.
    auto count = descriptorCount(bytes);
    if (!count) {
      if (fds.empty()) continue;  // malformed but framed: skipped
      // Without its count, the descriptors queued can no longer be matched
      // to the messages they came with.
      return unframed;
    }
    const uint32_t n = count.value().count;
    if (n == 0) continue;  // malformed for another reason: skipped
    // Descriptors it names never came: the rest cannot be matched either.
    if (n > fds.size()) return unframed;
    for (uint32_t i = 0; i < n; ++i) {
      got.fds.push_back(std::move(fds.front()));
      fds.pop_front();
    }
    std::memset(bytes.data() + count.value().offset, 0, 4);
    got.msg.reset(dbus_message_demarshal(bytes.data(), need, nullptr));
    if (!got.msg) continue;  // skipped; what it carried is closed
    return std::optional<Incoming>(std::move(got));
  }
  return std::optional<Incoming>();
}

}  // namespace sentrun::bus::detail
