// The keychain owner's writes (a new password, a deleted item) are reported by what the file
// holds once they committed, whatever failed after that; a new password brings the file's KDF
// up to the default; a backup or restore that reports a failure leaves no file of its own
// behind, or says what it left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keychain/KeychainTesting.h"
#include "platform/keychain/keychainCare.h"
#include "platform/keychain/keychainCreation.h"
#include "platform/keychain/keychainCrypto.h"
#include "tests/keychain/FailingUnlock.h"
#include "tests/keychain/PlacementControl.h"
#include "tests/keychain/RealKeychainFixture.h"
#include "tests/support/RunBinary.h"

namespace keychain_test {
namespace {

// Made on first use, not while the program starts: listing its tests (which the build does)
// must not need locked memory.
const SecureBytes& secret() {
  static const SecureBytes bytes{std::string_view("care write test: 32 bytes here!!")};
  return bytes;
}
const std::string service = "org.quennet.peldora.v1";

TEST(KeychainCareWriteTest, PasswdAndDeleteThatCommittedAreDoneThoughReleasingTheLockFailed) {
  FailingUnlock::install();
  KeychainHome home;
  const std::string path = home.scratch("care.keychain-db");
  SecKeychainRef keychain = createKeychainAt(path);
  ASSERT_EQ(addItem("device-1", secret(), openAccess(), keychain), errSecSuccess);
  ASSERT_EQ(addItem("device-2", secret(), openAccess(), keychain), errSecSuccess);
  using keychain::FolderRule;
  namespace care = keychain::care;

  home.answer({"pin " + std::string(password), "pin new password", "pin new password"});
  FailingUnlock::armed = true;
  const keychain::Status changed = care::changePassword(path, FolderRule::shared);
  FailingUnlock::armed = false;
  EXPECT_EQ(changed, keychain::Status::ok);

  home.answer({"pin new password"});
  FailingUnlock::armed = true;
  const keychain::Status deleted = care::deleteItem(path, FolderRule::shared, service, "device-1");
  FailingUnlock::armed = false;
  EXPECT_EQ(deleted, keychain::Status::ok) << "the new password was not the one in the file";

  std::vector<care::ItemSummary> items;
  ASSERT_EQ(care::listItems(path, FolderRule::shared, service, items), keychain::Status::ok);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].account, "device-2");
}

// A keychain whose KDF parameters are weaker than this version's default (though not below what
// is accepted) gets the default with its new password; a stronger one keeps its own.
TEST(KeychainCareWriteTest, PasswdMovesWeakerKdfParametersUpToTheDefaultAndKeepsStrongerOnes) {
  constexpr std::uint64_t mebibyte = 1024 * 1024;
  using keychain::kdfArgon2id13;
  using keychain::KdfParams;
  struct Case {
    const char* label;
    KdfParams stored;
    KdfParams expected;
  };
  const Case cases[] = {
      {"OWASP's minimum", {kdfArgon2id13, 2, 19 * mebibyte}, {kdfArgon2id13, 3, 64 * mebibyte}},
      {"more passes, less memory",
       {kdfArgon2id13, 4, 32 * mebibyte},
       {kdfArgon2id13, 4, 64 * mebibyte}},
      {"stronger", {kdfArgon2id13, 4, 128 * mebibyte}, {kdfArgon2id13, 4, 128 * mebibyte}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KeychainHome home;
    const std::string path = home.scratch("kdf.keychain-db");
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    keychain::KeychainRecord contents;
    contents.uuid = keychain::randomBytes(keychain::uuidBytes);
    contents.kdf = c.stored;
    contents.salt = keychain::randomBytes(keychain::saltBytes);
    SecureBytes wrapping;
    ASSERT_EQ(keychain::deriveWrappingKey(SecureBytes(std::string_view(password)), contents.salt,
                                          contents.kdf, wrapping),
              keychain::Status::ok);
    contents.wrappedKey =
        keychain::seal(wrapping, keychain::randomSecret(keychain::keyBytes),
                       keychain::wrapAssociatedData(contents.uuid, contents.kdf, contents.salt),
                       contents.wrapNonce);
    ASSERT_EQ(keychain::createKeychainFile(path, contents), keychain::Status::ok);

    home.answer({"pin " + std::string(password), "pin new password"});
    ASSERT_EQ(keychain::care::changePassword(path, keychain::FolderRule::shared),
              keychain::Status::ok);
    EXPECT_EQ(queryInteger(path, "SELECT opslimit FROM keychain"),
              static_cast<long long>(c.expected.opslimit));
    EXPECT_EQ(queryInteger(path, "SELECT memlimit FROM keychain"),
              static_cast<long long>(c.expected.memlimit));
    keychain::testing::forgetUnlockedKeychains();
    home.answer({"pin new password"});
    keychain::care::CheckReport report;
    ASSERT_EQ(keychain::care::checkKeychain(path, keychain::FolderRule::shared, true, report),
              keychain::Status::ok);
    EXPECT_TRUE(report.allWell());
  }
}

// The folder's sync after a file got its name is the one failure that comes after the file is
// in place: the file is whole, but its name may not survive a power loss.
TEST(KeychainCareWriteTest, ABackupOrRestoreWhoseFolderSyncFailsLeavesNothingOrSaysWhatIsThere) {
  KeychainHome home;
  const std::string path = home.scratch("care.keychain-db");
  SecKeychainRef keychain = createKeychainAt(path);
  ASSERT_EQ(addItem("device-1", secret(), openAccess(), keychain), errSecSuccess);
  const std::string other = home.scratch("other.keychain-db");
  SecKeychainRef second = createKeychainAt(other);
  ASSERT_EQ(addItem("device-2", secret(), openAccess(), second), errSecSuccess);
  const std::string folder = home.scratch("restored");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  files::UniqueFd held(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string target = folder + "/k.keychain-db";
  using keychain::FolderRule;
  namespace care = keychain::care;
  failFolderSyncs(true);

  // A backup not reported written is not there.
  const std::string destination = home.scratch("care.backup");
  care::CheckReport report;
  bool atDestination = false, leftBehind = true;
  EXPECT_EQ(care::backupKeychain(path, FolderRule::shared, destination, report, atDestination,
                                 leftBehind),
            keychain::Status::ioFailed);
  EXPECT_TRUE(atDestination);
  EXPECT_FALSE(leftBehind);
  EXPECT_NE(access(destination.c_str(), F_OK), 0) << "the failed backup's file is still there";

  // A restore into an empty folder: runs may use the keychain from the moment it has its name,
  // so it stays, and the owner is told it may not survive a power loss.
  care::RestoreRefusal refusal = care::RestoreRefusal::none;
  std::string keptAs;
  EXPECT_EQ(care::restoreKeychain(path, held.get(), target, false, report, refusal, keptAs),
            keychain::Status::ioFailed);
  EXPECT_EQ(refusal, care::RestoreRefusal::notSynced);
  EXPECT_TRUE(testing_support::readFile(target) == testing_support::readFile(path));

  // Replacing it: the copy placed under the name the old keychain would be kept as is taken
  // back, and the keychain stays as it was.
  refusal = care::RestoreRefusal::none;
  EXPECT_EQ(care::restoreKeychain(other, held.get(), target, true, report, refusal, keptAs),
            keychain::Status::ioFailed);
  EXPECT_EQ(refusal, care::RestoreRefusal::none);
  EXPECT_TRUE(keptAs.empty());
  const auto entries = folderSnapshot(folder);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "k.keychain-db");
  EXPECT_TRUE(entries[0].second == testing_support::readFile(path));
  failFolderSyncs(false);
}

}  // namespace
}  // namespace keychain_test
