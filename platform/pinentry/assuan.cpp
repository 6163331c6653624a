/*
 * Implements the Assuan line protocol for the pinentry client. Outgoing text is escaped and fitted
 * into one command line. Incoming bytes are split into lines by LineReader, which pulls more
 * through its fill callback. readReply loops over those lines until the OK or ERR that answers a
 * command: it decodes D lines into locked memory, notes PIN_REPEATED, and hands each INQUIRE to a
 * callback. failure, pinOutcome and confirmOutcome then turn the finished Reply into a pinentry
 * Outcome.
 */
#include "platform/pinentry/assuan.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files/fileBasics.h"
#include "platform/pinentry/Pinentry.h"

namespace pinentry {

namespace {

// Only control bytes and '%' are escaped; bytes of 0x80 and above, as in UTF-8 text, pass
// unchanged.
bool needsEscape(unsigned char byte) {
  return byte < 0x20 || byte == '%';
}

std::size_t escapedSize(unsigned char byte) {
  return needsEscape(byte) ? 3 : 1;
}

void appendEscaped(std::string& out, unsigned char byte) {
  if (needsEscape(byte)) {
    out += '%';
    files::appendHex(out, byte, files::HexCase::upper);
  } else {
    out += static_cast<char>(byte);
  }
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The byte the two hex digits at the start of `digits` stand for, or -1. The digits may be
// a typed secret's: libsodium's decoder takes the same time whatever they are.
int hexByte(std::string_view digits) {
  unsigned char byte = 0;
  std::size_t length = 0;
  // Fewer than two characters left gives -1, so a trailing "%" or "%4" counts as malformed.
  if (digits.size() < 2 ||
      sodium_hex2bin(&byte, 1, digits.data(), 2, nullptr, &length, nullptr) != 0 || length != 1) {
    return -1;
  }
  return byte;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) appendEscaped(out, static_cast<unsigned char>(c));
  return out;
}

std::string commandLine(std::string_view command, std::string_view text) {
  std::string line(command);
  // Empty text yields the bare command with no trailing space.
  if (text.empty()) return line;
  line += ' ';
  std::size_t whole = 0;
  for (char c : text) whole += escapedSize(static_cast<unsigned char>(c));
  // A text that doesn't fit ends with a mark, so the owner sees there was more than shown.
  constexpr std::string_view cutMark = "…";
  bool cut = line.size() + whole > assuan::maxLineLength;
  // The mark is three bytes in UTF-8. For example, "SETDESC " (8 bytes) plus 995 plain bytes needs
  // 1003, so it is cut: room is 997, 989 text bytes fit, and the mark brings the line to exactly
  // 1000.
  std::size_t room = assuan::maxLineLength - (cut ? cutMark.size() : 0);
  // Whole characters only: a lead byte and its continuation bytes go in together or not at all.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    // A group is a lead byte plus at most three continuation bytes; any further stray continuation
    // bytes start groups of their own.
    while (end < text.size() && end - i < 4 &&
           isContinuation(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    std::size_t needed = 0;
    for (std::size_t k = i; k < end; ++k)
      needed += escapedSize(static_cast<unsigned char>(text[k]));
    // Copying stops at the first group that does not fit, so the text sent is always a prefix of
    // the original.
    if (line.size() + needed > room) break;
    for (std::size_t k = i; k < end; ++k) appendEscaped(line, static_cast<unsigned char>(text[k]));
    i = end;
  }
  if (cut) line += cutMark;
  return line;
}

namespace assuan {

bool unescapeInto(std::string_view data, SecureBytes& out) {
  // Decoding never grows the data, and staging it here leaves `out` untouched when false is
  // returned.
  SecureBytes decoded(data.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '%') {
      decoded.data()[size++] = static_cast<std::uint8_t>(data[i]);
      continue;
    }
    const int byte = hexByte(data.substr(i + 1));
    if (byte < 0) return false;
    decoded.data()[size++] = static_cast<std::uint8_t>(byte);
    // Skips the two hex digits just consumed.
    i += 2;
  }
  out.append(decoded.data(), size);
  return true;
}

std::optional<unsigned> errorCode(std::string_view line) {
  if (line.substr(0, 4) != "ERR ") return std::nullopt;
  std::string_view rest = line.substr(4);
  unsigned long code = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (error != std::errc() || end == rest.data()) return 0xFFFFu;  // unknown: not a cancel
  // For example, "ERR 83886179 Operation cancelled" gives 0x05000063, whose low 16 bits are 99,
  // which is codeCancelled. A code too large for unsigned long fails from_chars and becomes
  // 0xFFFF.
  return static_cast<unsigned>(code & 0xFFFFu);
}

LineReader::LineReader(Fill fill, std::size_t capacity)
    : fill_(std::move(fill)), buffer_(capacity) {}

Io LineReader::next(std::string_view& line) {
  while (true) {
    auto* bytes = reinterpret_cast<const char*>(buffer_.data());
    if (start_ < end_) {
      if (const void* lf = std::memchr(bytes + start_, '\n', end_ - start_)) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes);
        line = std::string_view(bytes + start_, at - start_);
        // The view points into buffer_, and the compaction below moves those bytes on the next
        // call.
        start_ = at + 1;
        return Io::ok;
      }
    }
    // Moves the unfinished line to the front so fill gets all the free room.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) return Io::eof;  // no such line in this protocol
    std::size_t got = 0;
    Io io = fill_(std::span<std::uint8_t>(buffer_.data() + end_, buffer_.size() - end_), got);
    if (io != Io::ok) return io;
    // A fill that claims zero bytes, or more than it was offered, ends the stream rather than
    // pushing end_ past the buffer.
    if (got == 0 || got > buffer_.size() - end_) return Io::eof;
    end_ += got;
  }
}

void plusUnescapeInto(std::string_view data, SecureBytes& out) {
  SecureBytes decoded(data.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is, so this decoder never fails.
    const int byte = data[i] == '%' ? hexByte(data.substr(i + 1)) : -1;
    if (byte >= 0) {
      decoded.data()[size++] = static_cast<std::uint8_t>(byte);
      i += 2;
    } else {
      decoded.data()[size++] = static_cast<std::uint8_t>(data[i] == '+' ? ' ' : data[i]);
    }
  }
  out.append(decoded.data(), size);
}

Reply readReply(LineReader& lines, SecureBytes* data, const std::function<Io()>& cancelInquiry) {
  return readReply(lines, data, [&](std::string_view) { return cancelInquiry(); });
}

Reply readReply(LineReader& lines, SecureBytes* data,
                const std::function<Io(std::string_view inquiry)>& inquire) {
  Reply reply;
  std::string_view line;
  while ((reply.io = lines.next(line)) == Io::ok) {
    // The space check keeps a line such as "OKAY" from counting as OK.
    if (line == "OK" || line.starts_with("OK ")) {
      reply.ok = true;
      return reply;
    }
    if (auto code = errorCode(line)) {
      reply.code = *code;
      return reply;
    }
    if (line.starts_with("D ")) {
      if (data == nullptr) {
        reply.badData = true;
        // Reading continues so the rest of the reply is still consumed up to its OK or ERR.
        continue;
      }
      SecureBytes piece;
      if (!unescapeInto(line.substr(2), piece)) {
        reply.badData = true;
      } else if (piece.size() > maxPinSize - std::min(data->size(), maxPinSize)) {
        // Refused at once: nothing past the cap is kept or copied, however much more comes.
        reply.badData = true;
        data->clear();
        return reply;
      } else {
        data->append(piece.data(), piece.size());
      }
    } else if (line == "S PIN_REPEATED" || line.starts_with("S PIN_REPEATED ")) {
      reply.repeated = true;
    } else if (line.starts_with("INQUIRE ")) {
      // Breaking here leaves io at Io::ok with neither ok nor a code set, which failure maps to
      // unavailable.
      if (inquire(line.substr(8)) != Io::ok) break;
    }
    // Other status lines and comments carry nothing we use.
  }
  return reply;
}

Outcome failure(const Reply& reply) {
  // The order matters: a stop outranks everything, and a broken stream or bad data outranks any
  // ERR code.
  if (reply.io == Io::stopped) return Outcome::stopped;
  if (reply.io != Io::ok || reply.badData) return Outcome::unavailable;
  if (reply.code == codeCancelled) return Outcome::cancelled;
  if (reply.code == codeTimeout) return Outcome::timedOut;
  return Outcome::unavailable;
}

Outcome pinOutcome(const Reply& reply) {
  // Bad data spoils even a reply that ended with OK.
  return reply.ok && !reply.badData ? Outcome::pin : failure(reply);
}

Outcome confirmOutcome(const Reply& reply) {
  if (reply.ok) return Outcome::confirmed;
  // Only a real ERR line with this code counts as a refusal.
  if (reply.io == Io::ok && reply.code == codeNotConfirmed) return Outcome::cancelled;
  return failure(reply);
}

}  // namespace assuan
}  // namespace pinentry
