// The flags of a journal descriptor the keychain's VFS has checked: a failure to read them
// leaves them as they are. This binary puts its own fcntl in front of the C library's for the
// code linked into it, to make the read fail for journals.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>

#include "tests/keychain/RealKeychainFixture.h"

namespace {

std::atomic<bool> failReadingJournalFlags{false};
std::atomic<int> failedOn{-1};
std::atomic<int> setAfterTheFailure{0};

bool isJournal(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<std::size_t>(length)).ends_with("-journal");
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  using Real = int (*)(int, int, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fcntl"));
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);  // as the C library reads it: one word, if any
  va_end(arguments);
  if (failReadingJournalFlags && command == F_GETFL && isJournal(fd)) {
    failedOn = fd;
    errno = EIO;
    return -1;
  }
  if (command == F_SETFL && fd == failedOn) ++setAfterTheFailure;
  return real(fd, command, argument);
}

namespace keychain_test {
namespace {

TEST(KeychainVfsFlagsTest, AJournalWhoseFlagsCantBeReadKeepsThemAndTheWriteGoesOn) {
  KeychainHome home;
  SecKeychainRef keychain = createKeychainAt(home.scratch("flags.keychain-db"));
  const SecureBytes secret{std::string_view("vfs flags test: 32 bytes here!!!")};
  failReadingJournalFlags = true;
  const OSStatus added = addItem("device-1", secret, openAccess(), keychain);
  failReadingJournalFlags = false;
  ASSERT_NE(failedOn.load(), -1) << "no journal's flags were read: the case was not reached";
  EXPECT_EQ(setAfterTheFailure.load(), 0) << "flags were set from a failed read";
  EXPECT_EQ(added, errSecSuccess);
  SecureBytes data;
  ASSERT_EQ(readData("device-1", data, keychain), errSecSuccess);
  EXPECT_TRUE(data == secret);
}

}  // namespace
}  // namespace keychain_test
