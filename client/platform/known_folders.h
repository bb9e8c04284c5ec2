#pragma once

#include <QString>

#include <optional>

namespace velmira {

// The user's and the application's standard folders. Paths are absolute; the
// folders may not exist yet, and callers create them when they write.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;

    // The user's Downloads folder; none when the system has none.
    virtual std::optional<QString> downloads() const = 0;
    // The user's documents folder.
    virtual QString documents() const = 0;
    // The system's folder for temporary files.
    virtual QString temporary() const = 0;
    // A folder for this user's cached and temporary files that other local
    // users cannot reach: on Windows the user's own temporary folder; on
    // other systems, where the temporary folder is shared, the application's
    // folder in the user's cache.
    virtual QString privateTemporary() const = 0;
    // This application's private data folder (on Windows under %APPDATA%).
    virtual QString applicationSupport() const = 0;
};

// The folders as the operating system reports them (QStandardPaths).
class SystemKnownFolders final : public KnownFolders {
public:
    std::optional<QString> downloads() const override;
    QString documents() const override;
    QString temporary() const override;
    QString privateTemporary() const override;
    QString applicationSupport() const override;

    static SystemKnownFolders &instance();
};

} // namespace velmira
