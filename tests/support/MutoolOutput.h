// Readers of what mutool prints, for comparing the PDF engine with it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

// One line of "mutool show FILE outline": a mark ("-" open, "+" closed, "|" no children), one
// tab per level, the quoted title with C escapes, a tab and the target ("#page=N..." inside
// the document). Control characters other than tab and line breaks become spaces, as the
// engine shows them.
struct MutoolOutlineRow {
    int depth;
    std::string title; // UTF-8
    int pageNo;        // 0 when the target is no page of the document
};

// The lines of a tool's output, without their line feeds.
inline std::vector<std::string> OutputLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

inline std::vector<MutoolOutlineRow> ParseMutoolOutline(const std::string& text)
{
    std::vector<MutoolOutlineRow> rows;
    for (const std::string& line : OutputLines(text)) {
        if (line.size() < 3) continue;
        MutoolOutlineRow row{-1, "", 0};
        size_t i = 1;
        while (i < line.size() && line[i] == '\t') {
            ++row.depth;
            ++i;
        }
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                char c = line[++i];
                row.title += c == 'n'    ? '\n'
                             : c == 'r'  ? '\r'
                             : c == 't'  ? '\t'
                             : c == '\\' ? '\\'
                             : c == '"'  ? '"'
                                         : ' ';
            } else {
                row.title += line[i];
            }
        }
        size_t page = line.find("#page=", i);
        if (page != std::string::npos) row.pageNo = std::atoi(line.c_str() + page + 6);
        rows.push_back(row);
    }
    return rows;
}

// The boxes of one page as "mutool pages FILE" prints them: only what the page object holds
// itself, not what it inherits from the page tree.
struct MutoolPage {
    double media[4] = {0, 0, 0, 0};
    double crop[4] = {0, 0, 0, 0};
    bool hasMedia = false;
    bool hasCrop = false;
    bool hasRotate = false;
    int rotate = 0;
};

inline std::vector<MutoolPage> ParseMutoolPages(const std::string& text)
{
    std::vector<MutoolPage> pages;
    auto attr = [&](size_t from, const char* name) {
        size_t at = text.find(std::string(" ") + name + "=\"", from);
        return at == std::string::npos
                   ? 0.0
                   : std::atof(text.c_str() + at + 3 + std::string(name).size());
    };
    size_t pos = 0;
    while ((pos = text.find("<page ", pos)) != std::string::npos) {
        size_t end = text.find("</page>", pos);
        MutoolPage page;
        auto box = [&](const char* tag, double* out) {
            size_t at = text.find(tag, pos);
            if (at >= end) return false;
            const char* const names[] = {"l", "b", "r", "t"};
            for (int k = 0; k < 4; ++k)
                out[k] = attr(at, names[k]);
            return true;
        };
        page.hasMedia = box("<MediaBox", page.media);
        page.hasCrop = box("<CropBox", page.crop);
        size_t rotate = text.find("<Rotate", pos);
        if (rotate < end) {
            page.hasRotate = true;
            page.rotate = static_cast<int>(attr(rotate, "v"));
        }
        pages.push_back(page);
        pos = end;
    }
    return pages;
}
