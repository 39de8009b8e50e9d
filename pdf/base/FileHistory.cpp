/*
 * Looks up, reorders, trims and clears the list of document records held in the global
 * preferences, and handles the favourites stored in those records. The list holds untyped
 * pointers, so a pointer is taken out of it before its record is deleted. Position carries
 * meaning: trimming and demotion both work by index, with the most recent document in front.
 * FindCached remembers one index between calls, and the frequency sort relies on indexes that
 * FrequentlyReadOrder has just written into the records.
 */
#include "pdf/base/FileHistory.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "platform/ui/WinGdi.h"

#include <climits>
#include <cstdlib>
#include <iterator>

namespace {

// A word's position is the numeric value of its DisplayMode, and the lookup casts one to the
// other, so the order here must follow the enum: "facing" at 2 is DM_FACING.
constexpr const WCHAR* kDisplayModeWords[] = {
    u"automatic",         u"single page",          u"facing", u"book view", u"continuous",
    u"continuous facing", u"continuous book view",
};

// Null while there are no preferences. Callers test for that before they use StateAt, which does
// not.
Vec<void*>* States()
{
    return gGlobalPrefs != nullptr ? gGlobalPrefs->FileStates : nullptr;
}

DisplayState* StateAt(size_t i)
{
    return static_cast<DisplayState*>(States()->At(i));
}

// Where FindCached last found an entry. Other functions move and remove entries without updating
// it, so it is a guess to be checked against the list's size and the path before use.
size_t gCachedIndex = 0;

// The index breaks ties between equal counts: two entries opened 5 times at positions 0 and 3 give
// 0 - 3, so the more recent one comes first.
int CompareFrequency(DisplayState* const* pa, DisplayState* const* pb)
{
    const DisplayState* a = *pa;
    const DisplayState* b = *pb;
    if (a->IsPinned != b->IsPinned) return a->IsPinned ? -1 : 1;
    if (a->IsPinned)
        return str::CompareNatural(PathFileNamePart(a->FilePath), PathFileNamePart(b->FilePath));
    if (a->OpenCount != b->OpenCount) return a->OpenCount > b->OpenCount ? -1 : 1;
    return a->index - b->index;
}

// Frees the fields the metadata describes, then the record itself; f must already be out of its
// list.
void DeleteFavorite(Favorite* f)
{
    StructMetadata::FreeFields(&gFavoriteInfo, f);
    std::free(f);
}

} // namespace

DisplayMode DisplayModeFromString(const WCHAR* text, DisplayMode defVal)
{
    if (text == nullptr) return defVal;
    for (size_t i = 0; i < std::size(kDisplayModeWords); i++)
        if (str::EqIgnoringSpaceAndCase(text, kDisplayModeWords[i]))
            return static_cast<DisplayMode>(i);
    if (str::EqIgnoringSpaceAndCase(text, u"continuous single page")) return DM_CONTINUOUS;
    return defVal;
}

void DisplayState::Delete(DisplayState* ds)
{
    if (ds == nullptr) return;
    // The thumbnail goes first, while the record that points to it still exists.
    DeleteThumbnail(ds);
    DeleteDisplayState(ds);
}

void DeleteThumbnail(DisplayState* ds)
{
    if (ds->thumbnail == nullptr) return;
    if (ds->thumbnail->hbmp != nullptr) DeleteObject(ds->thumbnail->hbmp);
    delete ds->thumbnail;
    // Cleared so that deleting the entry later does not free the picture a second time.
    ds->thumbnail = nullptr;
}

DisplayState* FileHistory::Find(const WCHAR* path, size_t* indexOut)
{
    Vec<void*>* states = States();
    if (states == nullptr) return nullptr;
    for (size_t i = 0; i < states->Size(); i++) {
        DisplayState* ds = StateAt(i);
        // The pointer comparison lets a null path match an entry whose FilePath is null as well;
        // comparing the text needs both.
        if (ds->FilePath == path ||
            (path != nullptr && ds->FilePath != nullptr && str::EqI(ds->FilePath, path))) {
            if (indexOut != nullptr) *indexOut = i;
            return ds;
        }
    }
    return nullptr;
}

DisplayState* FileHistory::FindCached(const WCHAR* path)
{
    Vec<void*>* states = States();
    if (states == nullptr) return nullptr;
    if (gCachedIndex < states->Size() && str::Eq(StateAt(gCachedIndex)->FilePath, path))
        return StateAt(gCachedIndex);
    return Find(path, &gCachedIndex);
}

void FileHistory::Append(DisplayState* ds)
{
    if (States() != nullptr) States()->Append(ds);
}

bool FileHistory::MarkFileInexistent(const WCHAR* path, bool missing)
{
    size_t index = 0;
    DisplayState* ds = Find(path, &index);
    if (ds == nullptr) return false;
    Vec<void*>* states = States();
    // INT_MAX lies beyond the list's end, so a missing file is appended. With 9, entry 2 of 20 is
    // taken out and put back at index 9, nine others in front of it. An entry already at 9 or
    // later is not brought forward.
    const size_t limit = missing ? INT_MAX : 9;
    if (index < limit && index + 1 < states->Size()) {
        states->RemoveAt(index);
        if (limit < states->Size())
            states->InsertAt(limit, ds);
        else
            states->Append(ds);
    }
    DeleteThumbnail(ds);
    // A count of 10 becomes 2, and one below 4 becomes 0.
    ds->OpenCount >>= 2;
    ds->IsMissing = missing;
    return true;
}

