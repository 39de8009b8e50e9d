// The document outline in the sidebar's tree view: filling it from the engine's outline with the
// user's expand and collapse choices, finding the entry of a page, and telling whether the
// titles read right to left.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/ui/CommCtrl.h"

#include <unordered_map>

class DocTocItem;

// The tree item FillTocTree inserted for each entry.
using TocTreeItems = std::unordered_map<const DocTocItem*, HTREEITEM>;

// Counts the left-to-right and right-to-left letters of every title in the tree.
void CountTocScript(const DocTocItem* item, int& ltrCount, int& rtlCount);
// Inserts the sibling chain starting at entry (and everything below it) under parent. An entry
// with children opens expanded when its open-by-default flag differs from whether its id is in
// toggled. Titles have their white space normalised in place. With imageOf, each item shows the
// image (also when selected) that it gives for the entry. With items, each entry's tree item is
// recorded there.
void FillTocTree(HWND hwnd, DocTocItem* entry, const Vec<int>& toggled, HTREEITEM parent,
                 int (*imageOf)(const DocTocItem*) = nullptr, TocTreeItems* items = nullptr);
// Walking from first in display order (into the entries whose tree items are expanded only):
// the tree item of the last entry whose page lies in 1..pageNo, stopping at the first whose page
// is pageNo or later; null when none. The walk is over the entries themselves: only an entry
// with children costs a question to the tree.
HTREEITEM FindTocItemForPage(HWND hwnd, const DocTocItem* first, const TocTreeItems& items,
                             int pageNo);
