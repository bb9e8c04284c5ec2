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
#include "state/study_mode_controller.h"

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

} // namespace velmira
