// What the display tests share, for the programs that run under on-xvfb.sh: the shell steps
// that picture a window until it equals a harness's snapshot, and the leak checker's
// suppressions for the display toolkit.
#pragma once

#include <string>

// The start of a shell script run with a folder as $1: $wid is the shown window with that title,
// pictured into $1/screen.png until it equals $1/snapshot.png (the presenter shows a frame a
// little after it is painted, later on a busy machine: for up to twenty seconds); "differing N"
// goes to $1/compare.txt, N the number of pixels that still differ.
inline std::string ScreenEqualsSnapshotScript(const std::string& title)
{
    return "set -u\ndir=$1\nwid=$(xdotool search --sync --onlyvisible --name '^" + title +
           "$' | head -n 1)\n"
           R"([ -n "$wid" ] || exit 1
for i in $(seq 200); do
    import -window "$wid" "$dir/screen.png"
    n=$(compare -metric AE "$dir/screen.png" "$dir/snapshot.png" null: 2>&1)
    [ "$n" = 0 ] && break
    sleep 0.1
done
echo "differing $n" >"$dir/compare.txt"
)";
}

// Leak checker suppressions for a program shown on a display: the toolkit's caches live as long
// as the program, and fontconfig's live arrays are misread.
inline std::string ToolkitSuppressions()
{
    std::string out;
    for (const char* lib :
         {"libfontconfig.so", "libgtk-3.so", "libgdk-3.so", "libglib-2.0.so", "libgobject-2.0.so",
          "libgio-2.0.so", "libpango-1.0.so", "libpangoft2-1.0.so", "libX11.so", "libdbus-1.so"})
        out += std::string("leak:") + lib + "\n";
    return out;
}

// A program that loads the browser with dlopen cannot have its threads' dynamic TLS walked: the
// checker's records of those blocks hold ranges that are no memory, and its tracer faults on
// them at the exit (a bare program that dlopens a library linking WebKitGTK does the same; one
// linking it at start does not). Such a program is checked with use_tls=0, which also ends the
// checker's counting of the loader's own allocations as reachable: the threads' TLS block
// vectors and the loader's records of the libraries it opened then show as leaks, as do the C
// library's thread_local destructor lists and the JavaScript engine's per-thread data, held from
// TLS. Named by the functions that allocate them and by the engine's library, under which no
// code of this program runs.
inline std::string WebViewSuppressions()
{
    std::string out;
    for (const char* where : {"_dl_resize_dtv", "add_to_global_resize", "_dl_map_object_deps",
                              "__cxa_thread_atexit_impl", "libjavascriptcoregtk-4.1.so"})
        out += std::string("leak:") + where + "\n";
    return out;
}
