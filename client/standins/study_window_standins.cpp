/*
 * Fills a study window and answers the method calls sent to it. The constructor installs the call
 * handler, sets the title and sizes, then loads the QML page with this object as its studyApp
 * property and shows the window. documentTitles() and containsDocument() both read the one
 * document list, which nothing changes after construction.
 */
#include "standins/study_window_standins.h"

#include "platform/multi_window.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>

namespace velmira {

namespace {
const QString kContainsDocument = QStringLiteral("study.containsDocument");
const QString kFocus = QStringLiteral("study.focus");
const QString kHitTest = QStringLiteral("study.hitTest");
const QString kAcceptDocument = QStringLiteral("study.acceptDocument");
const QUrl kWindowUrl(QStringLiteral("qrc:/Velmira/StandIns/standins/StudyWindowStandIn.qml"));
} // namespace

StudyWindowApp::StudyWindowApp(AppWindow &window, QList<AssistantStudyDocument> documents, QObject *parent)
    : QObject(parent), m_window(&window), m_documents(std::move(documents))
{
    // The window keeps the handler, which may outlive this object; the guarded pointer then turns
    // a call into an empty answer.
    QPointer<StudyWindowApp> self(this);
    window.setMethodHandler([self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (!self)
            co_return QVariant();
        if (method == kContainsDocument)
            co_return QVariant(self->containsDocument(arguments.toString()));
        if (method == kFocus) {
            if (self->m_window)
                self->m_window->focus();
            co_return QVariant(true);
        }
        // Both calls are refused whatever their arguments.
        if (method == kHitTest || method == kAcceptDocument)
            co_return QVariant(false);
        // Thrown inside a coroutine, so the error reaches whoever awaits the answer.
        throw MultiWindowError(QStringLiteral("unknown method %1").arg(method));
    });
    window.setTitle(m_documents.isEmpty() ? QStringLiteral("学业窗口") : m_documents.first().title);
    window.setSize(QSize(1000, 720));
    window.setMinimumSize(QSize(480, 360));
    window.load(kWindowUrl, {{QStringLiteral("studyApp"), QVariant::fromValue<QObject *>(this)}});
    window.show();
}

QStringList StudyWindowApp::documentTitles() const
{
    QStringList titles;
    for (const AssistantStudyDocument &document : m_documents)
        titles.append(document.title);
    return titles;
}

bool StudyWindowApp::containsDocument(const QString &key) const
{
    for (const AssistantStudyDocument &document : m_documents) {
        if (document.key == key)
            return true;
    }
    return false;
}

} // namespace velmira
