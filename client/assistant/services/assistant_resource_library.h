// The assistant's per-account resource library folder and its manifest.
#pragma once

#include "core/instant.h"
#include "core/json_value.h"
#include "assistant/models/assistant_input_attachment.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <stdexcept>

namespace velmira {

class Clock;
class JsonWriter;
class KnownFolders;

// A resource-library failure; the message is shown unchanged.
class AssistantResourceLibraryException : public std::runtime_error {
public:
    explicit AssistantResourceLibraryException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

enum class AssistantResourceKind { courseArchive };

QString assistantResourceKindWireValue(AssistantResourceKind kind);
// FormatError "不支持的Pirra资源类型。" for anything but a known wire value.
AssistantResourceKind parseAssistantResourceKind(const JsonValue &value);

// One file of the library, as its manifest entry describes it.
struct AssistantResourceItem {
    QString id;
    QString fileName;   // safe form of the name shown to the user
    QString storedName; // id, "_" and the file name
    QString mimeType;
    qint64 byteCount = 0;
    Instant createdAt;
    AssistantResourceKind kind = AssistantResourceKind::courseArchive;
    QString sourceTitle;
    QString summary;
    QString path; // folder, "/", stored name; never written

    // FormatError "Pirra资源记录格式无效。" for a broken field, except that a
    // "created_at" that is not text fails the whole manifest
    // (AssistantResourceLibraryException).
    static AssistantResourceItem fromManifestJson(const JsonValue &object, const QString &folder);
    void writeManifestJson(JsonWriter &writer) const;
    QString toManifestJson() const;

    // The short text that stands for the file in a question; the file
    // itself never leaves the device.
    QString referenceText() const;
    AssistantInputAttachment toReferenceAttachment() const;

    friend bool operator==(const AssistantResourceItem &, const AssistantResourceItem &) = default;
};

// The owner's library folder under the documents folder, with its manifest.
// Keeps no state and no lock: every import and deletion reloads and checks the
// manifest, and a new manifest replaces the old by a rename.
class FileSystemAssistantResourceLibraryStore {
public:
    static constexpr qsizetype kMaxItems = 100;
    static constexpr qint64 kMaxFileBytes = 536870912;     // 512 MiB
    static constexpr qint64 kMaxTotalBytes = 2147483648LL; // 2 GiB

    // `randomBytes` yields n bytes from a secure source.
    using RandomBytes = std::function<QByteArray(int n)>;

    FileSystemAssistantResourceLibraryStore(const KnownFolders &folders, const Clock &clock,
                                            RandomBytes randomBytes = {});

    QString folderFor(const QString &owner) const;

    QCoro::Task<QList<AssistantResourceItem>> load(QString owner) const;
    QCoro::Task<AssistantResourceItem> importFile(QString owner, QString fileName, AssistantResourceKind kind,
                                                  QString mimeType, QString sourcePath, QString sourceTitle,
                                                  QString summary) const;
    QCoro::Task<> remove(QString owner, AssistantResourceItem item) const;

private:
    QList<AssistantResourceItem> loadNow(const QString &owner) const;
    QString makeId(const QString &owner, const QString &safeFileName) const;
    static void writeManifest(const QString &folder, const QList<AssistantResourceItem> &items);

    const KnownFolders *m_folders;
    const Clock *m_clock;
    RandomBytes m_randomBytes;
};

// The description a course archive is stored with.
QString courseArchiveSummary(qint64 fileCount, qint64 byteCount, const QStringList &fileNames);

} // namespace velmira
