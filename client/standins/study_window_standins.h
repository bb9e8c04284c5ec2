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
#include "services/study_window_manager.h"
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
