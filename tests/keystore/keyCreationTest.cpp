// init-key and ensure-key through the front end, against the fake keychain services: what the
// keychain holds afterwards and what each outcome prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/fakes/AccessObjectFailures.h"
#include "tests/fakes/FakeFoundation.h"
#include "tests/fakes/FakeSecurity.h"
#include "tests/support/ParentMessages.h"

namespace {

namespace security = fake::security;
using Arguments = std::vector<std::pair<std::string, std::string>>;

// The service every key item is filed under. Each query and every findItem call below uses it, so
// an item stored under another service is invisible to these checks.
const std::string service = "org.quennet.peldora.v1";
// Exactly 100 characters, the longest name the item-name rule accepts; hundred + "x" makes 101,
// which it refuses.
const std::string hundred = std::string(60, 'K') + std::string(40, '7');

// The three entries that address one key item: class, service, and account (the item name).
// Arguments is a vector of pairs, so comparisons with recorded calls depend on entry order as well
// as content.
Arguments keyQuery(const std::string& name) {
  return {{"class", "genp"}, {"svce", service}, {"acct", name}};
}

// The existence check made by ensure-key: the address plus a request for attributes only, so no
// key data is asked for.
Arguments lookupQuery(const std::string& name) {
  Arguments query = keyQuery(name);
  query.emplace_back("r_Attributes", "true");
  return query;
}

// The insert as the fake records it: the address, then placeholders for the access object and the
// 32 data bytes instead of their contents.
Arguments addQuery(const std::string& name) {
  Arguments query = keyQuery(name);
  query.emplace_back("acls", "<access>");
  query.emplace_back("v_Data", "<data:32>");
  return query;
}

// Fills length bytes counting up from first, wrapping through the uint8_t cast. For example,
// bytes(3, 0x10) gives 10 11 12, so calls with different first values hold different contents.
SecureBytes bytes(std::size_t length, std::uint8_t first) {
  SecureBytes data(length);
  for (std::size_t i = 0; i < length; ++i) data.data()[i] = static_cast<std::uint8_t>(first + i);
  return data;
}

// Starts and ends each test with an empty fake keychain and event log, so no item, armed failure
// or call record carries over between tests.
class KeyCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    security::reset();
    fake::events().clear();
  }
  void TearDown() override { security::reset(); }

  // Runs the front end with the argument list a command line would give: program name, operation,
  // item name.
  static fake::Outcome run(const std::string& operation, const std::string& name) {
    return fake::runFrontEnd({"Ferrowick", operation, name});
  }
};

const std::vector<std::string> bothOperations = {"init-key", "ensure-key"};

// Each name breaks the rule in a different way: empty, a dot, a space, 101 characters, two line
// feeds, a byte that is not UTF-8. The reset per name makes the empty-call check see only that
// run.
TEST_F(KeyCreationTest, InvalidNameAsksTheKeychainNothing) {
  for (const std::string& operation : bothOperations) {
    for (std::string name : {std::string(""), std::string("a.b"), std::string("a b"), hundred + "x",
                             std::string("k\n\n"), std::string("\xFF")}) {
      security::reset();
      fake::Outcome outcome = run(operation, name);
      EXPECT_EQ(outcome.status, 1) << operation;
      EXPECT_EQ(outcome.out, "") << operation;
      EXPECT_EQ(outcome.err, messages::invalidItemName) << operation;
      // An empty call list also rules out SecRandomCopyBytes, so no key material is generated for
      // a refused name.
      EXPECT_TRUE(security::state().calls.empty()) << operation << ": no call, no random bytes";
    }
  }
}

