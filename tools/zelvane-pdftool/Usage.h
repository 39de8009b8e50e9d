// What zelvane-pdftool prints when it is not given a command it knows, and the environment
// variables its secrets come from. Needs nothing but the C library: the program's entry prints
// the usage without starting the tool.
#pragma once

inline constexpr const char* kPdfPasswordVariable = "ZELVANE_PDF_PASSWORD";
inline constexpr const char* kPfxPasswordVariable = "ZELVANE_PFX_PASSWORD";
inline constexpr const char* kTokenPinVariable = "ZELVANE_TOKEN_PIN";

// The whole usage on stderr; the exit status that goes with it.
int Usage();
// The sign command's part of it.
int SignUsage();
