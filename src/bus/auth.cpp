// The authentication exchange that opens every bus connection: the zero
// byte, "AUTH" for the server's mechanisms, EXTERNAL and DBUS_COOKIE_SHA1 in
// the server's order (the cookie only when libcrypto can be loaded),
// descriptor-passing negotiation on unix, BEGIN.
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bus/stream.hpp"
#include "util/io.hpp"
#include "util/library.hpp"
#include "util/text.hpp"

namespace sentrun::bus::detail {

namespace {

constexpr size_t kMaxLine = 16384;
// Made where they are needed: nothing of the launcher allocates before main,
// where no failure could be caught.
Error protocolError() { return Error{"dbus: authentication protocol error"}; }
Error authFailed() { return Error{"dbus: authentication failed"}; }

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  const Error notHex{"not hexadecimal"};
  if (hex.size() % 2 != 0) return notHex;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return notHex;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The user id as the mechanisms name it: the decimal number, hex-encoded.
std::string hexUid() { return hexEncode(std::to_string(::geteuid())); }

std::string homeDirectory() {
  // Never the caller's HOME when running privileged.
  const char* env = ::secure_getenv("HOME");
  if (env != nullptr && *env != '\0') return env;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  return "/";
}

// A keyring context names a file in the keyring directory, so it may hold
// nothing that leads out of it.
bool validContext(std::string_view context) {
  if (context.empty()) return false;
  for (unsigned char c : context) {
    if (c < 0x21 || c > 0x7e || c == '/' || c == '\\' || c == '.') return false;
  }
  return true;
}

Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = io::retryOnInterrupt([&] { return ::getrandom(raw.data() + got, bytes - got, 0); });
    if (n < 0) return sysError("getrandom", errno);
    if (n == 0) return Error{"getrandom: no bytes"};
    got += static_cast<size_t>(n);
  }
  return hexEncode(raw);
}

// libcrypto's digest, loaded the first time a server asks for DBUS_COOKIE_SHA1.
// Linking it would make every start map and relocate the whole library, which
// costs more than the rest of a run, for a mechanism a system bus rarely
// offers. The library is therefore only recommended by the package; without
// it the mechanism cannot be used, and the error says why.
struct Sha1Lib {
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha1) sha1 = nullptr;
};

constexpr const char* kCryptoLibrary = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

const Result<Sha1Lib>& sha1Lib() {
  static const Result<Sha1Lib> lib = []() -> Result<Sha1Lib> {
    Sha1Lib l;
    if (auto loaded = loadLibrary(kCryptoLibrary, {SENTRUN_LIBRARY_FUNCTION(l.digest, EVP_Digest),
                                                   SENTRUN_LIBRARY_FUNCTION(l.sha1, EVP_sha1)});
        !loaded)
      return wrap("dbus: authentication failed: the DBUS_COOKIE_SHA1 mechanism needs {}, which cannot be loaded ({})",
                  kCryptoLibrary, loaded.error());
    return l;
  }();
  return lib;
}

