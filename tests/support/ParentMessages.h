// The lines the tool ends a failed run with on standard error, as the parent reads them: the
// tests compare against these, so each text is written once.
#pragma once

namespace messages {

inline constexpr char usage[] = "Expected init-key/read-key/approve/self-test and item or reason\n";
inline constexpr char unknownOperation[] = "Unknown operation\n";
inline constexpr char invalidItemName[] = "Invalid item name\n";
inline constexpr char approvalUnavailable[] = "Local user authentication unavailable\n";
inline constexpr char approvalDenied[] = "User approval denied or expired\n";
inline constexpr char readDenied[] = "Keychain read denied or unavailable\n";
inline constexpr char keyExists[] = "Key already exists; refusing overwrite\n";
inline constexpr char lookupFailed[] = "Keychain lookup failed\n";
inline constexpr char inputCancelled[] = "Credential input cancelled\n";
inline constexpr char credentialTooLarge[] = "Credential too large\n";
inline constexpr char selectionCancelled[] = "Selection cancelled\n";
inline constexpr char cannotWrite[] = "Cannot write result\n";
inline constexpr char randomFailed[] = "Random generation failed\n";
inline constexpr char outOfMemory[] = "Out of memory\n";
inline constexpr char internalError[] = "Internal error\n";

}  // namespace messages
