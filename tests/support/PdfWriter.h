// Builds small PDF files object by object, with a correct cross-reference table, so a test can
// make exactly the broken or unusual structure it is about.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

class PdfWriter {
public:
    // Sets object num to the given body (a dictionary, array, or anything else).
    void Set(int num, const std::string& body) { m_objects[num] = body; }
    void SetStream(int num, const std::string& dict, const std::string& data)
    {
        std::string d = dict;
        // The dictionary's closing ">>" gets the length before it.
        d.insert(d.rfind(">>"), " /Length " + std::to_string(data.size()) + " ");
        m_objects[num] = d + "\nstream\n" + data + "\nendstream";
    }
    int Add(const std::string& body)
    {
        int num = Next();
        Set(num, body);
        return num;
    }
    int Next() const { return m_objects.empty() ? 1 : m_objects.rbegin()->first + 1; }

    // The file: objects in number order, the table, and a trailer with /Root rootNum and extra.
    std::string Build(int rootNum = 1, const std::string& trailerExtra = "") const
    {
        std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
        int size = Next();
        std::map<int, size_t> offsets;
        for (const auto& [num, body] : m_objects) {
            offsets[num] = out.size();
            out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        }
        size_t xref = out.size();
        out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
        char line[32];
        for (int num = 1; num < size; ++num) {
            auto it = offsets.find(num);
            if (it == offsets.end())
                std::snprintf(line, sizeof line, "0000000000 65535 f \n");
            else
                std::snprintf(line, sizeof line, "%010zu 00000 n \n", it->second);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(rootNum) +
               " 0 R " + trailerExtra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

    bool Write(const std::string& path, int rootNum = 1, const std::string& trailerExtra = "") const
    {
        std::ofstream f(path, std::ios::binary);
        f << Build(rootNum, trailerExtra);
        return static_cast<bool>(f);
    }

    // A catalogue (1), a page tree (2) and n pages of 612 x 792 points (3 ...).
    static PdfWriter Pages(int n, const std::string& catalogExtra = "")
    {
        PdfWriter w;
        std::string kids;
        for (int i = 0; i < n; ++i)
            kids += std::to_string(3 + i) + " 0 R ";
        w.Set(1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>");
        w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
        for (int i = 0; i < n; ++i)
            w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
        return w;
    }

    // Three 300-point pages of a word or two ("Alpha", "Beta word", "Gamma word") in Helvetica,
    // and an outline entry ("Start") to the first.
    static PdfWriter Words()
    {
        PdfWriter w;
        const char* words[] = {"Alpha", "Beta word", "Gamma word"};
        std::string kids;
        for (int i = 0; i < 3; ++i) {
            w.Set(10 + 2 * i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources "
                              "<< /Font << /F1 3 0 R >> >> /Contents " +
                                  std::to_string(11 + 2 * i) + " 0 R >>");
            w.SetStream(11 + 2 * i, "<< >>",
                        std::string("BT /F1 24 Tf 40 150 Td (") + words[i] + ") Tj ET");
            kids += std::to_string(10 + 2 * i) + " 0 R ";
        }
        w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R >>");
        w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>");
        w.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        w.Set(4, "<< /Type /Outlines /First 5 0 R /Last 5 0 R /Count 1 >>");
        w.Set(5, "<< /Title (Start) /Parent 4 0 R /Dest [10 0 R /Fit] >>");
        return w;
    }

private:
    std::map<int, std::string> m_objects;
};
