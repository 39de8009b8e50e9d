/*
 * Walks the outline's child and next links to count letters by script, to fill a tree view and to
 * find the entry for a page. The walks keep their pending entries in a vector instead of
 * recursing. FillTocTree records which tree item belongs to which entry, and FindTocItemForPage
 * relies on that map to ask the tree what is expanded and to return its result.
 */
#include "pdf/base/TocTree.h"

#include "pdf/base/EngineTypes.h"
#include "pdf/base/StrUtil.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// ASCII letters and the Latin ligatures U+FB00 to U+FB06; digits, punctuation and accented letters
// count for neither direction.
bool IsLtrLetter(WCHAR c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xFB00 && c <= 0xFB06);
}

bool IsRtlLetter(WCHAR c)
{
    return (c >= 0x0590 && c <= 0x05FF) ||                                 // Hebrew
           (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || // Arabic
           (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);   // Arabic forms
}

} // namespace

// Adds to the counters without resetting them, so the caller sets their starting values.
void CountTocScript(const DocTocItem* item, int& ltrCount, int& rtlCount)
{
    // Outlines come from files: a deep one must not deepen the stack.
    std::vector<const DocTocItem*> pending;
    if (item != nullptr) pending.push_back(item);
    while (!pending.empty()) {
        const DocTocItem* it = pending.back();
        pending.pop_back();
        for (const WCHAR* c = it->title; c != nullptr && *c != 0; ++c) {
            if (IsLtrLetter(*c)) ++ltrCount;
            if (IsRtlLetter(*c)) ++rtlCount;
        }
        if (it->next != nullptr) pending.push_back(it->next);
        if (it->child != nullptr) pending.push_back(it->child);
    }
}

void FillTocTree(HWND hwnd, DocTocItem* entry, const Vec<int>& toggled, HTREEITEM parent,
                 int (*imageOf)(const DocTocItem*), TocTreeItems* items)
{
    // Every entry is looked up; a large outline all of whose entries were toggled must not
    // search the list once per entry.
    std::vector<int> sortedToggles;
    sortedToggles.reserve(toggled.Size());
    for (size_t i = 0; i < toggled.Size(); ++i)
        sortedToggles.push_back(toggled.At(i));
    // binary_search below needs sorted input.
    std::sort(sortedToggles.begin(), sortedToggles.end());
    std::vector<std::pair<DocTocItem*, HTREEITEM>> pending;
    if (entry != nullptr) pending.emplace_back(entry, parent);
    while (!pending.empty()) {
        // Copies the pair, so popping the vector does not invalidate it.
        auto [first, treeParent] = pending.back();
        pending.pop_back();
        // The children of each entry go in after the entry's whole sibling chain, under it.
        for (DocTocItem* e = first; e != nullptr; e = e->next) {
            if (e->title != nullptr) str::NormalizeWhitespace(e->title);
            TVINSERTSTRUCTW tvinsert{};
            tvinsert.hParent = treeParent;
            // Appending keeps siblings in outline order. The order in which different parents are
            // served does not matter, as each chain goes under its own item.
            tvinsert.hInsertAfter = TVI_LAST;
            tvinsert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
            tvinsert.item.stateMask = TVIS_EXPANDED;
            const bool isToggled =
                std::binary_search(sortedToggles.begin(), sortedToggles.end(), e->id);
            // An entry open by default is expanded unless toggled, and one closed by default only
            // if toggled: open true with its id in the list gives collapsed. Without children the
            // state stays 0.
            tvinsert.item.state = e->child != nullptr && e->open != isToggled ? TVIS_EXPANDED : 0;
            tvinsert.item.pszText = e->title;
            // The item keeps a plain pointer to the entry, so the outline must outlive the tree
            // items that refer to it.
            tvinsert.item.lParam = reinterpret_cast<LPARAM>(e);
            if (imageOf != nullptr) {
                tvinsert.item.mask |= TVIF_IMAGE | TVIF_SELECTEDIMAGE;
                tvinsert.item.iImage = imageOf(e);
                tvinsert.item.iSelectedImage = tvinsert.item.iImage;
            }
            auto hItem = reinterpret_cast<HTREEITEM>(
                SendMessageW(hwnd, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&tvinsert)));
            if (hItem != nullptr && items != nullptr) (*items)[e] = hItem;
            // A failed insertion leaves no item to hang the children on, so that entry's whole
            // subtree is skipped.
            if (hItem != nullptr && e->child != nullptr) pending.emplace_back(e->child, hItem);
        }
    }
}

HTREEITEM FindTocItemForPage(HWND hwnd, const DocTocItem* first, const TocTreeItems& items,
                             int pageNo)
{
    auto itemOf = [&items](const DocTocItem* e) {
        auto it = items.find(e);
        return it != items.end() ? it->second : nullptr;
    };
    // Asks the tree for its present state, so what the user has expanded or collapsed since
    // filling counts.
    auto expanded = [hwnd](HTREEITEM h) {
        TVITEMW item{};
        item.mask = TVIF_STATE;
        item.stateMask = TVIS_EXPANDED;
        item.hItem = h;
        return h != nullptr &&
               SendMessageW(hwnd, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) &&
               (item.state & TVIS_EXPANDED) != 0;
    };
    // Display order: an entry, then its children when it is expanded, then its next sibling.
    const DocTocItem* found = nullptr;
    std::vector<const DocTocItem*> pending;
    if (first != nullptr) pending.push_back(first);
    while (!pending.empty()) {
        const DocTocItem* e = pending.back();
        pending.pop_back();
        // Set before the stop test so that an exact match is kept. With pages 1, 3, 3, 5, page 3
        // gives the first 3, while page 4 gives the second 3 and stops at 5. An entry with page 0
        // neither matches nor stops the walk.
        if (e->pageNo >= 1 && e->pageNo <= pageNo) found = e;
        if (e->pageNo >= pageNo) break;
        // The sibling goes in first so that the child, pushed last, is visited before it.
        if (e->next != nullptr) pending.push_back(e->next);
        if (e->child != nullptr && expanded(itemOf(e))) pending.push_back(e->child);
    }
    return found != nullptr ? itemOf(found) : nullptr;
}
