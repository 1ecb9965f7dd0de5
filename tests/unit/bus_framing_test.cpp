// Cutting the bus's byte stream into messages: the walk that finds how many
// descriptors a message names, over header fields of every shape a bus may
// pass on, checked against libdbus's own reading; and the stream's close.
#include "bus/framing.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/stream.hpp"
#include "support/wire.hpp"

namespace {

using sentrun::bus::detail::descriptorCount;
using support::WireWriter;
using support::withHeaderField;

// A signal as libdbus marshals it, with one string argument and, when asked,
// one descriptor argument (libdbus then names a count of 1 in the header).
std::string signalBytes(bool withDescriptor) {
  DBusMessage* m = dbus_message_new_signal("/org/example", "org.example.Sig", "Poke");
  const char* text = "hello";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  if (withDescriptor) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    dbus_message_append_args(m, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    ::close(fd);
  }
  dbus_message_set_serial(m, 7);
  char* data = nullptr;
  int len = 0;
  dbus_message_marshal(m, &data, &len);
  std::string out(data, static_cast<size_t>(len));
  dbus_free(data);
  dbus_message_unref(m);
  return out;
}

// Whether libdbus takes the message once the 32-bit count at offset is 0:
// what it makes of the message apart from the descriptors it was not handed.
bool libdbusTakes(std::string bytes, size_t countAt) {
  std::memset(bytes.data() + countAt, 0, 4);
  DBusMessage* m = dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  if (m == nullptr) return false;
  dbus_message_unref(m);
  return true;
}

// A value of nested variants, depth deep, around a string.
void nestedVariants(WireWriter& w, int depth) {
  for (int i = 1; i < depth; ++i) w.sig("v");
  w.sig("s");
  w.str("x");
}

}  // namespace

