// The platform's open-file and save-file dialogs.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QQuickItem;

namespace velmira {

// The platform's save-file and open-file dialogs. Paths are local file
// paths. A dialog that cannot be shown fails with std::runtime_error.
class FilePickers {
public:
    struct SaveRequest {
        QString title;
        QString suggestedName;
        // File name extensions without the dot, e.g. {"json"}; empty: any.
        QStringList extensions;
    };
    struct OpenRequest {
        QString title;
        QStringList extensions;
        bool multiple = false;
    };

    // One chosen file with what the picker could read of it.
    struct PickedContent {
        // The file's name without its folder.
        QString name;
        QString path;
        qint64 size = 0;
        // Absent when the file could not be read or is larger than the
        // request's limit (its size then tells why).
        std::optional<QByteArray> bytes;
    };

    // Image files the platform can show: a filter for open dialogs.
    static QStringList imageExtensions();

    virtual ~FilePickers() = default;

    // The chosen path, or none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> pickSaveFile(QQuickItem *context, SaveRequest request) = 0;
    // The chosen paths (one unless `multiple`), empty when cancelled.
    virtual QCoro::Task<QStringList> pickOpenFiles(QQuickItem *context, OpenRequest request) = 0;

    // The chosen files (several when `request.multiple`) with their contents
    // read, in the order the dialog gave them; none when cancelled. Files
    // over `maxBytes` are listed without contents rather than read whole.
    QCoro::Task<std::optional<QList<PickedContent>>> pickOpenFilesWithContents(QQuickItem *context,
                                                                                OpenRequest request,
                                                                                qint64 maxBytes);
    // Reads one file as pickOpenFilesWithContents does.
    static PickedContent readPicked(const QString &path, qint64 maxBytes);

    // The process's pickers: the Qt Quick dialogs unless a test replaced
    // them.
    static FilePickers &current();
    // nullptr goes back to the Qt Quick dialogs; the pickers must outlive
    // their use.
    static void setCurrent(FilePickers *pickers);

    // Name filters for the extensions, e.g. "JSON (*.json)".
    static QStringList nameFilters(const QStringList &extensions);
};

// Where a dialog starts when no earlier choice says otherwise: the user's
// documents folder when it exists, else the home folder. A dialog after a
// choice starts in that choice's folder.
QString saveDialogStartFolder();

// The dialogs of Qt Quick Dialogs (FileDialog), parented to the window of the
// context item.
class QuickDialogFilePickers final : public FilePickers {
public:
    QCoro::Task<std::optional<QString>> pickSaveFile(QQuickItem *context, SaveRequest request) override;
    QCoro::Task<QStringList> pickOpenFiles(QQuickItem *context, OpenRequest request) override;
};

} // namespace velmira
