// The keychain's own statuses as the platform numbers them, which is all the tool sees of them.
#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/keychainServices.h"

namespace keychain::services {

OSStatus platformStatus(Status status) {
  // Each Status maps to one OSStatus. badRequest shares errSecParam with the argument checks made
  // before the store is reached, so a caller cannot tell the two apart.
  switch (status) {
    case Status::ok:
      return errSecSuccess;
    case Status::ioFailed:
      return errSecIO;
    case Status::badRequest:
      return errSecParam;
    case Status::noWritePermission:
      return errSecWrPerm;
    case Status::outOfMemory:
      return errSecAllocate;
    case Status::cancelled:
      return errSecUserCanceled;
    case Status::unavailable:
      return errSecNotAvailable;
    case Status::notAuthorized:
      return errSecAuthFailed;
    case Status::noKeychain:
      return errSecNoSuchKeychain;
    case Status::keychainRefused:
      return errSecInvalidKeychain;
    case Status::keychainExists:
      return errSecDuplicateKeychain;
    case Status::itemExists:
      return errSecDuplicateItem;
    case Status::noItem:
      return errSecItemNotFound;
    case Status::cannotAsk:
      return errSecInteractionNotAllowed;
    case Status::newerVersion:
      return errSecWrongSecVersion;
    case Status::itemAltered:
      return errSecDecode;
  }
  // This is reached only for a value outside the listed enumerators, such as one cast from an
  // integer, so an unknown status reads as errSecIO and never as success.
  return errSecIO;
}

}  // namespace keychain::services
