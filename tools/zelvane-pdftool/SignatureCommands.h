// zelvane-pdftool verify and remove: the signature fields of a document checked, and signatures
// cut off its file.
#pragma once

class PasswordUI;

// Exit statuses of verify.
inline constexpr int kVerifyAllTrusted = 0; // every signature intact, every signer trusted
inline constexpr int kVerifyFailed = 1;     // no signature, or one altered, unreadable, unchecked
inline constexpr int kVerifyUntrusted = 3;  // all intact, but a signer's chain does not hold

// One line per signature field. integrityOnly: a signer's certificate is not judged, so intact
// signatures give 0 whoever made them.
int VerifyCommand(const char* path, bool integrityOnly, PasswordUI* ui);
// what: "--last", "--all" or "--field" with the field's name.
int RemoveCommand(const char* path, const char* what, const char* fieldName, PasswordUI* ui);
