/*
 * Keeps each unlocked keychain's key K in a process-wide map, guarded by a mutex and keyed by the
 * keychain's uuid, and turns passwords into wrapping keys that seal or open K. unlockWithPrompts
 * asks for the password, opens K through unwrapKey and stores it with rememberKey, so later
 * unlockedKey calls find it without asking. makeNewKeychain sets a fresh uuid and KDF parameters,
 * then wrapFreshKey draws the salt and K and seals K under the password. askNewKeychainPassword
 * loops over prompts, counting failed entries and weak ones separately. The testing functions
 * clear the map or look up the key of a keychain file.
 */
#include "platform/keychain/keychainUnlock.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/keychain/KeychainTesting.h"
#include "platform/keychain/passwordQuality.h"

namespace keychain {

namespace {

// Limits both loops: unlockWithPrompts makes at most 3 asks. askNewKeychainPassword runs while
// both counts stay below 3, so 2 failures and 2 weak entries can be followed by a fifth prompt.
constexpr int passwordTries = 3;

struct Registry {
  std::mutex mutex;
  // std::less<> lets find() take the string_view uuid directly, without building a std::string.
  std::map<std::string, SecureBytes, std::less<>> keys;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool unlockedKey(std::string_view keychainUuid, SecureBytes& key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.keys.find(keychainUuid);
  if (found == r.keys.end()) return false;
  // The key is copied out while the lock is still held.
  key = found->second.copy();
  return true;
}

void rememberKey(std::string_view keychainUuid, const SecureBytes& key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A uuid that is already present has its key replaced.
  r.keys.insert_or_assign(std::string(keychainUuid), key.copy());
}

Status unwrapKey(const SecureBytes& password, const KeychainRecord& record, SecureBytes& key) {
  SecureBytes wrapping;
  // A failure to derive the key is returned with its own status, so callers can tell it from a
  // wrong password.
  Status status = deriveWrappingKey(password, record.salt, record.kdf, wrapping);
  if (status != Status::ok) return status;
  // The associated data binds the uuid, the KDF parameters and the salt. Changing any of them in
  // the record makes open() fail, which is reported as notAuthorized just like a wrong password.
  std::string ad = wrapAssociatedData(record.uuid, record.kdf, record.salt);
  if (!open(wrapping, record.wrappedKey, record.wrapNonce, ad, key)) return Status::notAuthorized;
  // A key that opens but has the wrong length is refused in the same way.
  return key.size() == keyBytes ? Status::ok : Status::notAuthorized;
}

Status unlockWithPrompts(const PromptSubject& subject, PasswordPurpose purpose,
                         const KeychainRecord& record, SecureBytes& key) {
  // Empty for the first prompt. After a wrong password it holds wrongPasswordText, so the next
  // prompt explains why it came back.
  std::string_view error;
  for (int attempt = 0; attempt < passwordTries; ++attempt) {
    SecureBytes password;
    Status status = askKeychainPassword(subject, purpose, error, password);
    // Any prompt status other than ok ends the attempts at once, with no further tries.
    if (status != Status::ok) return status;
    status = unwrapKey(password, record, key);
    if (status == Status::ok) {
      rememberKey(record.uuid, key);
      return Status::ok;
    }
    // Only a wrong password earns another try. Derivation errors are returned as they are.
    if (status != Status::notAuthorized) return status;
    error = wrongPasswordText;
  }
  return Status::notAuthorized;
}

Status makeNewKeychain(const SecureBytes& password, KeychainRecord& contents, SecureBytes& key) {
  // Checked before any random bytes are drawn.
  if (!cryptoReady()) return Status::unavailable;
  contents.uuid = randomBytes(uuidBytes);
  contents.kdf = newKdfParams();
  return wrapFreshKey(password, contents, key);
}

Status wrapFreshKey(const SecureBytes& password, KeychainRecord& contents, SecureBytes& key) {
  // The salt is always fresh, even when the uuid and KDF parameters are kept, so the wrapping key
  // changes with it.
  contents.salt = randomBytes(saltBytes);
  SecureBytes wrapping;
  Status status = deriveWrappingKey(password, contents.salt, contents.kdf, wrapping);
  if (status != Status::ok) return status;
  // K is drawn only after derivation succeeds. On failure the salt has already been replaced, but
  // K and wrappedKey are left untouched.
  key = randomSecret(keyBytes);
  // seal() fills contents.wrapNonce. The associated data is built the same way unwrapKey rebuilds
  // it.
  contents.wrappedKey =
      seal(wrapping, key, wrapAssociatedData(contents.uuid, contents.kdf, contents.salt),
           contents.wrapNonce);
  return Status::ok;
}

Status askNewKeychainPassword(const PromptSubject& subject, SecureBytes& password) {
  std::string error;
  // The last weak password refused: typed again, it is taken, knowingly.
  SecureBytes refused;
  int failures = 0, weakOnes = 0;
  while (failures < passwordTries && weakOnes < passwordTries) {
    Status status = askNewPassword(subject, error, password);
    // Here notAuthorized means the two entries did not match. It counts as a failure with
    // mismatchText, just as an empty entry does with emptyPasswordText.
    if (status != Status::ok && status != Status::notAuthorized) return status;
    if (status == Status::notAuthorized || password.empty()) {
      error = status == Status::notAuthorized ? mismatchText : emptyPasswordText;
      ++failures;
      continue;
    }
    // Only the last refused weak password is compared. Entering it again accepts it without
    // judging it a second time.
    if (!refused.empty() && password == refused) return Status::ok;
    const PasswordQuality quality = assessPassword(password);
    if (!quality.weak) return Status::ok;
    error = "密码强度不足：" + quality.reason + std::string(keepWeakText);
    refused = std::move(password);
    ++weakOnes;
  }
  // On giving up, the caller is left with no password.
  password.clear();
  return Status::notAuthorized;
}

}  // namespace keychain

namespace keychain::testing {

void forgetUnlockedKeychains() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.keys.clear();
}

// Returns false when the file can't be opened, its record can't be read, or its keychain is locked
// in this process.
bool unlockedKeyOf(const std::string& path, SecureBytes& key) {
  Database database;
  KeychainRecord record;
  if (openKeychain(path, FolderRule::shared, database) != Status::ok ||
      readKeychainRecord(database.get(), record) != Status::ok) {
    return false;
  }
  return unlockedKey(record.uuid, key);
}

}  // namespace keychain::testing
