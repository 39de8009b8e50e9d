// A shared library without C_GetFunctionList.
extern "C" int NotCryptokiVersion()
{
    return 1;
}