// A header field the walk does not know is read over whatever complete type
// its value has, and the count of descriptors is found wherever it stands;
// a header that breaks the format, or names the count twice, is refused.
// Wherever libdbus takes a message, the walk reads the same count at the
// same place.
TEST(DescriptorCount, ReadsEveryHeaderFieldAndFindsTheCount) {
  const std::string base = signalBytes(true);
  auto baseCount = descriptorCount(base);
  ASSERT_TRUE(baseCount.ok());
  ASSERT_EQ(baseCount.value().count, 1u);
  const size_t countAt = baseCount.value().offset;
  ASSERT_EQ(support::wireU32(base, countAt), 1u);

  auto field = [&](uint8_t code, const char* sig, const std::function<void(WireWriter&)>& value) {
    return withHeaderField(base, code, sig, value);
  };
  struct Case {
    const char* name;
    std::string message;
    bool readable;  // else refused
  } cases[] = {
      {"libdbus's own header", base, true},
      {"a variant of a variant", field(100, "v", [](WireWriter& w) { nestedVariants(w, 2); }), true},
      {"a structure", field(101, "(is(y)t)",
                            [](WireWriter& w) {
                              w.pad(8);
                              w.u32(5);
                              w.str("s");
                              w.pad(8);
                              w.byte(1);
                              w.u64(9);
                            }),
       true},
      {"a dictionary of variants", field(102, "a{sv}",
                                         [](WireWriter& w) {
                                           w.array(8, [&] {
                                             w.pad(8);
                                             w.str("k");
                                             w.sig("v");
                                             w.sig("as");
                                             w.array(4, [&] { w.str("in an array in a variant"); });
                                           });
                                         }),
       true},
      {"nested arrays", field(103, "aai",
                              [](WireWriter& w) {
                                w.array(4, [&] {
                                  w.array(4, [&] { w.u32(1); });
                                  w.array(4, [] {});
                                });
                              }),
       true},
      {"an empty array of 64-bit values", field(104, "at", [](WireWriter& w) { w.array(8, [] {}); }), true},
      {"a byte", field(105, "y", [](WireWriter& w) { w.byte(1); }), true},
      {"a boolean", field(106, "b", [](WireWriter& w) { w.u32(1); }), true},
      {"a 16-bit value", field(107, "q", [](WireWriter& w) { w.pad(2), w.byte(1), w.byte(0); }), true},
      {"a double", field(108, "d", [](WireWriter& w) { w.u64(0); }), true},
      {"a descriptor index", field(109, "h", [](WireWriter& w) { w.u32(0); }), true},
      {"an object path", field(110, "o", [](WireWriter& w) { w.str("/a/b"); }), true},
      {"a signature", field(111, "g", [](WireWriter& w) { w.sig("a{sv}"); }), true},
      {"the count twice", field(DBUS_HEADER_FIELD_UNIX_FDS, "u", [](WireWriter& w) { w.u32(1); }), false},
      {"the count as a signed value", field(DBUS_HEADER_FIELD_UNIX_FDS, "i", [](WireWriter& w) { w.u32(1); }), false},
      {"a variant of two types", field(112, "v", [](WireWriter& w) { w.sig("ss"), w.str("a"), w.str("b"); }), false},
      {"a variant of no type", field(113, "v", [](WireWriter& w) { w.sig(""); }), false},
      {"an unknown type", field(114, "v", [](WireWriter& w) { w.sig("z"), w.u32(0); }), false},
      {"an array longer than the header", field(115, "ay",
                                                [](WireWriter& w) {
                                                  w.u32(1000);
                                                  w.byte(0);
                                                }),
       false},
      {"a string longer than the message", field(116, "s", [](WireWriter& w) { w.u32(1u << 30); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = descriptorCount(c.message);
    EXPECT_EQ(got.ok(), c.readable) << (got.ok() ? "" : got.error().text);
    if (got.ok() && c.readable) {
      EXPECT_EQ(got.value().count, 1u);
      EXPECT_EQ(got.value().offset, countAt);
    }
    // Every readable case is a message libdbus takes (but for the
    // descriptors), every refused one a message it refuses too.
    EXPECT_EQ(libdbusTakes(c.message, countAt), c.readable);
  }

  // The count before the field that follows it, in a header of the test's making.
  const std::string plain = signalBytes(false);
  const std::string countFirst =
      withHeaderField(withHeaderField(plain, DBUS_HEADER_FIELD_UNIX_FDS, "u", [](WireWriter& w) { w.u32(3); }), 100,
                      "v", [](WireWriter& w) { nestedVariants(w, 3); });
  auto first = descriptorCount(countFirst);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first.value().count, 3u);
  EXPECT_EQ(support::wireU32(countFirst, first.value().offset), 3u);
  // Without a count field there is nothing to take.
  auto none = descriptorCount(withHeaderField(plain, 100, "v", [](WireWriter& w) { nestedVariants(w, 2); }));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().count, 0u);
}

// Variants nest as deep as libdbus takes them, and no deeper.
TEST(DescriptorCount, VariantsNestAsDeepAsTheFormatAllows) {
  const std::string base = signalBytes(true);
  const size_t countAt = descriptorCount(base).value().offset;
  int deepest = 0;
  for (int depth = 1; depth <= 80; ++depth) {
    SCOPED_TRACE(depth);
    const std::string m = withHeaderField(base, 100, "v", [&](WireWriter& w) { nestedVariants(w, depth); });
    const bool takes = libdbusTakes(m, countAt);
    EXPECT_EQ(descriptorCount(m).ok(), takes);
    if (takes) deepest = depth;
  }
  // libdbus refuses somewhere within the loop: the bound was reached.
  EXPECT_GT(deepest, 1);
  EXPECT_LT(deepest, 80);
}

// A stream that closes drops what it had received and nothing had taken:
// bytes and descriptors alike.
TEST(BusStream, CloseDropsWhatWasReceived) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  sentrun::bus::detail::Stream stream(sentrun::UniqueFd(fds[0]), true);
  stream.buffer() = "half a message";
  stream.descriptors().emplace_back(fds[1]);
  stream.close();
  EXPECT_FALSE(stream.isOpen());
  EXPECT_TRUE(stream.buffer().empty());
  EXPECT_TRUE(stream.descriptors().empty());
  // Both ends are closed: the descriptor queued went with the stream.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}
