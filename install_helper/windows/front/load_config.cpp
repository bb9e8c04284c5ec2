// The image's load configuration, which the linker points the PE header at
// when this symbol exists. It is here for one field: the libraries the
// helper imports beyond the KnownDLLs (CRYPT32, WINTRUST, USERENV, bcrypt)
// are then looked up in System32 only, never first in the helper's own
// folder, where a planted copy would run elevated.

#include <windows.h>

// The build points the image's data directory at this structure with this
// size (cmake/set_load_config.sh).
static_assert(sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64) == 112);

// The header's Reserved1 is the field later SDKs call DependentLoadFlags.
extern "C" __attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
