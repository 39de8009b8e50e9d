// zelvane-pdftool verify and remove: the signature fields of a document checked, and signatures
// cut off its file.
#pragma once

class PasswordUI;

// One line per signature field; 0 only when the file has signed fields and all are valid.
int VerifyCommand(const char* path, PasswordUI* ui);
// what: "--last", "--all" or "--field" with the field's name.
int RemoveCommand(const char* path, const char* what, const char* fieldName, PasswordUI* ui);
