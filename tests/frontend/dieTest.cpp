// The one failure routine and the two result writers, in-process.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "Ferrowick/frontEnd.h"
#include "tests/fakes/FakeFoundation.h"
#include "tests/support/ParentMessages.h"

namespace {

// The messages cover plain ASCII, UTF-8, an empty message that must give just "\n", and 2000 bytes
// that still may not be split across writes.
TEST(DieTest, WritesTheMessageAndOneLineFeedInOneWriteAndExitsWithOne) {
  for (std::string message : {std::string("Unknown operation"), std::string("失败：密钥不可用"),
                              std::string(""), std::string(2000, 'm')}) {
    fake::Outcome outcome = fake::runOperation([&] { ferrowick::die(message); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, message + "\n");
    // errWrites counts the writes made to standard error; exactly one means the message and its
    // line feed go out together.
    EXPECT_EQ(fake::streams().errWrites, 1);
  }
}

TEST(DieTest, AnExceptionThatReachedTheTopEndsWithOneFixedLine) {
  struct Case {
    const char* label;
    std::exception_ptr exception;
    std::string err;
  };
  // bad_array_new_length derives from std::bad_alloc, so it gets the same out-of-memory line.
  const Case cases[] = {
      {"failed allocation", std::make_exception_ptr(std::bad_alloc()), messages::outOfMemory},
      {"failed array allocation", std::make_exception_ptr(std::bad_array_new_length()),
       messages::outOfMemory},
      // Its own text could hold anything, a secret included: it is never shown.
      {"standard exception", std::make_exception_ptr(std::runtime_error("pin 1234")),
       messages::internalError},
      {"not a standard exception", std::make_exception_ptr(42), messages::internalError},
      {"terminate without an exception", nullptr, messages::internalError},
  };
  for (const Case& c : cases) {
    fake::Outcome outcome = fake::runOperation([&] { ferrowick::dieOfException(c.exception); });
    EXPECT_EQ(outcome.status, 1) << c.label;
    EXPECT_EQ(outcome.out, "") << c.label;
    EXPECT_EQ(outcome.err, c.err) << c.label;
  }
}

TEST(ResultWritersTest, LineAddsOneLineFeedAndRawAddsNothing) {
  fake::Outcome line = fake::runOperation([] { ferrowick::writeResultLine("created"); });
  EXPECT_EQ(line.out, "created\n");
  EXPECT_EQ(line.outWrites, 1);

  // The length of 7 is given explicitly so the leading NUL byte stays part of the string; the
  // result must go out byte for byte, with no line feed added.
  const std::string raw("\x00\n\xff key", 7);
  fake::Outcome bytes = fake::runOperation([&] { ferrowick::writeRawResult(raw); });
  EXPECT_EQ(bytes.status, 0);
  EXPECT_EQ(bytes.out, raw);
  EXPECT_EQ(bytes.outWrites, 1);
}

TEST(ResultWritersTest, AResultThatDoesNotReachStandardOutputIsAFailure) {
  // The length of 8 keeps the two control bytes plus "secret".
  const std::string raw("\x01\x02secret", 8);
  const std::pair<const char*, std::function<void()>> writers[] = {
      {"result line", [] { ferrowick::writeResultLine("approved"); }},
      {"raw result", [&] { ferrowick::writeRawResult(raw); }},
  };
  for (const auto& [label, write] : writers) {
    // With output refused, each writer must end with status 1 and the cannot-write line, and none
    // of its bytes may show up on standard output.
    fake::Outcome outcome = fake::runOperation(write, /*outputRefused=*/true);
    EXPECT_EQ(outcome.status, 1) << label;
    EXPECT_EQ(outcome.err, messages::cannotWrite) << label;
    EXPECT_EQ(outcome.out, "") << label;
  }
}

}  // namespace
