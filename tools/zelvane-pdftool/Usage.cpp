/*
 * Holds the help text of the command line, written to stderr so that stdout stays free for
 * results. The general synopsis ends by printing the sign command's block as well, while that
 * block can also be printed alone. Both functions hand back the exit status for a usage error, so
 * a caller can print and return in one statement.
 */
#include "tools/zelvane-pdftool/Usage.h"

#include <cstdio>

int Usage()
{
    // The one %s takes the variable's name, not its value: no password is printed here.
    std::fprintf(stderr,
                 "usage: zelvane-pdftool info FILE [--dest NAME]...\n"
                 "       zelvane-pdftool verify FILE [--integrity]\n"
                 "       zelvane-pdftool remove FILE --last|--all|--field NAME\n"
                 "       zelvane-pdftool render FILE PAGE|--all [OPTIONS] [-o OUT.png]\n"
                 "       zelvane-pdftool text FILE PAGE [--boxes] | elements FILE PAGE\n"
                 "       zelvane-pdftool at FILE PAGE X Y\n"
                 "       zelvane-pdftool find FILE TEXT [--case] [--backward] [--from P] [--all]\n"
                 "       zelvane-pdftool select FILE PAGE X Y PAGE X Y | props FILE\n"
                 "       zelvane-pdftool smx show|add|remove FILE ...\n"
                 "       zelvane-pdftool save-as FILE NEW --mark TYPE,x,y,dx,dy,RRGGBBAA ...\n"
                 "       zelvane-pdftool layout FILE --mode M --zoom Z --rotate R --view WxH ...\n"
                 "       zelvane-pdftool print FILE [--printer NAME] [--settings TEXT]\n"
                 "The password of an encrypted file is read from %s or the terminal.\n",
                 kPdfPasswordVariable);
    // The sign block follows the general one, and its 2 becomes the result of both.
    return SignUsage();
}

int SignUsage()
{
    // The three %s are filled in the order token PIN, key file password, document password. All
    // are plain strings, so the compiler would not notice two of them swapped.
    std::fprintf(stderr,
                 "usage: zelvane-pdftool sign IN OUT (--pfx FILE | --sm2 FILE | --subject TEXT)\n"
                 "       [--page N] [--rect X,Y,W,H] [--field NAME]\n"
                 "       [--text A [--text2 B]] [--image PNG | --seal-from-token LIST [--seal N]]\n"
                 "       [--center X,Y]\n"
                 "       [--cross-page right|leftright|left|topbottom --pages F-L\n"
                 "        [--shares F,L] [--offset V] [--duplex]]\n"
                 "Texts are drawn into the rectangle or the field; a seal keeps its size,\n"
                 "centred at --center or in the rectangle, or fills the field; without either\n"
                 "the signature is invisible. --seal-from-token reads seal N (default 1) of the\n"
                 "one key seen through the '|'-separated modules (\"default\": the usual list),\n"
                 "its PIN from %s or the terminal.\n"
                 "       [--hash sha1|sha256|sha384|sha512|sm3] [--policy N] [--attached]\n"
                 "       [--reason TEXT] [--location TEXT] [--contact TEXT]\n"
                 "       [--tsa URL] [--connect-timeout MS]\n"
                 "--tsa time-stamps the signature as the control does with its server.\n"
                 "The key file's password is read from %s or the terminal, the document's\n"
                 "from %s or the terminal.\n",
                 kTokenPinVariable, kPfxPasswordVariable, kPdfPasswordVariable);
    // 2 sets a usage error apart from 1, which the info command returns when a document cannot be
    // opened.
    return 2;
}
