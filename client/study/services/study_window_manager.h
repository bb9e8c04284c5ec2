// Opens and reaches the study windows from the main window.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "assistant/models/assistant_conversation.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmira {

class AppWindow;
class MultiWindow;

// The window methods study windows answer.
namespace study_window_methods {
inline const QString containsDocument = QStringLiteral("study.containsDocument");
inline const QString focus = QStringLiteral("study.focus");
inline const QString hitTest = QStringLiteral("study.hitTest");
inline const QString acceptDocument = QStringLiteral("study.acceptDocument");
} // namespace study_window_methods

// Study windows: their argument string, and finding, focusing and creating
// them through the multi-window facility.
class StudyWindowManager {
public:
    // The documents of a study window's argument string: {"kind":"study",
    // "documents":[…]} with every document valid by the study document
    // rules. Anything else gives none; nothing is thrown.
    static std::optional<QList<AssistantStudyDocument>> decodeDocuments(const QString &arguments);
    // The argument string for `documents`: compact, members in their fixed order.
    static QString encodeDocuments(const QList<AssistantStudyDocument> &documents);
    // Whether a window's argument string is that of a study window.
    static bool isStudyWindow(const QString &arguments);

    // A new study window for the documents, created hidden and then shown.
    // Failures of the facility reach the caller.
    static QCoro::Task<AppWindow *> create(QList<AssistantStudyDocument> documents, MultiWindow &windows);

    // Focuses the study window that holds the document, or creates one for
    // it. Windows that fail to answer are passed over.
    static QCoro::Task<> open(AssistantStudyDocument document, MultiWindow &windows);
};

// "学业整理", one title, "A和B", or "A和B和其他共N个页面".
QString studyWindowTitle(const QList<AssistantStudyDocument> &documents);

} // namespace velmira
