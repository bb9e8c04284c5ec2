#include "windows/front/helper_entry.h"

#include <windows.h>
#include <shellapi.h>

// The command line is split with the shell's rules (those an updater quotes
// for), not the C runtime's; nothing is written to a console (the program has
// none: it is built for the window subsystem, with no window either).
int wmain(int, wchar_t **)
{
    // Whatever is loaded later, by this program or by a system library on its
    // behalf, comes from System32 and never from the helper's own folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return ERROR_BAD_ARGUMENTS;
    const int code = vornel::helper::HelperCommandLine(argc, argv, vornel::helper::standardHelperEntryServices());
    LocalFree(argv);
    return code;
}
