/*
 * Writes whole buffers to a descriptor, builds /proc/self/fd paths that name descriptors, and
 * turns bytes into hex text with libsodium's encoder, upper-cased on request.
 */
#include "platform/files/fileBasics.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

namespace files {

// Retries writes cut short by signals and carries on after partial writes; a write of zero bytes
// sets errno to EIO so a false result always has an errno.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::string descriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string descriptorPath(int fd, std::string_view name) {
  std::string path = descriptorPath(fd);
  path += '/';
  path += name;
  return path;
}

namespace {

// libsodium's encoder writes lower case; upper case is for texts read that way.
void raise(char* digits, std::size_t size, HexCase letters) {
  if (letters == HexCase::lower) return;
  for (std::size_t i = 0; i < size; ++i) {
    // Only the letters a-f reach 'a' or above, since digits sort below it.
    if (digits[i] >= 'a') digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
  }
}

}  // namespace

void appendHex(std::string& text, std::uint8_t byte, HexCase letters) {
  // Two digits plus the encoder's terminator.
  char digits[3];
  sodium_bin2hex(digits, sizeof digits, &byte, 1);
  raise(digits, 2, letters);
  text.append(digits, 2);
}

std::string toHex(std::string_view bytes, HexCase letters) {
  // Two bytes give five characters, and four remain once the terminator is dropped.
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  text.pop_back();  // the encoder's terminator
  raise(text.data(), text.size(), letters);
  return text;
}

}  // namespace files
