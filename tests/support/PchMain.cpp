// The program that carries the test framework's precompiled header (see cmake/Zelvane.cmake).
int main()
{
    return 0;
}
