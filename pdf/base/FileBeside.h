// A new file in the folder of a target path that replaces the target only when complete: it is
// made exclusively (never an existing file or a link), with the target's mode, synced and then
// renamed over the target. Until then the target is untouched, and a file beside it that is not
// committed is removed again, so a failure leaves nothing behind; one that a killed writer left
// is removed by the next writer of the same target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

class FileBeside {
public:
    // The target's mode when it exists, else newFileMode narrowed by the process's mask.
    explicit FileBeside(std::string target, mode_t newFileMode = 0644);
    // The mode (and, where the process may give it, the owner) of that file.
    FileBeside(std::string target, const struct stat& like);
    ~FileBeside();
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;

    // The name the attempt-th try (from 0) gives the new file beside target in this process.
    static std::string NameFor(const std::string& target, int attempt);

    // The errno of the first failure, 0 while all went well.
    int Error() const { return m_error; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }

    bool Write(const void* data, size_t len);
    // Appends the whole content of fd (from its start), in the kernel where it can, and starts
    // writing it out to the disk.
    bool CopyFrom(int fd);
    // Starts writing the bytes from offset on (length 0: all of them) out to the disk, so that
    // this goes on while the caller works and Commit's sync waits only for the rest (a hint:
    // nothing fails here).
    void StartWriteback(int64_t offset = 0, int64_t length = 0);
    // Sets aside room for the first bytes of the file before they are written, its size
    // unchanged: the writes then fill blocks the file already has instead of reserving them one
    // by one (a hint: nothing fails here; a full disk shows at the write).
    void Reserve(int64_t bytes);
    // Syncs the new file and renames it over the target; 0 or the errno. With `expected`, only
    // while the target still names that file (device and inode): else ESTALE and the target
    // stays. Either way the new file is gone from beside the target afterwards.
    int Commit(const struct stat* expected = nullptr);

private:
    void Create(mode_t mode, bool exact, const struct stat* owner);
    bool Copy(int fd);

    std::string m_target;
    std::string m_path;
    int m_fd = -1;
    int m_error = 0;
};

// Removes the files in folder that writers killed before they could rename or remove them left
// behind: those whose name writerOf reads as made by a process (its number; 0 for a name of
// another kind) that no longer runs, or whose number now belongs to a process started after the
// file last changed. Only regular files of this user that no writer holds locked go.
void RemoveAbandonedFiles(const std::string& folder,
                          const std::function<long(const char* name)>& writerOf);

// Appends the whole content of from (from its start) to to, in the kernel where it can; 0 or the
// errno of the failure.
int CopyFileContent(int from, int to);

// Moves a file to another name, on another file system as well: one rename where it can; across
// file systems a complete copy beside the target, with the file's mode, renamed over it, and then
// the file removed. Whole or not at all: until the copy is in place the file and the target are
// as they were, and a copy whose source cannot be removed is taken back (unless it replaced a
// file). Only a regular file is copied (EXDEV for any other). 0 or the errno.
int MoveFileWhole(const std::string& from, const std::string& to);

// Makes a rename in the file's folder last; the rename stands whatever this gives.
void SyncFolderOf(const char* file);
