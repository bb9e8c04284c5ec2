#include "windows/helper_entry.h"

#include <windows.h>
#include <shellapi.h>

// The command line is split with the shell's rules (those an updater quotes
// for), not the C runtime's; nothing is written to a console.
int wmain(int, wchar_t **)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return ERROR_BAD_ARGUMENTS;
    const int code = vornel::helper::HelperCommandLine(argc, argv, vornel::helper::standardHelperEntryServices());
    LocalFree(argv);
    return code;
}
