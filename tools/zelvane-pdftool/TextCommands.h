#pragma once

// find, select (and the side-file and properties commands): argv as main received it.
bool IsTextCommand(const char* command);
int TextCommand(int argc, char** argv);
