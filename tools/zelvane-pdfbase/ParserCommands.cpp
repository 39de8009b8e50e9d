/*
 * Feeds input to the HTML, CSS and text parsers and to the entity resolvers, and prints what comes
 * back as indented lines. The file commands read everything into one string and give the parser
 * pointers into it, so that string must stay alive and unchanged while results are read, and
 * offsets are distances from its start. Pull parsers are drained in loops, while trees are walked
 * without recursion. Text taken from the input passes through Quoted before it is printed. The
 * commands read args[0] without a test, so the caller has to supply it.
 */
#include "tools/zelvane-pdfbase/ParserCommands.h"

#include "pdf/base/CssParser.h"
#include "pdf/base/HtmlParser.h"
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/TxtParser.h"
#include "platform/core/StringConv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace pdfbase_tool {

namespace {

constexpr int kInputError = 1;

// A slice as a double-quoted line-safe text: controls, quotes, backslashes and bytes above
// 0x7E escaped, so any input shows on one line.
std::string Quoted(const char* s, size_t len)
{
    // A null pointer gives an empty pair of quotes whatever the length says.
    std::string out = "\"";
    for (size_t i = 0; s != nullptr && i < len; ++i) {
        // Unsigned matters for the hex form: a negative char holding 0xC3 would widen to FFFFFFC3,
        // while this prints \xC3.
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c > 0x7E) {
                // Room for the backslash, the x, two hex digits and the terminating zero.
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string Quoted(const std::string& s)
{
    return Quoted(s.data(), s.size());
}

std::string QuotedWide(const WCHAR* s)
{
    // Printed without quotes, so a missing value differs from an empty one, which shows as "".
    if (s == nullptr) return "null";
    return Quoted(Utf16ToUtf8String(s));
}

// The whole file, with a terminating zero byte after it (not counted in the size).
bool ReadInput(const std::string& path, std::string& data, std::ostream& err)
{
    // Binary mode keeps line endings as they are, so printed offsets match byte positions in the
    // file.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err << "cannot read " << path << "\n";
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        err << "cannot read " << path << "\n";
        return false;
    }
    return true;
}

const char* TokenKind(HtmlTokenType type)
{
    switch (type) {
    case HtmlTokenType::StartTag: return "start";
    case HtmlTokenType::EndTag: return "end";
    case HtmlTokenType::EmptyElementTag: return "empty";
    case HtmlTokenType::Text: return "text";
    default: return "error";
    }
}

// p must point into data's own buffer, since the result is the byte distance from its start,
// counted from 0.
std::string Offset(const char* p, const std::string& data)
{
    return std::to_string(p - data.data());
}

} // namespace

int HtmlTokensCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string data;
    if (!ReadInput(args[0], data, err)) return kInputError;
    HtmlPullParser parser(data.data(), data.size());
    for (HtmlToken* t = parser.Next(); t != nullptr; t = parser.Next()) {
        out << TokenKind(t->type) << " at=" << Offset(t->s, data);
        // An error token ends the run with exit code 1; tokens printed before it stay in the
        // output.
        if (t->IsError()) {
            out << " error=" << t->error << "\n";
            return kInputError;
        }
        // Both slices start at the same pointer: nLen covers just the name, sLen the whole token.
        if (t->IsTag()) out << " tag=" << t->tag << " name=" << Quoted(t->s, t->nLen);
        out << " text=" << Quoted(t->s, t->sLen) << "\n";
        if (t->IsStartTag() || t->IsEmptyElementEndTag()) {
            // Each call moves on to the token's next attribute, so the list is drained here before
            // the parser advances.
            for (AttrInfo* a = t->ReadNextAttr(); a != nullptr; a = t->ReadNextAttr())
                out << "  attr name=" << Quoted(a->name, a->nameLen)
                    << " value=" << Quoted(a->val, a->valLen) << "\n";
        }
    }
    return 0;
}

int HtmlTreeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    UINT codepage = CP_UTF8;
    if (args.size() > 1) {
        char* end = nullptr;
        unsigned long cp = std::strtoul(args[1].c_str(), &end, 10);
        // Refuses text without leading digits, text with leftovers such as "1252x", and values
        // beyond 16 bits. This happens before the file is read.
        if (end == args[1].c_str() || *end != 0 || cp > 0xFFFF) {
            err << "not a code page: " << args[1] << "\n";
            return 2;
        }
        codepage = static_cast<UINT>(cp);
    }
    std::string data;
    if (!ReadInput(args[0], data, err)) return kInputError;
    HtmlParser parser;
    // No length is passed, so the parser relies on the zero that std::string keeps after its
    // contents.
    HtmlElement* root = parser.Parse(data.data(), codepage);
    // A null root without an error is a document with no elements: nothing is printed and the
    // command succeeds.
    if (root == nullptr) {
        if (parser.error != HtmlParser::NoError) {
            out << "error=" << parser.error << " at=" << Offset(parser.errorContext, data) << "\n";
            return kInputError;
        }
        return 0;
    }
    // Depth first without recursion: a file may nest elements as deep as it likes.
    int depth = 0;
    for (HtmlElement* e = root; e != nullptr;) {
        out << std::string(static_cast<size_t>(depth) * 2, ' ') << "element tag=" << e->tag;
        if (e->name != nullptr) out << " name=" << Quoted(e->name, std::strlen(e->name));
        out << "\n";
        for (HtmlAttribute* a = e->firstAttr; a != nullptr; a = a->next) {
            // GetAttribute returns a block the caller must free, which the unique_ptr does on each
            // pass.
            std::unique_ptr<WCHAR, decltype(&std::free)> val(e->GetAttribute(a->name), &std::free);
            out << std::string(static_cast<size_t>(depth) * 2 + 2, ' ')
                << "attr name=" << Quoted(a->name, std::strlen(a->name))
                << " value=" << QuotedWide(val.get()) << "\n";
        }
        // Children come before siblings, one level deeper.
        if (e->down != nullptr) {
            e = e->down;
            ++depth;
            continue;
        }
        // Climbs until a node has a next sibling or the root is reached. For a chain html, body,
        // p, the walk goes from p at depth 2 to body at 1 and html at 0, where it ends.
        while (e != nullptr && e->next == nullptr && e != root) {
            e = e->up;
            --depth;
        }
        // Stops at the root without following its next pointer, so only the tree below root is
        // printed.
        if (e == nullptr || e == root) break;
        e = e->next;
    }
    return 0;
}

int CssCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string data;
    if (!ReadInput(args[0], data, err)) return kInputError;
    CssPullParser parser(data.data(), data.size());
    int rules = 0;
    // The parser moves forward through the text, so the selectors of a rule are drained before its
    // properties. Rules are numbered from 0.
    while (parser.NextRule()) {
        out << "rule " << rules++ << "\n";
        for (const CssSelector* s = parser.ReadSelector(); s != nullptr;
             s = parser.ReadSelector()) {
            out << "  selector tag=" << s->tag << " text=" << Quoted(s->s, s->sLen);
            if (s->clazz != nullptr) out << " class=" << Quoted(s->clazz, s->clazzLen);
            out << "\n";
        }
        for (const CssProp* p = parser.NextProperty(); p != nullptr; p = parser.NextProperty())
            out << "  property " << p->type << " value=" << Quoted(p->s, p->sLen) << "\n";
    }
    return 0;
}

// Walks the tree with an explicit stack, where each frame remembers which child comes next. The
// tree is printed even when the parse failed; the failure is reported after it.
int TxtTreeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string data;
    if (!ReadInput(args[0], data, err)) return kInputError;
    TxtParser parser;
    parser.SetText(data.data(), data.size());
    parser.BuildTree();
    struct Frame {
        TextTreeNode* node;
        size_t next;
    };
    std::vector<Frame> stack;
    if (parser.Root() != nullptr) stack.push_back({parser.Root(), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.node->children->Size()) {
            stack.pop_back();
            continue;
        }
        // The index is advanced before the push below, which may move the vector's frames and
        // leave top dangling.
        TextTreeNode* n = top.node->children->At(top.next++);
        // The root itself is not printed, so its children, seen with one frame on the stack, get
        // no indent, and their children get two spaces.
        std::string indent((stack.size() - 1) * 2, ' ');
        const char* kind = n->type == TextNodeType::StructBlock  ? "struct"
                           : n->type == TextNodeType::ArrayBlock ? "array"
                                                                 : "value";
        out << indent << kind;
        if (n->keyStart != nullptr)
            out << " key=" << Quoted(n->keyStart, static_cast<size_t>(n->keyEnd - n->keyStart));
        if (n->type == TextNodeType::Value)
            out << " value=" << Quoted(n->valStart, static_cast<size_t>(n->valEnd - n->valStart));
        out << "\n";
        // Only nodes with a child list are pushed, as the size test at the top of the loop
        // dereferences it.
        if (n->children != nullptr) stack.push_back({n, 0});
    }
    if (parser.failed) {
        out << "unbalanced brackets\n";
        return kInputError;
    }
    return 0;
}

// The argument is the text itself, not a file name. The first resolver gets a length, while the
// second relies on the terminating zero and gets a code page. Both results are blocks freed on
// return, and a null result is printed as null, not treated as an error.
int EntitiesCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream&)
{
    const std::string& text = args[0];
    std::unique_ptr<char, decltype(&std::free)> utf8(ResolveHtmlEntities(text.data(), text.size()),
                                                     &std::free);
    std::unique_ptr<WCHAR, decltype(&std::free)> wide(
        DecodeHtmlEntitiesToWide(text.c_str(), CP_UTF8), &std::free);
    out << "utf8 " << (utf8 ? Quoted(utf8.get(), std::strlen(utf8.get())) : "null") << "\n";
    out << "wide " << QuotedWide(wide.get()) << "\n";
    return 0;
}

} // namespace pdfbase_tool
