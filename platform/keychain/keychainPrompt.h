// The keychain's own prompts, shown through pinentry: the keychain password (to unlock, or to
// allow a read that requires it), a new keychain password, and an allow/deny confirmation.
// Each returns a status: Status::cancelled when the user cancels, Status::cannotAsk
// when no prompt can be shown (interaction disallowed, no pinentry, no display or terminal).
#pragma once

#include <string>
#include <string_view>

#include "Ferrowick/Foundation.h"
#include "platform/keychain/interaction.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain {

struct PromptSubject {
  std::string keychain;  // the keychain file's path
  std::string account;   // the item's account, any bytes
  // Replaces the usual text when set: the owner's care commands ask for other reasons.
  std::string description = {};
};

enum class PasswordPurpose { read, add };

// One prompt for the keychain password; `error` is shown above the field after a wrong try.
Status askKeychainPassword(const PromptSubject& subject, PasswordPurpose purpose,
                           std::string_view error, SecureBytes& password);

// A new keychain password, typed twice; `error` as above. Where the flavour has a quality bar it
// shows the password's strength as it is typed.
Status askNewPassword(const PromptSubject& subject, std::string_view error, SecureBytes& password);

Status askConfirmation(const PromptSubject& subject);

inline constexpr std::string_view wrongPasswordText = "密码不正确，请重试。";
inline constexpr std::string_view emptyPasswordText = "密码不能为空，请重新输入。";
inline constexpr std::string_view mismatchText = "两次输入的密码不一致，请重新输入。";
// Shown above the field after a weak new password, after "密码强度不足：" and the reason.
inline constexpr std::string_view keepWeakText =
    "。请输入更强的密码；如仍要使用刚才的密码，请再输入一次。";
inline constexpr std::string_view qualityBarLabel = "密码强度";
inline constexpr std::string_view qualityBarTooltip =
    "由 libpwquality 评估，满分 100；低于 50 分的密码需要您再输入一次才会被采用。";

// Bytes from the outside (an account, a path) made safe to show: C0 and C1 controls, the
// bidirectional controls, U+2028, U+2029, U+FEFF and invalid UTF-8 as \xNN per byte, cut to
// `limit` characters with an ellipsis.
std::string displayText(std::string_view bytes, std::size_t limit = 80);

// A file's path made safe to show as displayText makes it and, when longer than `limit`
// characters, shortened by leaving out the folders after the first that don't fit
// ("/home/…/keychains/login.keychain-db"): the file name always stays whole, whatever its
// length, so the owner can tell which keychain is meant.
std::string displayPath(std::string_view path, std::size_t limit = 80);

}  // namespace keychain
