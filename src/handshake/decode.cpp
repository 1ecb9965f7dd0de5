// Decoding of the child's start-up message into UniqueMsg.
//
// The child may send what a lenient, typed JSON decoder accepts: member names in
// any letter case, members we do not know, null for anything, repeated members,
// and strings with bytes that are not UTF-8 or with lone surrogate escapes (both
// read as U+FFFD). nlohmann-json is strict about the last two and about numbers
// that overflow a double, so a small pass over the raw bytes first rewrites those
// spots into text the library accepts with the same meaning; the library's SAX
// interface then drives a handler that fills the typed record.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handshake/decode.hpp"
#include "util/text.hpp"

namespace sentrun::handshake {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), if well formed.
std::optional<unsigned> unicodeEscape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

// True when the whole text is one JSON number (RFC 8259 grammar).
bool isJsonNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') ++i;
  else while (digit(i)) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

bool numberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Rewrites the input so that nlohmann-json reads it the way the message rules
// want, without changing its structure or whether it is well formed JSON:
//  - inside strings, each byte that does not start a well-formed UTF-8 sequence
//    becomes U+FFFD, and a surrogate escape that is not part of a high+low pair
//    becomes the escape \uFFFD;
//  - outside strings, a well-formed number becomes 0 padded with blanks (every
//    number in the message is either ignored or a type error, and a huge one such
//    as 1e999 must not fail the parse).
// Only string boundaries and escapes are tracked; every other judgement on the
// syntax stays with the library.
//
// The positions of NUL bytes outside strings are noted as well (see
// MessageInput): the library would take such a byte for the end of its input.
struct Normalized {
  std::string text;
  std::vector<size_t> strayNuls;  // offsets in text, ascending
};

// The bytes that normalize copies as they are: outside strings all but a
// quote, a NUL and the first character of a number; inside strings all but a
// quote, a backslash and the bytes of multi-byte sequences.
bool plainOutsideString(char c) { return c != '"' && c != '\0' && c != '-' && (c < '0' || c > '9'); }
bool plainInsideString(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80; }

Normalized normalize(std::string_view in) {
  Normalized norm;
  std::string& out = norm.text;
  out.reserve(in.size() + 16);
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    // Most of a message stays as it is: such a run is copied in one piece.
    size_t run = i;
    if (inString) {
      while (run < in.size() && plainInsideString(in[run])) ++run;
    } else {
      while (run < in.size() && plainOutsideString(in[run])) ++run;
    }
    out.append(in.substr(i, run - i));
    i = run;
    if (i == in.size()) break;
    char c = in[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '\0') {
        norm.strayNuls.push_back(out.size());
      } else {  // '-' or a digit
        size_t j = i;
        while (j < in.size() && numberChar(in[j])) ++j;
        std::string_view number = in.substr(i, j - i);
        if (isJsonNumber(number)) {
          out.push_back('0');
          out.append(number.size() - 1, ' ');
        } else {
          out.append(number);
        }
        i = j;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    // Inside a string: a quote, a backslash or a byte of 0x80 or above.
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      auto unit = unicodeEscape(in, i);
      if (!unit) {
        // Any other escape is two bytes long; an escaped backslash or quote is
        // consumed here so that it never reads as the start of an escape or the end.
        size_t len = i + 1 < in.size() ? 2 : 1;
        out.append(in.substr(i, len));
        i += len;
      } else if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        auto low = unicodeEscape(in, i + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out.append("\\uFFFD");
          i += 6;
        }
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        out.append("\\uFFFD");
        i += 6;
      } else {
        out.append(in.substr(i, 6));
        i += 6;
      }
    } else {
      size_t len = utf8SeqLen(in, i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(in.substr(i, len));
        i += len;
      }
    }
  }
  return norm;
}

// The member name folded for a comparison without regard to letter case: ASCII
// lowered, and the two non-ASCII letters whose case folding reaches an ASCII
// letter (KELVIN SIGN, LATIN SMALL LETTER LONG S) mapped to it. Any other
// non-ASCII character can match no field name, which are all ASCII.
std::optional<std::string> foldName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out.push_back('k');
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out.push_back('s');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The field that a member name fills: the field with exactly that name, else
// the one equal to it without regard to case; none for an unknown member.
template <class Field, size_t N>
std::optional<Field> matchField(std::string_view name, const std::string_view (&fields)[N]) {
  for (size_t k = 0; k < N; ++k)
    if (fields[k] == name) return static_cast<Field>(k);
  auto folded = foldName(name);
  if (!folded) return std::nullopt;
  for (size_t k = 0; k < N; ++k)
    if (foldName(fields[k]) == folded) return static_cast<Field>(k);
  return std::nullopt;
}

