// Asking the user at the terminal for a secret (a password, a PIN) without echoing it.
#pragma once

#include <cstdio>
#include <string>
#include <termios.h>

// Appends one line typed at the process's terminal to the answer; false when there is no
// terminal. The caller wipes the answer.
inline bool AskHidden(const char* pszPrompt, std::string& answer)
{
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    int fd = fileno(tty);
    termios old{};
    bool hidden = tcgetattr(fd, &old) == 0;
    if (hidden) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(pszPrompt, tty);
    std::fflush(tty);
    int c;
    while ((c = std::fgetc(tty)) != EOF && c != '\n')
        answer += static_cast<char>(c);
    if (hidden) tcsetattr(fd, TCSAFLUSH, &old);
    std::fputs("\n", tty);
    std::fclose(tty);
    return true;
}
