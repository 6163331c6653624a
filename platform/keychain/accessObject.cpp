/*
 * Builds, encodes, decodes and judges access objects. newAccess assembles the three default
 * entries through entry(). serializeAccess writes the big-endian layout described below, and
 * parseAccess reads it back, rejecting anything over the header's limits, with unknown bits, or
 * with bytes left over. readRule walks an object's entries to decide what a read of the secret
 * needs, given the path selfApplication reports.
 */
#include "platform/keychain/accessObject.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "platform/keychain/byteCoding.h"

namespace keychain {

namespace {

constexpr std::string_view accessMagic = "FWA";
constexpr std::uint8_t accessVersion = 1;
// The only flag bit an entry may carry; parseAccess rejects any other, so a flags byte is 0 or 1.
constexpr std::uint8_t hasApplications = 1;

struct NamedRight {
  std::string_view name;
  std::uint32_t bit;
};
// Listed in ascending bit order, which is the order rightNames reports names in.
constexpr std::array<NamedRight, 9> namedRights = {{
    {"ACLAuthorizationAny", rightAny},
    {"ACLAuthorizationChangeACL", rightChangeAcl},
    {"ACLAuthorizationEncrypt", rightEncrypt},
    {"ACLAuthorizationDecrypt", rightDecrypt},
    {"ACLAuthorizationExportClear", rightExportClear},
    {"ACLAuthorizationExportWrapped", rightExportWrapped},
    {"ACLAuthorizationSign", rightSign},
    {"ACLAuthorizationMAC", rightMac},
    {"ACLAuthorizationDerive", rightDerive},
}};

SecACLRef entry(std::uint32_t rights, std::optional<SecTrustedApplicationList> applications,
                std::string_view description) {
  auto acl = std::make_shared<OpaqueSecACL>();
  acl->rights = rights;
  acl->applications = std::move(applications);
  acl->description = std::string(description);
  return acl;
}

}  // namespace

std::uint32_t rightNamed(std::string_view authorization) {
  for (const NamedRight& right : namedRights) {
    if (right.name == authorization) return right.bit;
  }
  return 0;
}

std::vector<std::string_view> rightNames(std::uint32_t rights) {
  std::vector<std::string_view> names;
  for (const NamedRight& right : namedRights) {
    if ((rights & right.bit) != 0) names.push_back(right.name);
  }
  return names;
}

OpaqueSecAccess newAccess(std::string_view descriptor, const SecTrustedApplicationList* trusted) {
  OpaqueSecAccess access;
  access.descriptor = std::string(descriptor);
  // An empty list, not nullopt, so no application is trusted to change the ACL; nullopt on the
  // next entry lets any application encrypt.
  access.entries.push_back(entry(rightChangeAcl, SecTrustedApplicationList{}, descriptor));
  access.entries.push_back(entry(rightEncrypt, std::nullopt, descriptor));
  std::optional<SecTrustedApplicationList> users;
  // A null `trusted` leaves the use rights open to any application; otherwise the list is copied
  // in.
  if (trusted != nullptr) users = *trusted;
  access.entries.push_back(entry(useRights, std::move(users), descriptor));
  return access;
}

// Layout, all integers big-endian:
//   "FWA" version:u8 descriptor:field count:u16
//   per entry: rights:u32 selector:u16 flags:u8 [apps:u16 app:field...] description:field
// where field = length:u32 bytes, and flags bit 0 says whether an application list follows.
std::string serializeAccess(const OpaqueSecAccess& access) {
  ByteWriter out;
  out.raw(accessMagic);
  out.u8(accessVersion);
  out.field(access.descriptor);
  out.u16(static_cast<std::uint16_t>(access.entries.size()));
  for (const SecACLRef& acl : access.entries) {
    out.u32(acl->rights);
    out.u16(acl->selector);
    out.u8(acl->applications ? hasApplications : 0);
    if (acl->applications) {
      out.u16(static_cast<std::uint16_t>(acl->applications->size()));
      for (const std::string& application : *acl->applications) out.field(application);
    }
    out.field(acl->description);
  }
  return out.bytes();
}

std::optional<OpaqueSecAccess> parseAccess(std::string_view blob) {
  ByteReader in(blob);
  auto magic = in.raw(accessMagic.size());
  auto version = in.unsignedOf(1);
  if (!magic || *magic != accessMagic || !version || *version != accessVersion) {
    return std::nullopt;
  }
  OpaqueSecAccess access;
  auto descriptor = in.field(maxAccessText);
  auto count = in.unsignedOf(2);
  // A count above maxAccessEntries is rejected before any entry is read.
  if (!descriptor || !count || *count > maxAccessEntries) return std::nullopt;
  access.descriptor = std::string(*descriptor);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto rights = in.unsignedOf(4);
    auto selector = in.unsignedOf(2);
    auto flags = in.unsignedOf(1);
    // Rights in bits 9 and up, or any flag bit but hasApplications, make the blob malformed.
    if (!rights || (*rights & ~std::uint64_t{allRights}) != 0 || !selector || !flags ||
        (*flags & ~std::uint64_t{hasApplications}) != 0) {
      return std::nullopt;
    }
    auto acl = std::make_shared<OpaqueSecACL>();
    acl->rights = static_cast<std::uint32_t>(*rights);
    // The selector is kept whole; readRule tests only its passphrase bit.
    acl->selector = static_cast<SecKeychainPromptSelector>(*selector);
    if (*flags & hasApplications) {
      auto applications = in.unsignedOf(2);
      if (!applications || *applications > maxApplications) return std::nullopt;
      SecTrustedApplicationList list;
      for (std::uint64_t j = 0; j < *applications; ++j) {
        auto application = in.field(maxAccessText);
        if (!application) return std::nullopt;
        list.emplace_back(*application);
      }
      acl->applications = std::move(list);
    }
    auto description = in.field(maxAccessText);
    if (!description) return std::nullopt;
    acl->description = std::string(*description);
    access.entries.push_back(std::move(acl));
  }
  // Bytes left after the last entry also make the blob malformed.
  if (!in.atEnd()) return std::nullopt;
  return access;
}

