#include "platform/keychain/keychainErrno.h"

#include <cerrno>
#include <initializer_list>

namespace keychain {

namespace {

struct Meaning {
  int error;
  OSStatus status;
};

OSStatus lookUp(int error, std::initializer_list<Meaning> meanings, OSStatus otherwise) {
  for (const Meaning& meaning : meanings) {
    if (meaning.error == error) return meaning.status;
  }
  return otherwise;
}

}  // namespace

OSStatus statusOfErrno(int error, Attempt attempt) {
  switch (attempt) {
    case Attempt::change:
      return lookUp(error,
                    {{EACCES, errSecWrPerm},
                     {EPERM, errSecWrPerm},
                     {EROFS, errSecWrPerm},
                     {ENOENT, errSecNotAvailable},
                     {ENOTDIR, errSecNotAvailable},
                     {EEXIST, errSecDuplicateKeychain},
                     {ELOOP, errSecInvalidKeychain},
                     {ENOMEM, errSecAllocate}},
                    errSecIO);
    case Attempt::removal:
      return error == ENOENT ? errSecNoSuchKeychain : statusOfErrno(error, Attempt::change);
    case Attempt::open:
      return lookUp(error,
                    {{ENOENT, errSecNoSuchKeychain},
                     {ELOOP, errSecInvalidKeychain},
                     {EACCES, errSecInvalidKeychain},
                     {ENXIO, errSecInvalidKeychain}},
                    errSecIO);
    case Attempt::openOurs:
      return lookUp(error, {{ENOENT, errSecNoSuchKeychain}}, errSecInvalidKeychain);
    case Attempt::replaceOpen:
      // What is at the name and is no file (a socket, a device) is no keychain of ours.
      return error == ENXIO ? errSecInvalidKeychain : statusOfErrno(error, Attempt::change);
    case Attempt::examine:
      return lookUp(error, {{ENOENT, errSecNoSuchKeychain}}, errSecIO);
    case Attempt::holdFolder:
      return lookUp(error, {{ENOENT, errSecNoSuchKeychain}}, errSecNotAvailable);
    case Attempt::makeFolder:
      return lookUp(error,
                    {{EEXIST, errSecSuccess},
                     {EACCES, errSecWrPerm},
                     {EPERM, errSecWrPerm},
                     {EROFS, errSecWrPerm}},
                    errSecNotAvailable);
    case Attempt::deriveKey:
      return error == ENOMEM ? errSecAllocate : errSecIO;
  }
  return errSecIO;
}

}  // namespace keychain
