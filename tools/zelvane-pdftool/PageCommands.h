#pragma once

// text, elements, at (and save-as): argv as main received it.
bool IsPageCommand(const char* command);
int PageCommand(int argc, char** argv);
