/*
 * Saves and prints settings files, watches files for changes and fetches a URL. SettingsCommand
 * strips the subcommand and passes the rest to Save, which works on the global preferences, or to
 * Show, which loads a separate copy. In WatchCommand two threads meet: observers print and count
 * on the watcher thread, while the command sleeps on the shared WatchReport until enough changes
 * were seen. Usage errors return 2, failed operations 1.
 */
#include "tools/zelvane-pdfbase/SettingsCommands.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileWatcher.h"
#include "pdf/base/HttpUtil.h"
#include "pdf/base/SettingsUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

namespace pdfbase_tool {

namespace {

int Usage(std::ostream& err, const char* problem)
{
    err << "zelvane-pdfbase: " << problem << "\n";
    return 2;
}

// Ties the global preferences to a block, so each early return in Save also deletes them. Copying
// is disabled because a second destructor would delete them again.
struct GlobalPrefsScope {
    GlobalPrefsScope() { CreateGlobalPrefs(); }
    ~GlobalPrefsScope() { DeleteGlobalPrefs(); }
    GlobalPrefsScope(const GlobalPrefsScope&) = delete;
    GlobalPrefsScope& operator=(const GlobalPrefsScope&) = delete;
};

int Save(const Args& args, std::ostream& out, std::ostream& err)
{
    std::string file;
    // Must come before the loop, whose options write straight into gGlobalPrefs.
    GlobalPrefsScope scope;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--history" && i + 1 < args.size()) {
            std::u16string path = Utf8ToUtf16String(args[++i]);
            gGlobalPrefs->FileStates->Append(NewDisplayState(path.c_str()));
        } else if (args[i] == "--no-state-per-document") {
            gGlobalPrefs->RememberStatePerDocument = false;
        } else if (file.empty() && !args[i].empty() && args[i][0] != '-') {
            // Takes the first argument without a leading dash; a second one, or a --history
            // without its path, falls through to the usage error.
            file = args[i];
        } else {
            return Usage(err, ("unexpected argument " + args[i]).c_str());
        }
    }
    if (file.empty()) return Usage(err, "no FILE");
    // The handler stays installed after Save returns, so it captures nothing from this call and
    // writes to std::cerr instead of err.
    gSettingsFileNotice = [](const WCHAR* text) {
        std::cerr << "zelvane-pdfbase settings: " << Utf16ToUtf8String(text) << "\n";
    };
    std::u16string path = Utf8ToUtf16String(file);
    if (!SavePrefsToFile(path.c_str())) {
        err << "zelvane-pdfbase settings: cannot write " << file << "\n";
        return 1;
    }
    out << file << "\n";
    return 0;
}

int Show(const Args& args, std::ostream& out, std::ostream& err)
{
    if (args.size() != 1) return Usage(err, "show takes one FILE");
    std::u16string path = Utf8ToUtf16String(args[0]);
    // The loaded preferences are freed through DeletePrefs on each path out of the function.
    std::unique_ptr<GlobalPrefs, void (*)(GlobalPrefs*)> prefs(LoadPrefsFromFile(path.c_str()),
                                                               DeletePrefs);
    if (!prefs) {
        err << "zelvane-pdfbase settings: cannot read " << args[0] << "\n";
        return 1;
    }
    size_t len = 0;
    // len counts the three bytes of the mark, so a length of 103 prints 100 bytes.
    char* text = SerializeSettings(&gGlobalPrefsInfo, prefs.get(), nullptr, 0, &len);
    // Without the byte-order mark: this is for reading.
    out.write(text + 3, static_cast<std::streamsize>(len - 3));
    std::free(text);
    return 0;
}

// Observers run on the watcher thread: the line goes out there, the count is handed over.
struct WatchReport {
    // Guards the counters and the printing, so lines from different observers cannot mix.
    std::mutex lock;
    std::condition_variable changed;
    long seen = 0;
    long count = -1; // the lines to print; -1: no end
};

// One observer is made per file, but they share one report, so the limit is a total: --count 3
// with two files ends after three changes altogether.
class PrintingObserver : public FileChangeObserver {
public:
    PrintingObserver(std::string path, std::ostream& out, WatchReport& report)
        : m_path(std::move(path)), m_out(out), m_report(report)
    {
    }
    void OnFileModified() override
    {
        std::lock_guard guard(m_report.lock);
        // A change seen after the last line asked for, while the command ends, prints nothing:
        // whoever reads the lines may have stopped reading.
        if (m_report.count > 0 && m_report.seen >= m_report.count) return;
        // Printed under the lock and before the count goes up, so the waiting command cannot
        // finish before the last line is out.
        m_out << "modified " << m_path << std::endl;
        ++m_report.seen;
        m_report.changed.notify_all();
    }

private:
    std::string m_path;
    std::ostream& m_out;
    WatchReport& m_report;
};

} // namespace

int WatchCommand(const Args& args, std::ostream& out, std::ostream& err)
{
    long count = -1;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--count" && i + 1 < args.size()) {
            char* end = nullptr;
            count = std::strtol(args[++i].c_str(), &end, 10);
            // Refuses "3x" for its leftover and "0" for its value, so -1 can come only from the
            // default and means no limit.
            if (*end != 0 || count < 1) return Usage(err, "--count takes a number above 0");
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.empty()) return Usage(err, "watch takes at least one FILE");
    // Lives until the process ends: the watcher thread never does.
    static WatchReport report;
    // Set before the first Subscribe, when this call has no observer yet that could read it.
    report.count = count;
    std::vector<WatchedFile*> tokens;
    for (const std::string& file : files) {
        std::u16string path = Utf8ToUtf16String(file);
        WatchedFile* token =
            FileWatcher::Subscribe(path.c_str(), new PrintingObserver(file, out, report));
        // One file that cannot be watched fails the whole command, after the subscriptions made so
        // far are undone.
        if (token == nullptr) {
            err << "zelvane-pdfbase watch: cannot watch " << file << "\n";
            for (WatchedFile* t : tokens)
                FileWatcher::Unsubscribe(t);
            return 1;
        }
        tokens.push_back(token);
    }
    std::unique_lock lock(report.lock);
    // The condition is tested under the lock before sleeping, so changes that arrived during the
    // subscriptions count. With no limit it never holds, and the command runs until the process is
    // ended.
    report.changed.wait(lock, [&] { return count > 0 && report.seen >= count; });
    // Released first, because an observer on the watcher thread may be waiting for this lock while
    // the files are unsubscribed.
    lock.unlock();
    for (WatchedFile* t : tokens)
        FileWatcher::Unsubscribe(t);
    return 0;
}

int FetchCommand(const Args& args, std::ostream& out, std::ostream& err)
{
    if (args.size() != 1) return Usage(err, "fetch takes one URL");
    std::u16string url = Utf8ToUtf16String(args[0]);
    Vec<char> body;
    DWORD error = HttpGet(url.c_str(), &body);
    // Written before the error is checked, so whatever part of the body arrived is still output;
    // the flush puts it ahead of the error message.
    out.write(body.LendData(), static_cast<std::streamsize>(body.Size()));
    out.flush();
    if (error != 0) {
        err << "zelvane-pdfbase fetch: error " << error << "\n";
        return 1;
    }
    return 0;
}

int SettingsCommand(const Args& args, std::ostream& out, std::ostream& err)
{
    if (args.empty()) return Usage(err, "save or show?");
    // Relies on the empty check above, since begin() + 1 needs at least one element.
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "save") return Save(rest, out, err);
    if (args[0] == "show") return Show(rest, out, err);
    return Usage(err, ("unknown subcommand " + args[0]).c_str());
}

} // namespace pdfbase_tool