// Only entries granting decrypt or any count. The first such entry that is open to all or lists
// `self` returns open at once, whatever came before. Otherwise password wins if any counted
// entry's selector asks for the passphrase. Example: newAccess with trusted {"/usr/bin/a"}, read
// as "/usr/bin/b": the owner and encrypt entries are skipped, and the use entry lacks b with
// selector 0, so the result is confirmation.
ReadRule readRule(const OpaqueSecAccess& access, std::string_view self) {
  bool any = false;
  bool password = false;
  for (const SecACLRef& acl : access.entries) {
    if ((acl->rights & (rightDecrypt | rightAny)) == 0) continue;
    any = true;
    if (!acl->applications) return ReadRule::open;
    const auto& trusted = *acl->applications;
    // An empty `self` is never looked up, so it matches nothing, not even an empty name in the
    // list.
    if (!self.empty() && std::find(trusted.begin(), trusted.end(), self) != trusted.end()) {
      return ReadRule::open;
    }
    if (acl->selector & kSecKeychainPromptRequirePassphase) password = true;
  }
  if (!any) return ReadRule::denied;
  return password ? ReadRule::password : ReadRule::confirmation;
}

const std::string& selfApplication() {
  // Computed once, on the first call. readlink does not terminate the buffer, and a result that
  // fills all 4096 bytes may be cut short, so that case and any error both give an empty path.
  static const std::string path = [] {
    char buffer[4096];
    ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer);
    return size > 0 && static_cast<std::size_t>(size) < sizeof buffer
               ? std::string(buffer, static_cast<std::size_t>(size))
               : std::string();
  }();
  return path;
}

}  // namespace keychain
