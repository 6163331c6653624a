/*
 * Creates the device key for the item `name`: with action ensure-key an existing item is reported
 * and the run ends, otherwise deviceKeyLength random bytes are drawn into locked memory, an access
 * object labelled with the prefix and the name is attached, and the item is added.
 */
#include "Ferrowick/keystore/keyCreation.h"

#include <string>

#include "Ferrowick/Foundation.h"
#include "Ferrowick/frontEnd.h"
#include "Ferrowick/keystore/keyQuery.h"
#include "Ferrowick/keystore/protectedAccess.h"

namespace ferrowick {

namespace {
constexpr std::string_view keyLabelPrefix = "Peldora · ";
}  // namespace

void runKeyCreation() {
  const SecDictionary query = keyQuery(name);

  if (action == "ensure-key") {
    // Attributes only: this never asks for the secret, so it needs no unlock and no prompt.
    SecDictionary lookup = query;
    lookup.set(kSecReturnAttributes, true);
    OSStatus status = SecItemCopyMatching(lookup, nullptr);
    if (status == errSecSuccess) {
      writeResultLine("exists");
      exitProcess(0);
    }
    // Only a clear not-found falls through to creation; any other lookup status ends the run.
    if (status != errSecItemNotFound) die("Keychain lookup failed");
  }

  SecureBytes deviceKey(deviceKeyLength);
  if (SecRandomCopyBytes(kSecRandomDefault, deviceKey.size(), deviceKey.data()) != errSecSuccess) {
    die("Random generation failed");
  }

  std::string label(keyLabelPrefix);
  label += name;
  SecAccessRef access = protectedAccess(label);

  SecDictionary add = query;
  add.set(kSecAttrAccess, std::move(access));
  add.set(kSecValueData, std::move(deviceKey));
  OSStatus status = SecItemAdd(add, nullptr);
  // The add never replaces an item: with an action other than ensure-key, or when an item appeared
  // after the lookup, the duplicate ends the run.
  if (status == errSecDuplicateItem) die("Key already exists; refusing overwrite");
  if (status != errSecSuccess) die("Keychain insert failed: " + std::to_string(status));

  writeResultLine("created");
}

}  // namespace ferrowick
