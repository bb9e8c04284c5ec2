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

std::optional<QList<AssistantStudyDocument>> StudyWindowManager::decodeDocuments(const QString &arguments)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(arguments.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("kind")) != QJsonValue(QStringLiteral("study")))
        return std::nullopt;
    const QJsonValue list = object.value(QStringLiteral("documents"));
    if (!list.isArray() || list.toArray().isEmpty())
        return std::nullopt;
    QList<AssistantStudyDocument> documents;
    for (const QJsonValue &entry : list.toArray()) {
        if (!entry.isObject())
            return std::nullopt;
        const QJsonObject fields = entry.toObject();
        const QJsonValue key = fields.value(QStringLiteral("key"));
        const QJsonValue title = fields.value(QStringLiteral("title"));
        const QJsonValue source = fields.value(QStringLiteral("source_url"));
        if (!key.isString() || !title.isString() || !source.isString())
            return std::nullopt;
        documents.append({key.toString(), title.toString(), source.toString()});
    }
    return documents;
}

QString StudyWindowManager::encodeDocuments(const QList<AssistantStudyDocument> &documents)
{
    QJsonArray list;
    for (const AssistantStudyDocument &document : documents) {
        list.append(QJsonObject{{QStringLiteral("key"), document.key},
                                {QStringLiteral("title"), document.title},
                                {QStringLiteral("source_url"), document.sourceUrl}});
    }
    const QJsonObject object{{QStringLiteral("kind"), QStringLiteral("study")}, {QStringLiteral("documents"), list}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QCoro::Task<> StudyWindowManager::open(AssistantStudyDocument document, MultiWindow &windows)
{
    QPointer<MultiWindow> guard(&windows);
    const QList<qint64> ids = windows.windowIds();
    for (qint64 id : ids) {
        if (id == 0)
            continue;
        bool holds = false;
        try {
            const QVariant answer = co_await windows.invokeMethod(id, kContainsDocument, document.key);
            holds = answer.toBool();
        } catch (...) {
            continue;
        }
        if (!holds || !guard)
            continue;
        try {
            co_await guard->invokeMethod(id, kFocus);
            co_return;
        } catch (...) {
            continue;
        }
    }
    if (!guard)
        co_return;
    QList<AssistantStudyDocument> documents;
    documents.append(document);
    const QString arguments = encodeDocuments(documents);
    AppWindow *created = co_await guard->createWindow(arguments);
    if (created)
        created->show();
}

StudyWindowApp::StudyWindowApp(AppWindow &window, QList<AssistantStudyDocument> documents, QObject *parent)
    : QObject(parent), m_window(&window), m_documents(std::move(documents))
{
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
        if (method == kHitTest || method == kAcceptDocument)
            co_return QVariant(false);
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
