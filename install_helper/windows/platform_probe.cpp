#include <windows.h>

namespace vornel::windows {

// Keeps the Windows library non-empty until its first real unit lands.
DWORD currentProcessId()
{
    return GetCurrentProcessId();
}

} // namespace vornel::windows
