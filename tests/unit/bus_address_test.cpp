/*
 * Checks how bus address strings are parsed, from one entry up to a whole list. Tables of single
 * entries go through parseAddressEntry(), which gives either typed fields or an error whose text
 * is compared in full. A list goes through parseAddress(), where each entry has its own result,
 * and the last test covers where the address string itself comes from.
 */
#include <gtest/gtest.h>

#include <cstdlib>

// The address parser is private to the bus client: tested here on its own.
#include "bus/address.hpp"
#include "support/environment.hpp"
#include "support/launcher_texts.hpp"

using sentrun::bus::AddressEntry;
using sentrun::bus::parseAddress;
using sentrun::bus::parseAddressEntry;
using sentrun::bus::Transport;

namespace {

// An entry as the test tables write it: what is expected of the typed fields.
struct Want {
  Transport transport;
  std::string path, abstract, host, port, family, noncefile;
};

// Compares every typed field, so a value that lands in the wrong one fails as well as a missing
// one. The raw pairs are not compared here, which is why a row with a guid needs no mention of it
// in its Want.
void expectEntry(const std::string& input, const AddressEntry& got, const Want& w) {
  SCOPED_TRACE(input);
  EXPECT_EQ(got.transport, w.transport);
  EXPECT_EQ(got.path, w.path);
  EXPECT_EQ(got.abstract, w.abstract);
  EXPECT_EQ(got.host, w.host);
  EXPECT_EQ(got.port, w.port);
  EXPECT_EQ(got.family, w.family);
  EXPECT_EQ(got.noncefile, w.noncefile);
}

}  // namespace

// The rows with escapes also fix the order of work: entries are cut at commas before values are
// unescaped. In "/tmp/a%20b%2Cc%3d%3D" the %2C becomes a comma inside the path; unescaping first
// would end the path at "/tmp/a b".
TEST(BusAddress, ValidEntriesGiveTheirParts) {
  struct Case {
    std::string input;
    Want want;
  } cases[] = {
      {"unix:path=/var/run/dbus/system_bus_socket", {Transport::Unix, "/var/run/dbus/system_bus_socket"}},
      {"unix:abstract=/tmp/dbus-XYZ", {Transport::Unix, "", "/tmp/dbus-XYZ"}},
      // Keys unknown to the transport (guid) are carried but change nothing.
      {"unix:path=/run/bus,guid=0123abcd", {Transport::Unix, "/run/bus"}},
      // Escapes in either case, and bytes that need none.
      {"unix:path=/tmp/a%20b%2Cc%3d%3D", {Transport::Unix, "/tmp/a b,c=="}},
      {"unix:path=/x%2fy-_.~*", {Transport::Unix, "/x/y-_.~*"}},
      // A value escaped to ";" or "," is data, not a separator.
      {"unix:path=/a%3bb", {Transport::Unix, "/a;b"}},
      // Empty parts and parts without "=" are passed over.
      {"unix:,path=/p,,junk", {Transport::Unix, "/p"}},
      // The first value given for a key counts.
      {"unix:path=/first,path=/second", {Transport::Unix, "/first"}},
      {"tcp:host=127.0.0.1,port=4000", {Transport::Tcp, "", "", "127.0.0.1", "4000"}},
      {"tcp:host=localhost,port=1,family=ipv4", {Transport::Tcp, "", "", "localhost", "1", "ipv4"}},
      {"tcp:host=::1,port=2,family=ipv6", {Transport::Tcp, "", "", "::1", "2", "ipv6"}},
      {"nonce-tcp:host=127.0.0.1,port=5,noncefile=/tmp/n%20f",
       {Transport::NonceTcp, "", "", "127.0.0.1", "5", "", "/tmp/n f"}},
  };
  for (const auto& c : cases) {
    auto got = parseAddressEntry(c.input);
    // Ends the test at the first entry that fails to parse, since value() below needs a result
    // that holds one.
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().text;
    expectEntry(c.input, got.value(), c.want);
  }
}

