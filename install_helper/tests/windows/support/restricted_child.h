#pragma once

// Starts a child process, optionally without elevation: with the linked
// (filtered) token of this process, restricted further so that the
// Administrators group is deny-only. Wine runs every process as an elevated
// administrator and reports such a child as not elevated.

#include "windows/files/unique_handle.h"

#include <windows.h>

#include <string>

namespace vornel::windows::test {

inline UniqueHandle restrictedPrimaryToken()
{
    HANDLE rawOwn = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &rawOwn))
        return {};
    UniqueHandle own(rawOwn);
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    UniqueHandle base;
    if (GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size) && linked.LinkedToken)
        base = UniqueHandle(linked.LinkedToken);
    HANDLE source = base ? base.get() : own.get();
    BYTE adminSid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof adminSid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &sidSize))
        return {};
    SID_AND_ATTRIBUTES deny{adminSid, 0};
    HANDLE rawRestricted = nullptr;
    if (!CreateRestrictedToken(source, 0, 1, &deny, 0, nullptr, 0, nullptr, &rawRestricted))
        return {};
    UniqueHandle restricted(rawRestricted);
    HANDLE rawPrimary = nullptr;
    if (!DuplicateTokenEx(restricted.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                          &rawPrimary))
        return {};
    return UniqueHandle(rawPrimary);
}

// The started process's handle; empty on failure.
inline UniqueHandle startProcess(const std::wstring &commandLine, bool restricted)
{
    std::wstring writable = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    if (restricted) {
        UniqueHandle token = restrictedPrimaryToken();
        if (!token)
            return {};
        started = CreateProcessAsUserW(token.get(), nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                       nullptr, &startup, &info);
    } else {
        started = CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &info);
    }
    if (!started)
        return {};
    CloseHandle(info.hThread);
    return UniqueHandle(info.hProcess);
}

} // namespace vornel::windows::test
