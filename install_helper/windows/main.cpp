#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t **argv)
{
    if (argc == 2 && std::wcscmp(argv[1], L"--version") == 0) {
        std::fputws(L"vornel_install_helper 1.0.0\n", stdout);
        return 0;
    }
    return ERROR_BAD_ARGUMENTS;
}
