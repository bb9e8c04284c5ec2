#pragma once

#include "platform/known_folders.h"

#include <QDir>

namespace velmira::test {

// Known folders inside a test's own folder: root/Downloads, root/Documents,
// root/Temp, root/PrivateTemp and root/ApplicationSupport. Qt's test mode moves the
// application's data folders but not Downloads, so tests that save files use
// this instead.
class FakeKnownFolders final : public KnownFolders {
public:
    explicit FakeKnownFolders(const QString &root) : m_root(QDir::cleanPath(QDir(root).absolutePath())) {}

    // Makes downloads() answer none, like a system without a Downloads folder.
    void setDownloadsAvailable(bool available) { m_downloadsAvailable = available; }

    std::optional<QString> downloads() const override
    {
        if (!m_downloadsAvailable)
            return std::nullopt;
        return m_root + QStringLiteral("/Downloads");
    }
    QString documents() const override { return m_root + QStringLiteral("/Documents"); }
    QString temporary() const override { return m_root + QStringLiteral("/Temp"); }
    QString privateTemporary() const override { return m_root + QStringLiteral("/PrivateTemp"); }
    QString applicationSupport() const override { return m_root + QStringLiteral("/ApplicationSupport"); }

private:
    QString m_root;
    bool m_downloadsAvailable = true;
};

} // namespace velmira::test
