// A small program that the trust tests sign, alter or leave unsigned. Given a
// number of milliseconds it stays alive that long (a caller to watch).
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t **argv)
{
    if (argc > 1)
        Sleep(DWORD(std::wcstoul(argv[1], nullptr, 10)));
    return 0;
}
