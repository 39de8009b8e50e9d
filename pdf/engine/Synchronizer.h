// Synchronisation between a TeX-made PDF and its sources: a ".pdfsync" file or a SyncTeX file
// beside the document maps a page position to a source line (inverse search) and a source line to
// page rectangles (forward search). The index is read on the first look-up and read again when
// the file's modification time moves on.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

#include <string>
#include <vector>

// Result codes of every synchroniser operation.
enum : int {
    PDFSYNCERR_SUCCESS = 0,
    PDFSYNCERR_SYNCFILE_NOTFOUND = 1,
    PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED = 2,
    PDFSYNCERR_INVALID_PAGE_NUMBER = 3,
    PDFSYNCERR_NO_SYNC_AT_LOCATION = 4,
    PDFSYNCERR_UNKNOWN_SOURCEFILE = 5,
    PDFSYNCERR_NORECORD_IN_SOURCEFILE = 6,
    PDFSYNCERR_NORECORD_FOR_THATLINE = 7,
    PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD = 8,
    PDFSYNCERR_OUTOFMEMORY = 9,
    PDFSYNCERR_INVALID_ARGUMENT = 10
};

class Synchronizer {
public:
    virtual ~Synchronizer();
    Synchronizer(const Synchronizer&) = delete;
    Synchronizer& operator=(const Synchronizer&) = delete;

    // The source file (a new string replacing *filename), line and column at a point of a page
    // (PDF points, y growing downwards).
    virtual int PageToSource(int pageNo, PointI pt, WCHAR** filename, UINT* line, UINT* col) = 0;
    // The page and the rectangles on it (PDF points, y growing downwards) of a source line.
    virtual int SourceToPage(const WCHAR* srcfilename, UINT line, UINT col, UINT* page,
                             Vec<RectI>& rects) = 0;

    // A new synchroniser for the ".pdf" file when a ".pdfsync", ".synctex.gz" or ".synctex" file
    // lies beside it (in that order of preference).
    static int Create(const WCHAR* pdffilename, BaseEngine* engine, Synchronizer** sync);

    // True while the index is to be built, or once the file has a later modification time (which
    // is then recorded).
    bool IndexIsStale();

    const WCHAR* SyncFilePath() const { return syncFilePath.c_str(); }

protected:
    Synchronizer(const WCHAR* syncFilePath, BaseEngine* engine);
    // The synchronisation file's folder joined with the name (a new string, null on failure).
    WCHAR* PrependDir(const WCHAR* name) const;
    // A relative name joined to the folder, an absolute one copied.
    WCHAR* MakeAbsolute(const WCHAR* name) const;
    void IndexBuilt();

    bool needsToRebuildIndex = true;
    ULONGLONG syncFileTime = 0;
    std::u16string syncFilePath;
    BaseEngine* engine;
};

class Pdfsync : public Synchronizer {
public:
    Pdfsync(const WCHAR* syncfilename, BaseEngine* engine) : Synchronizer(syncfilename, engine) {}

    int PageToSource(int pageNo, PointI pt, WCHAR** filename, UINT* line, UINT* col) override;
    int SourceToPage(const WCHAR* srcfilename, UINT line, UINT col, UINT* page,
                     Vec<RectI>& rects) override;

    int ParseSyncFile();
    // The record numbers of the source line (or of the nearest line less than 5 away).
    int FindLineRecords(const WCHAR* srcfilename, UINT line, std::vector<size_t>& records);

private:
    struct LineRecord {
        size_t record;
        size_t file;
        UINT line;
        UINT column;
    };
    struct SyncPoint {
        UINT record;
        UINT page;
        UINT x;
        UINT y;
    };
    struct FileRange {
        size_t start;
        size_t end;
    };

    std::vector<std::u16string> srcfiles;
    std::vector<LineRecord> lines;
    std::vector<SyncPoint> points;
    std::vector<FileRange> fileIndex;
    std::vector<size_t> sheetIndex;
};

struct synctex_scanner_t;

class SyncTex : public Synchronizer {
public:
    // syncfilename: the ".synctex" path; the library reads its ".synctex.gz" twin as well.
    SyncTex(const WCHAR* syncfilename, BaseEngine* engine) : Synchronizer(syncfilename, engine) {}
    ~SyncTex() override;

    int PageToSource(int pageNo, PointI pt, WCHAR** filename, UINT* line, UINT* col) override;
    int SourceToPage(const WCHAR* srcfilename, UINT line, UINT col, UINT* page,
                     Vec<RectI>& rects) override;

    int OpenScanner();

private:
    synctex_scanner_t* scanner = nullptr;
};
