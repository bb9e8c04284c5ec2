/*
 * Ties a Windows handle's lifetime to a C++ object, so that early returns and exceptions still
 * close it. Ownership moves between objects by release, which empties the source, so two objects
 * do not close the same handle.
 */
#pragma once

#include <windows.h>

namespace vornel::windows {

// Owns one Windows handle. Null and INVALID_HANDLE_VALUE both count as empty;
// an emptied handle always holds INVALID_HANDLE_VALUE.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : m_handle(handle) {}
    ~UniqueHandle() { close(); }

    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;

    UniqueHandle(UniqueHandle &&other) noexcept : m_handle(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept
    {
        // Moving an object onto itself would otherwise close the handle it still holds. The old
        // value is closed last, after the new one is in place.
        if (this != &other) {
            HANDLE previous = m_handle;
            m_handle = other.release();
            closeValue(previous);
        }
        return *this;
    }

    HANDLE get() const noexcept { return m_handle; }
    bool valid() const noexcept { return !isEmptyHandle(m_handle); }
    explicit operator bool() const noexcept { return valid(); }

    // The caller now owns the result and must close it.
    HANDLE release() noexcept
    {
        HANDLE value = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return value;
    }

    void close() noexcept
    {
        closeValue(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

    static bool isEmptyHandle(HANDLE handle) noexcept { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

private:
    static void closeValue(HANDLE handle) noexcept
    {
        if (!isEmptyHandle(handle))
            CloseHandle(handle);
    }

    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

} // namespace vornel::windows
