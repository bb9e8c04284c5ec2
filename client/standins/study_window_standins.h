#pragma once

// Stand-ins for the study workspace until it is built: the study document
// record and the decoding of study-window arguments are complete; opening a
// study window shows a plain window listing its documents, and the
// study-mode controller only holds the active owner.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "models/assistant_conversation.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace velmira {

class AppWindow;
class MultiWindow;

class StudyWindowManager {
public:
    // The documents of a study window's argument string: a JSON object whose
    // "kind" is "study" and whose "documents" is a non-empty list of
    // {"key","title","source_url"} strings. Anything else, decoding errors
    // included, gives none.
    static std::optional<QList<AssistantStudyDocument>> decodeDocuments(const QString &arguments);
    // The argument string of a window for `documents`.
    static QString encodeDocuments(const QList<AssistantStudyDocument> &documents);

    // Focuses the open study window that holds the document, or opens a new
    // one for it. Windows that do not answer are skipped; a failure to create
    // the window reaches the caller.
    static QCoro::Task<> open(AssistantStudyDocument document, MultiWindow &windows);
};

// Stand-in of a study window's application: a window that lists its
// documents and answers the study window methods.
class StudyWindowApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList documentTitles READ documentTitles CONSTANT)
public:
    StudyWindowApp(AppWindow &window, QList<AssistantStudyDocument> documents, QObject *parent = nullptr);

    QStringList documentTitles() const;
    bool containsDocument(const QString &key) const;

private:
    QPointer<AppWindow> m_window;
    QList<AssistantStudyDocument> m_documents;
};

// Holds which page runs study mode and how to open it; notifies on change.
class StudyModeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(bool active READ isActive NOTIFY changed)

public:
    using Opener = std::function<QCoro::Task<>()>;

    explicit StudyModeController(QObject *parent = nullptr) : QObject(parent) {}

    bool isActive() const { return m_owner != nullptr; }
    const void *owner() const { return m_owner; }
    // `openerId` tells openers apart (a callable cannot be compared).
    void activate(const void *owner, quintptr openerId, Opener opener);
    void deactivate(const void *owner);
    // Runs the active opener (which opens the shown course file in a study
    // window), or completes at once when there is none.
    QCoro::Task<> open();
    void dispose() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();

private:
    const void *m_owner = nullptr;
    quintptr m_openerId = 0;
    Opener m_opener;
    bool m_disposed = false;
};

} // namespace velmira