using json = nlohmann::json;

// Fills a UniqueMsg from the SAX events. A value of the wrong type is recorded
// (the first one gives the error text) and skipped as a whole, and the parse goes
// on, so that a later syntax error still wins, as it does for a decoder that
// checks the whole text before it fills anything.
class Handler {
 public:
  UniqueMsg msg;
  std::optional<std::string> typeError;
  std::optional<std::string> syntaxError;

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("bool", nullptr); }
  bool number_integer(json::number_integer_t) { return scalar("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number", nullptr); }
  bool string(json::string_t& s) { return scalar("string", &s); }
  bool binary(json::binary_t&) { return scalar("binary", nullptr); }

  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    switch (slot()) {
      case Slot::Root:
        ctx_.push_back(Ctx::Top);
        topField_.reset();
        return true;
      case Slot::Element:
        dest_.emplace_back();
        ctx_.push_back(Ctx::Entry);
        destField_.reset();
        return true;
      default:
        return refuse("object");
    }
  }

  bool key(json::string_t& name) {
    if (skip_ > 0) return true;
    if (ctx_.back() == Ctx::Top) topField_ = matchField<UniqueMsgField>(name, kUniqueMsgFields);
    else destField_ = matchField<DbusMsgField>(name, kDbusMsgFields);
    return true;
  }

  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    ctx_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (slot() == Slot::DestList) {
      // The last occurrence of DestList counts as a whole.
      dest_.clear();
      ctx_.push_back(Ctx::List);
      return true;
    }
    return refuse("array");
  }

  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    ctx_.pop_back();
    msg.DestList = std::move(dest_);
    dest_.clear();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    std::string_view text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text.front() == '[') {
      if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    syntaxError = std::string(text);
    return false;
  }

 private:
  enum class Ctx { Top, List, Entry };
  enum class Slot { Root, Ignore, String, DestList, Element };

  // Where the value that arrives now goes.
  Slot slot() const {
    if (ctx_.empty()) return Slot::Root;
    switch (ctx_.back()) {
      case Ctx::Top:
        if (!topField_) return Slot::Ignore;
        return topField_ == UniqueMsgField::DestList ? Slot::DestList : Slot::String;
      case Ctx::List:
        return Slot::Element;
      case Ctx::Entry:
        return destField_ ? Slot::String : Slot::Ignore;
    }
    return Slot::Ignore;
  }

  std::string* stringTarget() {
    if (ctx_.back() == Ctx::Top) return topField_ == UniqueMsgField::UniqueName ? &msg.UniqueName : &msg.ErrorMsg;
    DbusMsg& entry = dest_.back();
    switch (*destField_) {
      case DbusMsgField::DbusName: return &entry.DbusName;
      case DbusMsgField::DbusPath: return &entry.DbusPath;
      case DbusMsgField::DbusInterface: return &entry.DbusInterface;
    }
    return &entry.DbusInterface;
  }

  std::string where() const {
    if (ctx_.empty()) return "value of type UniqueMsg";
    if (ctx_.back() == Ctx::Top) {
      if (topField_ == UniqueMsgField::DestList) return "UniqueMsg.DestList of type array of DbusMsg";
      return fmt::format("UniqueMsg.{} of type string", fieldName(*topField_));
    }
    if (ctx_.back() == Ctx::List) return "UniqueMsg.DestList element of type DbusMsg";
    return fmt::format("UniqueMsg.DestList.{} of type string", fieldName(*destField_));
  }

  bool scalar(const char* kind, json::string_t* s) {
    if (skip_ > 0) return true;
    bool isNull = std::string_view(kind) == "null";
    switch (slot()) {
      case Slot::Ignore:
        return true;
      case Slot::Root:
        if (!isNull) recordTypeError(kind);
        return true;
      case Slot::String:
        if (s) *stringTarget() = std::move(*s);
        else if (isNull) stringTarget()->clear();
        else recordTypeError(kind);
        return true;
      case Slot::DestList:
        if (isNull) msg.DestList.clear();
        else recordTypeError(kind);
        return true;
      case Slot::Element:
        if (isNull) dest_.emplace_back();
        else recordTypeError(kind);
        return true;
    }
    return true;
  }

  // A compound value where it does not belong: a type error unless the member
  // is unknown; either way the value is skipped as a whole.
  bool refuse(const char* kind) {
    if (slot() != Slot::Ignore) recordTypeError(kind);
    skip_ = 1;
    return true;
  }

  void recordTypeError(const char* kind) {
    if (!typeError) typeError = fmt::format("cannot unmarshal {} into {}", kind, where());
  }

  std::vector<Ctx> ctx_;
  std::optional<UniqueMsgField> topField_;
  std::optional<DbusMsgField> destField_;
  std::vector<DbusMsg> dest_;  // the DestList being read
  int skip_ = 0;  // depth inside a value that is being skipped
};

