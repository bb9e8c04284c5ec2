#pragma once

#include <QString>

#include <initializer_list>
#include <mutex>
#include <vector>

namespace velmira {

// A library of the system that the program opens when a feature first needs
// it instead of linking it. A linked library, and every library it needs in
// turn, is mapped and relocated before main on every start: the mail and TLS
// stacks alone cost the login screen about 30 ms and 9 MB, also for users who
// never open their mail. Once opened it stays for the rest of the process.
class RuntimeLibrary {
public:
    // `fileNames` are tried in order through the dynamic loader's own search
    // (sonames such as "libcurl.so.4", so the packaged build is the one used).
    RuntimeLibrary(std::initializer_list<const char *> fileNames);
    RuntimeLibrary(const RuntimeLibrary &) = delete;
    RuntimeLibrary &operator=(const RuntimeLibrary &) = delete;

    // Opens the library; later calls answer the first one's outcome.
    bool open();
    // Why open() or a resolve failed; empty while nothing failed.
    QString errorString() const { return m_error; }

    // Points `slot` at `name` in the opened library; a missing symbol leaves
    // it null, is noted in errorString() and answers false.
    template <typename Function>
    bool resolve(Function &slot, const char *name)
    {
        slot = reinterpret_cast<Function>(address(name));
        return slot != nullptr;
    }

private:
    void *address(const char *name);

    std::vector<const char *> m_fileNames; // string literals
    void *m_handle = nullptr;
    bool m_attempted = false;
    QString m_error;
};

// A table of a library's functions (a struct of function pointers) filled
// once per process on first use. `bind(library, table)` resolves every entry
// and answers whether all were found; the table is handed out only then.
// Safe to call from any thread.
template <typename Table>
class RuntimeTable {
public:
    using Bind = bool (*)(RuntimeLibrary &library, Table &table);

    RuntimeTable(std::initializer_list<const char *> fileNames, Bind bind)
        : m_library(fileNames)
        , m_bind(bind)
    {
    }

    // The table, or nullptr when the library or one of its functions is
    // missing (errorString() says which).
    const Table *get()
    {
        std::call_once(m_once, [this] {
            if (m_library.open() && m_bind(m_library, m_table))
                m_ready = true;
            m_error = m_library.errorString();
        });
        return m_ready ? &m_table : nullptr;
    }

    QString errorString()
    {
        get();
        return m_error;
    }

private:
    RuntimeLibrary m_library;
    Bind m_bind;
    Table m_table{};
    std::once_flag m_once;
    bool m_ready = false;
    QString m_error;
};

// For a table's bind function: every resolve is made (so that errorString()
// names each missing function), then whether all were found.
inline bool allResolved(std::initializer_list<bool> found)
{
    for (bool one : found) {
        if (!one)
            return false;
    }
    return true;
}

} // namespace velmira

// Declares a table entry named and typed after the library's own function.
#define VELMIRA_RUNTIME_FUNCTION(name) decltype(&::name) name = nullptr
// Resolves the entry of that name; for use in a table's bind function.
#define VELMIRA_RESOLVE(library, table, name) (library).resolve((table).name, #name)