// Unescaping happens once: "/a%25b" becomes "/a%b", and a second pass would find "%b" with a digit
// missing. Keys that no transport field takes, such as "other", are still listed, in the order
// written.
TEST(BusAddress, KeyValuesAreKeptInOrderUnescaped) {
  auto got = parseAddressEntry("unix:path=/a%25b,guid=ff,other=x%3Dy");
  ASSERT_TRUE(got.ok());
  std::vector<std::pair<std::string, std::string>> want = {{"path", "/a%b"}, {"guid", "ff"}, {"other", "x=y"}};
  EXPECT_EQ(got.value().pairs, want);
}

// Without a colon there is no transport at all, while an empty or unknown name before the colon is
// an unsupported one, and names are matched by case. A key with an empty value counts as unset, so
// "unix:path=" reads like "unix:". An escape needs two hex digits: "%2", "%zz" and "%" all fail.
TEST(BusAddress, InvalidEntriesGiveTheExactText) {
  struct Case {
    std::string input, text;
  } cases[] = {
      {"", "dbus: invalid bus address (no transport)"},
      {"garbage", "dbus: invalid bus address (no transport)"},
      {"/var/run/dbus/system_bus_socket", "dbus: invalid bus address (no transport)"},
      {":path=/x", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"launchd:env=X", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"unixexec:path=/bin/true", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"UNIX:path=/x", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"unix:", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:tmpdir=/tmp", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:path=", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:path=/a,abstract=b", "dbus: invalid address (both path and abstract set)"},
      {"tcp:", support::kAddressWithoutHostAndPort},
      {"tcp:host=127.0.0.1", support::kAddressWithoutHostAndPort},
      {"tcp:port=1", support::kAddressWithoutHostAndPort},
      {"tcp:host=127.0.0.1,port=1,family=ipx", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      {"tcp:host=127.0.0.1,port=1,family=IPv4", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      {"nonce-tcp:host=127.0.0.1,port=1", "dbus: unsupported address (must set host, port and noncefile)"},
      {"nonce-tcp:noncefile=/n,port=1", "dbus: unsupported address (must set host, port and noncefile)"},
      {"nonce-tcp:host=h,port=1,noncefile=/n,family=x", "dbus: invalid tcp family (must be ipv4 or ipv6)"},
      {"unix:path=/a%2", "dbus: invalid bus address (invalid escape in value)"},
      {"unix:path=/a%zz", "dbus: invalid bus address (invalid escape in value)"},
      {"unix:path=%", "dbus: invalid bus address (invalid escape in value)"},
  };
  for (const auto& c : cases) {
    auto got = parseAddressEntry(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().text, c.text) << c.input;
  }
}

// A bad entry takes up its own place and does not stop the ones after it. The closing semicolon
// starts one more, empty entry, so three written entries give four results, the last an error.
TEST(BusAddress, EntriesAreSplitAtSemicolonsAndReadOneByOne) {
  auto got = parseAddress("unix:path=/one;bogus;tcp:host=h,port=1;");
  // The size must hold before the indexing below, so a wrong count ends the test here.
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].value().path, "/one");
  ASSERT_FALSE(got[1].ok());
  EXPECT_EQ(got[1].error().text, "dbus: invalid bus address (no transport)");
  ASSERT_TRUE(got[2].ok());
  EXPECT_EQ(got[2].value().transport, Transport::Tcp);
  ASSERT_FALSE(got[3].ok());
  EXPECT_EQ(got[3].error().text, "dbus: invalid bus address (no transport)");
}

TEST(BusAddress, SystemBusAddressComesFromTheEnvironmentUnlessEmpty) {
  support::EnvGuard env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", nullptr);
  EXPECT_EQ(sentrun::bus::systemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "");
  EXPECT_EQ(sentrun::bus::systemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  // The list comes back whole, semicolon included; cutting it into entries is left to
  // parseAddress().
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/other;tcp:host=h,port=1");
  EXPECT_EQ(sentrun::bus::systemBusAddress(), "unix:path=/tmp/other;tcp:host=h,port=1");
}