// ===== nlohmann-json internals: begin =====================================
//
// Everything that uses nlohmann-json's detail namespace is here: its parser
// class, driven through an input adapter of our own. The public interface
// does not serve: every input it takes (a string, iterators, a stream, a C
// string) reaches the lexer as byte values, and the lexer takes the byte 0
// for the end of its input, so a stray NUL would end the message early and
// what follows it would never be read (see MessageInput). Only the parser
// class takes an adapter that can hand over a value that is no byte. Its
// constructor, sax_parse and the adapter protocol (char_type, int_type,
// get_character) are internals that an upgrade may change without notice: on
// any other version the check below stops the build, and this section is to
// be read again against the library's lexer.hpp and parser.hpp before the
// version it names moves on.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 &&
                  NLOHMANN_JSON_VERSION_PATCH == 2,
              "decode.cpp drives nlohmann-json's internal parser as of version 3.11.2: check the fenced section "
              "against this version of the library");

// The library's input: the normalized bytes, read one at a time.
//
// nlohmann's lexer ends its input at a NUL byte as well as at the real end (it
// is written for C strings too), so a NUL outside a string would let anything
// after it through: {"UniqueName":":1.1"} NUL {"UniqueName":":1.2"} would
// decode as the first object. The end of input is reported only at the real
// end, and a NUL outside a string is handed over as a value that is no byte at
// all. The lexer refuses that wherever it stands, with its usual text for a
// byte that starts no token (an invalid literal, or an invalid number when it
// cuts one short), and prints it as <U+0000> in the token it last read. Inside
// a string a NUL stays a NUL, which the lexer refuses as an unescaped control
// character.
class MessageInput {
 public:
  using char_type = char;
  using int_type = std::char_traits<char>::int_type;

  MessageInput(std::string_view text, const std::vector<size_t>& strayNuls)
      : text_(text), nul_(strayNuls.data()), nulsEnd_(strayNuls.data() + strayNuls.size()), stop_(nextStop()) {}

  // One test per byte: the library reads the message a byte at a time.
  int_type get_character() {
    if (pos_ == stop_) return atStop();
    return std::char_traits<char>::to_int_type(text_[pos_++]);
  }

 private:
  // One past the largest byte value, and not the end-of-input value.
  static constexpr int_type kNoByte = 0x100;
  static_assert(kNoByte != std::char_traits<char>::eof());

  // Where the next stray NUL stands, or the end.
  size_t nextStop() const { return nul_ != nulsEnd_ ? *nul_ : text_.size(); }

  int_type atStop() {
    if (pos_ == text_.size()) return std::char_traits<char>::eof();
    ++nul_;
    ++pos_;
    stop_ = nextStop();
    return kNoByte;
  }

  std::string_view text_;
  const size_t* nul_;  // the next stray NUL's offset (ascending, all within text_)
  const size_t* nulsEnd_;
  size_t stop_;  // where get_character must look closer: a stray NUL or the end
  size_t pos_ = 0;
};

// Runs the library's parser over the normalized message, handing every event
// to handler (its SAX interface); a syntax error reaches handler.parse_error.
// May throw what the library throws.
void saxParse(const Normalized& norm, Handler& handler) {
  nlohmann::detail::parser<json, MessageInput> parser(MessageInput(norm.text, norm.strayNuls), nullptr,
                                                      /*allow_exceptions=*/true, /*skip_comments=*/false);
  parser.sax_parse(&handler, /*strict=*/true);
}

// ===== nlohmann-json internals: end =======================================

}  // namespace

Result<UniqueMsg> decodeUniqueMsg(std::string_view bytes) {
  // The library would pass over a byte order mark; the message may carry only
  // white space around its value.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return Error{"invalid character at line 1, column 1: byte order mark before the value"};
  Normalized norm = normalize(bytes);
  Handler handler;
  try {
    saxParse(norm, handler);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (handler.syntaxError) return Error{*handler.syntaxError};
  if (handler.typeError) return Error{*handler.typeError};
  return std::move(handler.msg);
}

}  // namespace sentrun::handshake
