// The sign command of zelvane-pdftool.
#pragma once

// argv[1] is "sign"; the process's exit status.
int Sign(int argc, char** argv);