void FileHistory::FrequentlyReadOrder(Vec<DisplayState*>& list)
{
    Vec<void*>* states = States();
    if (states == nullptr) return;
    for (size_t i = 0; i < states->Size(); i++) {
        DisplayState* ds = StateAt(i);
        ds->index = static_cast<int>(i);
        if (!ds->IsMissing || ds->IsPinned) list.Append(ds);
    }
    list.Sort(CompareFrequency);
}

void FileHistory::Trim(bool thorough)
{
    Vec<void*>* states = States();
    if (states == nullptr) return;
    int threshold = 0;
    if (thorough) {
        Vec<DisplayState*> frequent;
        FrequentlyReadOrder(frequent);
        // Half the count of the eleventh entry in frequency order, pinned ones included: if that
        // was opened 7 times, the threshold is 3 and entries opened 0 to 2 times may go. With ten
        // or fewer listed it stays 0 and no count falls below it.
        if (frequent.Size() > 10) threshold = frequent.At(10)->OpenCount / 2;
    }
    // Runs from the end so that a removal shifts only entries already visited. The position,
    // counted from 1, is therefore the one the entry had before trimming began.
    for (size_t i = states->Size(); i > 0; i--) {
        DisplayState* ds = StateAt(i - 1);
        const size_t position = i;
        // Remembered keys are what the reader asked to keep: never trimmed away.
        if (ds->IsPinned || ds->DecryptionKey != nullptr ||
            (ds->Favorites != nullptr && !ds->Favorites->IsEmpty()))
            continue;
        bool remove;
        if (ds->IsMissing && (thorough || ds->UseDefaultState))
            remove = true;
        else
            remove = position > 50 || (thorough && ds->OpenCount < threshold && position > 10);
        if (!remove) continue;
        states->RemoveAt(i - 1);
        DisplayState::Delete(ds);
    }
}

void FileHistory::Clear()
{
    Vec<void*>* states = States();
    if (states == nullptr) return;
    // Only favourites spare an entry here; a pin or a remembered key, which Trim respects, does
    // not.
    for (size_t i = states->Size(); i > 0; i--) {
        DisplayState* ds = StateAt(i - 1);
        if (ds->Favorites != nullptr && !ds->Favorites->IsEmpty()) continue;
        states->RemoveAt(i - 1);
        DisplayState::Delete(ds);
    }
}

void ClearSidebarState(DisplayState* ds)
{
    ds->SidebarType = 0;
    if (ds->TocState != nullptr) ds->TocState->Clear();
    if (ds->TosState != nullptr) ds->TosState->Clear();
}

Favorite* FindFavorite(DisplayState* ds, int pageNo, const WCHAR* pageLabel)
{
    if (ds == nullptr || ds->Favorites == nullptr) return nullptr;
    Vec<void*>& favs = *ds->Favorites;
    // Labels are searched through the whole list before page numbers, so a later favourite with
    // the right label wins over an earlier one with the right number.
    if (pageLabel != nullptr) {
        for (size_t i = 0; i < favs.Size(); i++) {
            auto* f = static_cast<Favorite*>(favs.At(i));
            if (f->PageLabel == pageLabel || str::Eq(f->PageLabel, pageLabel)) return f;
        }
    }
    for (size_t i = 0; i < favs.Size(); i++) {
        auto* f = static_cast<Favorite*>(favs.At(i));
        if (f->PageNo == pageNo) return f;
    }
    return nullptr;
}

void RemoveFavorite(const WCHAR* path, int pageNo)
{
    DisplayState* ds = FileHistory::FindCached(path);
    if (ds == nullptr || ds->Favorites == nullptr) return;
    Vec<void*>& favs = *ds->Favorites;
    for (size_t i = 0; i < favs.Size(); i++) {
        auto* f = static_cast<Favorite*>(favs.At(i));
        if (f->PageNo != pageNo) continue;
        favs.RemoveAt(i);
        DeleteFavorite(f);
        break;
    }
    // The favourites list belongs to the entry, so it is tested before the entry is deleted. The
    // preferences cannot be null here, since an entry was found through them.
    if (!gGlobalPrefs->RememberOpenedFiles && favs.IsEmpty()) {
        States()->Remove(ds);
        DisplayState::Delete(ds);
    }
}

// The label stands in for the page number when there is one. The caller owns the result and
// releases it with std::free, as is done with the intermediate strings here.
WCHAR* GetFavoriteDisplayName(const Favorite* f)
{
    WCHAR* page = f->PageLabel != nullptr ? str::Dup(f->PageLabel) : str::Format(u"%d", f->PageNo);
    WCHAR* name;
    if (f->Name != nullptr) {
        WCHAR* pageText = str::Format(TranslateString("(page %s)"), page);
        name = str::Format(u"%s%s%s", f->Name, u" ", pageText);
        std::free(pageText);
    } else {
        name = str::Format(TranslateString("Page %s"), page);
    }
    std::free(page);
    return name;
}
