// Stands for another installed program: writes its arguments, one a line, to its own path with
// ".args" appended (whole or not at all).
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    const std::string target = std::string(argv[0]) + ".args";
    const std::string partial = target + ".part";
    {
        std::ofstream out(partial);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << '\n';
    }
    return std::rename(partial.c_str(), target.c_str()) == 0 ? 0 : 1;
}