Result<std::string> sha1Hex(const std::string& text) {
  const auto& lib = sha1Lib();
  if (!lib) return lib.error();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (lib.value().digest(text.data(), text.size(), md, &len, lib.value().sha1(), nullptr) != 1)
    return Error{"SHA-1 digest failed"};
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// The answer to the server's DATA challenge "context id challenge", or why
// there is none (no cookie for it, say). The reason is not sent: the
// mechanism is then cancelled.
Result<std::string> cookieResponse(const std::string& challengeHex) {
  auto challenge = hexDecode(challengeHex);
  if (!challenge) return challenge.error();
  auto parts = words(challenge.value());
  if (parts.size() != 3 || !validContext(parts[0])) return Error{"malformed cookie challenge"};
  const std::string& id = parts[1];
  const std::string& serverChallenge = parts[2];
  const std::string keyringPath = homeDirectory() + "/.dbus-keyrings/" + parts[0];
  auto keyring = io::readSmallFile(keyringPath, 1 << 20);
  if (keyring.failure) return keyring.failure->error(keyringPath);
  std::string cookie;
  std::string_view rest = keyring.bytes;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    auto fields = words(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (fields.size() == 3 && fields[0] == id) {
      cookie = fields[2];
      break;
    }
  }
  if (cookie.empty()) return Error{"no cookie " + id + " in keyring " + parts[0]};
  auto clientChallenge = randomHex(16);
  if (!clientChallenge) return clientChallenge.error();
  auto digest = sha1Hex(serverChallenge + ":" + clientChallenge.value() + ":" + cookie);
  if (!digest) return digest.error();
  return hexEncode(clientChallenge.value() + " " + digest.value());
}

enum class Outcome { Accepted, Rejected };

class Exchange {
 public:
  Exchange(Stream& s, Deadline d) : s_(s), d_(d) {}

  Status send(const std::string& line) { return s_.writeAll(line + "\r\n", d_); }
  Result<std::vector<std::string>> receive() {
    auto line = s_.readLine(d_, kMaxLine);
    if (!line) return line.error();
    return words(line.value());
  }

  // Gives up the current mechanism: CANCEL, and whatever the server says to
  // it (a REJECTED line) closes this attempt.
  Result<Outcome> cancel() {
    if (auto st = send("CANCEL"); !st) return st.error();
    auto reply = receive();
    if (!reply) return reply.error();
    return Outcome::Rejected;
  }

  // The server's answer to an AUTH or DATA line: OK and REJECTED end the
  // mechanism (verdict), any other line is left to the mechanism (words).
  struct Answer {
    std::optional<Outcome> verdict;
    std::vector<std::string> words;
  };
  Result<Answer> answer() {
    auto reply = receive();
    if (!reply) return reply.error();
    Answer a{std::nullopt, std::move(reply).value()};
    if (!a.words.empty() && a.words[0] == "OK") a.verdict = Outcome::Accepted;
    if (!a.words.empty() && a.words[0] == "REJECTED") a.verdict = Outcome::Rejected;
    return a;
  }

  // Reads the server's verdict after the client's last word.
  Result<Outcome> verdict() {
    auto a = answer();
    if (!a) return a.error();
    if (a.value().verdict) return *a.value().verdict;
    return cancel();
  }

  Result<Outcome> external() {
    if (auto st = send("AUTH EXTERNAL " + hexUid()); !st) return st.error();
    return verdict();
  }

  Result<Outcome> cookieSha1() {
    if (auto st = send("AUTH DBUS_COOKIE_SHA1 " + hexUid()); !st) return st.error();
    auto a = answer();
    if (!a) return a.error();
    if (a.value().verdict) return *a.value().verdict;
    const auto& w = a.value().words;
    if (w.size() != 2 || w[0] != "DATA") return cancel();
    auto response = cookieResponse(w[1]);
    if (!response) return cancel();
    if (auto st = send("DATA " + response.value()); !st) return st.error();
    return verdict();
  }

 private:
  Stream& s_;
  Deadline d_;
};

}  // namespace

Result<bool> authenticate(Stream& stream, Deadline deadline) {
  bool unixFd = false;
  Exchange x(stream, deadline);
  if (auto st = stream.sendNulByte(deadline); !st) return st.error();
  if (auto st = x.send("AUTH"); !st) return st.error();
  auto first = x.receive();
  if (!first) return first.error();
  const auto& offered = first.value();
  if (offered.size() < 2 || offered[0] != "REJECTED") return protocolError();

  bool accepted = false;
  // Set when the cookie was offered but libcrypto is missing: then no
  // challenge could be answered, so the mechanism is passed over, and when
  // nothing else lets the client in the missing library is the reason given.
  std::optional<Error> cookieUnavailable;
  for (size_t i = 1; i < offered.size() && !accepted; ++i) {
    Result<Outcome> r = Outcome::Rejected;
    if (offered[i] == "EXTERNAL") {
      r = x.external();
    } else if (offered[i] == "DBUS_COOKIE_SHA1") {
      if (const auto& lib = sha1Lib(); !lib) {
        cookieUnavailable = lib.error();
        continue;
      }
      r = x.cookieSha1();
    } else {
      continue;
    }
    if (!r) return r.error();
    accepted = r.value() == Outcome::Accepted;
  }
  if (!accepted) return cookieUnavailable ? *cookieUnavailable : authFailed();

  if (stream.unixTransport()) {
    if (auto st = x.send("NEGOTIATE_UNIX_FD"); !st) return st.error();
    auto reply = x.receive();
    if (!reply) return reply.error();
    const auto& w = reply.value();
    if (w.size() == 1 && w[0] == "AGREE_UNIX_FD")
      unixFd = true;
    else if (w.empty() || w[0] != "ERROR")
      return protocolError();
  }
  if (auto st = x.send("BEGIN"); !st) return st.error();
  return unixFd;
}

}  // namespace sentrun::bus::detail