TEST_F(KeyCreationTest, CreatesA32ByteProtectedKeyUnderTheName) {
  struct Case {
    std::string operation;
    std::string name;
  };
  std::vector<Case> cases;
  for (const std::string& operation : bothOperations) {
    // A final line terminator passes the rule and is kept in the account.
    for (std::string name : {std::string("k"), std::string("device-key_1"), hundred,
                             std::string("key\n"), std::string("key\r\n")}) {
      cases.push_back({operation, name});
    }
  }
  // The reset per case makes callsOf return only this run's calls, which the [0] indexing below
  // relies on.
  for (const Case& c : cases) {
    security::reset();
    fake::Outcome outcome = run(c.operation, c.name);
    const std::string label = c.operation + " " + std::to_string(c.name.size());
    EXPECT_EQ(outcome.status, 0) << label;
    EXPECT_EQ(outcome.out, "created\n") << label;
    // The single line is printed in one write, not pieced together.
    EXPECT_EQ(outcome.outWrites, 1) << label;
    EXPECT_EQ(outcome.err, "") << label;
    auto random = security::callsOf("SecRandomCopyBytes");
    ASSERT_EQ(random.size(), 1u);
    EXPECT_EQ(random[0].argument("rnd"), "kSecRandomDefault");
    // Exactly 32 bytes from the default generator, matching the stored data length checked below.
    EXPECT_EQ(random[0].argument("count"), "32");
    EXPECT_EQ(security::callsOf("SecAccessCreate")[0].argument("descriptor"),
              "Peldora \xC2\xB7 " + c.name)
        << label;
    auto adds = security::callsOf("SecItemAdd");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].arguments, addQuery(c.name)) << label;
    // The add passes no result pointer, so nothing about the new item is returned to the tool.
    EXPECT_FALSE(adds[0].resultGiven) << label;

    const security::Item* item = security::findItem(service, c.name);
    ASSERT_NE(item, nullptr) << label;
    EXPECT_EQ(item->data.size(), 32u);
    // Every entry that allows decrypting asks for confirmation, and there is one at least.
    int decryptEntries = 0;
    for (const security::AclEntry& entry : item->access) {
      for (const std::string& right : entry.authorizations) {
        if (right != "ACLAuthorizationDecrypt") continue;
        ++decryptEntries;
        // Each decrypt entry must have an application list that is present but empty, selector 1,
        // and a description naming the item.
        EXPECT_TRUE(entry.applications && entry.applications->empty()) << label;
        EXPECT_EQ(entry.selector, 1) << label;
        EXPECT_EQ(entry.description, "Peldora · " + c.name) << label;
      }
    }
    EXPECT_GT(decryptEntries, 0) << label;
  }
}

// Letter case is kept in the account, so these are two items. Unequal data shows each got its own
// random bytes.
TEST_F(KeyCreationTest, NamesThatDifferInCaseAreTwoKeys) {
  EXPECT_EQ(run("ensure-key", "DeviceKey").out, "created\n");
  EXPECT_EQ(run("ensure-key", "devicekey").out, "created\n");
  const security::Item* upper = security::findItem(service, "DeviceKey");
  const security::Item* lower = security::findItem(service, "devicekey");
  ASSERT_TRUE(upper && lower);
  EXPECT_FALSE(upper->data == lower->data);
}

// Lengths 0, 5, 32 and 33 cover empty, short, exact and long data, each also with the keychain
// locked. The answer must come from the attributes-only lookup alone.
TEST_F(KeyCreationTest, EnsureKeyOnAnExistingItemPrintsExistsAndTouchesNothing) {
  // Whatever the item holds and however it is protected: the lookup matches on the address.
  for (std::size_t length : {0u, 5u, 32u, 33u}) {
    for (bool locked : {false, true}) {
      security::reset();
      const SecureBytes stored = bytes(length, 0x10);
      security::putItem(service, "device-key", stored);
      if (locked) security::lockAll();
      fake::Outcome outcome = run("ensure-key", "device-key");
      EXPECT_EQ(outcome.status, 0) << length;
      EXPECT_EQ(outcome.out, "exists\n") << length;
      EXPECT_EQ(outcome.outWrites, 1);
      EXPECT_EQ(outcome.err, "") << length;
      // Only the lookup: no random bytes, no access object, no add, no prompt.
      auto calls = security::state().calls;
      ASSERT_EQ(calls.size(), 1u) << length;
      EXPECT_EQ(calls[0].operation, "SecItemCopyMatching");
      EXPECT_EQ(calls[0].arguments, lookupQuery("device-key"));
      EXPECT_FALSE(calls[0].resultGiven);
      EXPECT_TRUE(security::state().prompts.empty());
      EXPECT_TRUE(security::findItem(service, "device-key")->data == stored);
    }
  }
}

