#pragma once

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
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

    virtual ~FilePickers() = default;

    // The chosen path, or none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> pickSaveFile(QQuickItem *context, SaveRequest request) = 0;
    // The chosen paths (one unless `multiple`), empty when cancelled.
    virtual QCoro::Task<QStringList> pickOpenFiles(QQuickItem *context, OpenRequest request) = 0;

    // The process's pickers: the Qt Quick dialogs unless a test replaced
    // them.
    static FilePickers &current();
    // nullptr goes back to the Qt Quick dialogs; the pickers must outlive
    // their use.
    static void setCurrent(FilePickers *pickers);

    // Name filters for the extensions, e.g. "JSON (*.json)".
    static QStringList nameFilters(const QStringList &extensions);
};

// The dialogs of Qt Quick Dialogs (FileDialog), parented to the window of the
// context item.
class QuickDialogFilePickers final : public FilePickers {
public:
    QCoro::Task<std::optional<QString>> pickSaveFile(QQuickItem *context, SaveRequest request) override;
    QCoro::Task<QStringList> pickOpenFiles(QQuickItem *context, OpenRequest request) override;
};

} // namespace velmira
