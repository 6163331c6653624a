/*
 * Turns an errno from a failed call into the keychain's Status, picking a table by what the call
 * was for. Each table lists the errnos it knows, and any other errno gets that attempt's fallback.
 * The removal and replaceOpen attempts each handle one errno themselves and pass the rest to the
 * change table.
 */
#include "platform/keychain/keychainErrno.h"

#include <cerrno>
#include <initializer_list>

namespace keychain {

namespace {

// One table entry: an errno and the status it becomes.
struct Meaning {
  int error;
  Status status;
};

// The first entry whose errno matches wins. An errno not listed gets `otherwise`, so EBUSY on an
// open becomes ioFailed.
Status lookUp(int error, std::initializer_list<Meaning> meanings, Status otherwise) {
  for (const Meaning& meaning : meanings) {
    if (meaning.error == error) return meaning.status;
  }
  return otherwise;
}

}  // namespace

Status statusOfErrno(int error, Attempt attempt) {
  switch (attempt) {
    case Attempt::change:
      return lookUp(error,
                    {{EACCES, Status::noWritePermission},
                     {EPERM, Status::noWritePermission},
                     {EROFS, Status::noWritePermission},
                     {ENOENT, Status::unavailable},
                     {ENOTDIR, Status::unavailable},
                     {EEXIST, Status::keychainExists},
                     {ELOOP, Status::keychainRefused},
                     {ENOMEM, Status::outOfMemory}},
                    Status::ioFailed);
    case Attempt::removal:
      // For example, ENOENT becomes noKeychain, while EROFS goes through the change table and
      // becomes noWritePermission.
      return error == ENOENT ? Status::noKeychain : statusOfErrno(error, Attempt::change);
    case Attempt::open:
      return lookUp(error,
                    {{ENOENT, Status::noKeychain},
                     {ELOOP, Status::keychainRefused},
                     {EACCES, Status::keychainRefused},
                     {ENXIO, Status::keychainRefused}},
                    Status::ioFailed);
    case Attempt::openOurs:
      // For example, EACCES here becomes keychainRefused, not ioFailed.
      return lookUp(error, {{ENOENT, Status::noKeychain}}, Status::keychainRefused);
    case Attempt::replaceOpen:
      // What is at the name and is no file (a socket, a device) is no keychain of ours.
      return error == ENXIO ? Status::keychainRefused : statusOfErrno(error, Attempt::change);
    case Attempt::examine:
      return lookUp(error, {{ENOENT, Status::noKeychain}}, Status::ioFailed);
    case Attempt::holdFolder:
      return lookUp(error, {{ENOENT, Status::noKeychain}}, Status::unavailable);
    case Attempt::makeFolder:
      // EEXIST maps to ok, so callers go on as if the folder had just been made.
      return lookUp(error,
                    {{EEXIST, Status::ok},
                     {EACCES, Status::noWritePermission},
                     {EPERM, Status::noWritePermission},
                     {EROFS, Status::noWritePermission}},
                    Status::unavailable);
    case Attempt::deriveKey:
      return error == ENOMEM ? Status::outOfMemory : Status::ioFailed;
  }
  // Reached only for a value outside the enumerators.
  return Status::ioFailed;
}

}  // namespace keychain
