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
    // This application's private data folder (on Windows under %APPDATA%).
    virtual QString applicationSupport() const = 0;
};

// The folders as the operating system reports them (QStandardPaths).
class SystemKnownFolders final : public KnownFolders {
public:
    std::optional<QString> downloads() const override;
    QString documents() const override;
    QString temporary() const override;
    QString applicationSupport() const override;

    static SystemKnownFolders &instance();
};

} // namespace velmira
