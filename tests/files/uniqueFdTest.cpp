#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "platform/files/uniqueFd.h"

namespace {

// A pipe whose write end is watched through its read end: a read gives end-of-file only once
// every descriptor of the write end is closed, so a number reused by someone else can't fool it.
class WatchedPipe {
 public:
  WatchedPipe() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~WatchedPipe() {
    if (read_ >= 0) close(read_);
  }
  WatchedPipe(const WatchedPipe&) = delete;
  WatchedPipe& operator=(const WatchedPipe&) = delete;

  bool made() const { return read_ >= 0; }
  // The write end, for the test to hand to exactly one owner.
  int writeEnd() const { return write_; }
  bool writeEndClosed() const {
    char byte;
    return read(read_, &byte, 1) == 0;
  }
  bool writeEndOpen() const {
    char byte;
    return read(read_, &byte, 1) < 0 && errno == EAGAIN;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

TEST(UniqueFd, EachWayOfLettingGoClosesTheDescriptorOnceOrHandsItOverWhole) {
  struct Case {
    std::string name;
    // Takes the write end, does its steps, and says whether the end is to be open at the end
    // (then it returns the descriptor to be closed by the test, else -1).
    std::function<int(int, const WatchedPipe&)> steps;
    bool openAfter;
  };
  const Case cases[] = {
      {"going out of scope closes it",
       [](int fd, const WatchedPipe&) {
         files::UniqueFd held(fd);
         return -1;
       },
       false},
      {"moving it leaves it open until the new owner goes",
       [](int fd, const WatchedPipe& pipe) {
         files::UniqueFd first(fd);
         files::UniqueFd second(std::move(first));
         EXPECT_FALSE(first.valid());
         EXPECT_EQ(second.get(), fd);
         EXPECT_TRUE(pipe.writeEndOpen()) << "the moved-from value closed it";
         return -1;
       },
       false},
      {"move assignment closes what the target held and takes the other",
       [](int fd, const WatchedPipe& pipe) {
         WatchedPipe other;
         EXPECT_TRUE(other.made());
         files::UniqueFd target(other.writeEnd());
         target = files::UniqueFd(fd);
         EXPECT_TRUE(other.writeEndClosed()) << "the target's old descriptor stayed open";
         EXPECT_TRUE(pipe.writeEndOpen());
         EXPECT_EQ(target.get(), fd);
         return -1;
       },
       false},
      {"moving a value onto itself keeps it",
       [](int fd, const WatchedPipe& pipe) {
         files::UniqueFd held(fd);
         files::UniqueFd& same = held;
         held = std::move(same);
         EXPECT_EQ(held.get(), fd);
         EXPECT_TRUE(pipe.writeEndOpen());
         return -1;
       },
       false},
      {"reset closes it at once",
       [](int fd, const WatchedPipe& pipe) {
         files::UniqueFd held(fd);
         held.reset();
         EXPECT_FALSE(held);
         EXPECT_TRUE(pipe.writeEndClosed());
         return -1;
       },
       false},
      {"release hands it over without closing it",
       [](int fd, const WatchedPipe&) {
         files::UniqueFd held(fd);
         const int taken = held.release();
         EXPECT_EQ(taken, fd);
         EXPECT_EQ(held.get(), -1);
         return taken;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedPipe pipe;
    ASSERT_TRUE(pipe.made());
    const int left = c.steps(pipe.writeEnd(), pipe);
    EXPECT_EQ(pipe.writeEndOpen(), c.openAfter);
    EXPECT_EQ(pipe.writeEndClosed(), !c.openAfter);
    if (left >= 0) close(left);
  }
}

TEST(UniqueFd, NoDescriptorIsHeldByDefaultOrAfterAFailedOpen) {
  const files::UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  const files::UniqueFd failed(open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed.valid());
}

}  // namespace