// Every way creating a key can fail: one line saying why, and nothing stored or shown.
TEST_F(KeyCreationTest, AFailureStoresNothingAndSaysWhy) {
  // operations lists which commands a failure is tried with; lookup failures run only ensure-key.
  // arrange arms the fake, and message is the expected stderr line without its newline.
  struct Case {
    std::string label;
    std::vector<std::string> operations;
    std::function<void(security::Failures&)> arrange;
    std::string message;
  };
  std::vector<Case> cases;
  // Every status here, including a positive 1 and duplicate-item, must give the same fixed message
  // with no number in it.
  for (OSStatus status : {errSecInteractionNotAllowed, errSecAuthFailed, errSecParam,
                          errSecUserCanceled, errSecInvalidKeychain, errSecDuplicateItem, 1}) {
    cases.push_back({"lookup " + std::to_string(status),
                     {"ensure-key"},
                     [status](auto& f) { f.copyMatching = status; },
                     "Keychain lookup failed"});
  }
  // Any nonzero status from the generator counts as failure: negative, positive, or a parameter
  // error.
  for (OSStatus status : {-1, 1, errSecParam}) {
    cases.push_back({"random " + std::to_string(status), bothOperations,
                     [status](auto& f) { f.randomCopyBytes = status; },
                     "Random generation failed"});
  }
  // Failures from the shared table bring their own arrangement and expected message.
  for (const auto& failure : security::accessObjectFailures()) {
    cases.push_back({std::string("access object: ") + failure.label, bothOperations,
                     failure.arrange, failure.message});
  }
  // The insert's status in signed decimal.
  const std::vector<std::pair<OSStatus, std::string>> inserts = {
      {errSecWrPerm, "-61"},
      {errSecParam, "-50"},
      {errSecUserCanceled, "-128"},
      {errSecInteractionNotAllowed, "-25308"},
      {errSecAuthFailed, "-25293"},
      {errSecIO, "-36"},
      {1, "1"},
      {25299, "25299"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  // The extremes check the full 32-bit value is printed signed and untruncated; for example,
  // INT32_MIN must appear as "-2147483648". The init-capture copies the binding into the lambda.
  for (const auto& [status, shown] : inserts) {
    cases.push_back({"insert " + shown, bothOperations,
                     [status = status](auto& f) { f.itemAdd = status; },
                     "Keychain insert failed: " + shown});
  }
  for (const Case& c : cases) {
    for (const std::string& operation : c.operations) {
      const std::string label = operation + ", " + c.label;
      security::reset();
      // The failure is armed after the reset and before the run, so it affects only this case.
      c.arrange(security::state().failures);
      fake::Outcome outcome = run(operation, "device-key");
      EXPECT_EQ(outcome.status, 1) << label;
      EXPECT_EQ(outcome.out, "") << label;
      EXPECT_EQ(outcome.err, c.message + "\n") << label;
      // No item may remain even when the failure comes after the access object was built.
      EXPECT_EQ(security::itemCount(), 0u) << label;
      EXPECT_TRUE(security::state().prompts.empty()) << label;
    }
  }
}

// init-key must not replace an existing item; the original 32 bytes must still be there
// afterwards.
TEST_F(KeyCreationTest, InitKeyOnAnExistingItemRefusesTheOverwriteAndKeepsIt) {
  const SecureBytes first = bytes(32, 0xA0);
  security::putItem(service, "device-key", first);
  fake::Outcome outcome = run("init-key", "device-key");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, messages::keyExists);
  EXPECT_TRUE(security::findItem(service, "device-key")->data == first);
}

// The hook stores another item just before the insert, as if another process won the race between
// ensure-key's lookup and its add. The tool must report keyExists and leave that item's bytes in
// place.
TEST_F(KeyCreationTest, EnsureKeyThatLosesARaceRefusesTheOverwrite) {
  const SecureBytes theirs = bytes(32, 0x30);
  security::state().failures.beforeItemAdd = [&] {
    security::putItem(service, "device-key", theirs);
  };
  fake::Outcome outcome = run("ensure-key", "device-key");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, messages::keyExists);
  EXPECT_TRUE(security::findItem(service, "device-key")->data == theirs);
}

}  // namespace
