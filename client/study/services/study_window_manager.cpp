/*
 * Ties a study window to its documents through the JSON argument string it is created with.
 * encodeDocuments() writes that string and decodeDocuments() reads it back. open() uses
 * isStudyWindow() to pick the windows worth asking, focuses the first that says it holds the
 * document, and otherwise has create() make a new one.
 */
#include "study/services/study_window_manager.h"

#include "core/format_error.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "platform/multi_window.h"

#include <QPointer>

namespace velmira {

std::optional<QList<AssistantStudyDocument>> StudyWindowManager::decodeDocuments(const QString &arguments)
{
    const std::optional<JsonValue> root = JsonValue::parse(QStringView(arguments));
    if (!root || !root->isObject() || root->value(u"kind").toString() != u"study" || !root->value(u"kind").isString())
        return std::nullopt;
    const JsonValue &list = root->value(u"documents");
    if (!list.isArray() || list.size() == 0)
        return std::nullopt;
    QList<AssistantStudyDocument> documents;
    try {
        for (const JsonValue &element : list.elements()) {
            // One bad element rejects the whole list, so a window is never given part of its
            // documents.
            if (!element.isObject())
                return std::nullopt;
            documents.append(AssistantStudyDocument::fromJson(element));
        }
    } catch (const FormatError &) {
        return std::nullopt;
    }
    return documents;
}

QString StudyWindowManager::encodeDocuments(const QList<AssistantStudyDocument> &documents)
{
    JsonWriter writer;
    writer.beginObject().member(u"kind", QStringLiteral("study")).key(u"documents").beginArray();
    for (const AssistantStudyDocument &document : documents)
        document.writeJson(writer);
    writer.endArray().endObject();
    return writer.toString();
}

bool StudyWindowManager::isStudyWindow(const QString &arguments)
{
    const std::optional<JsonValue> root = JsonValue::parse(QStringView(arguments));
    // Looks at "kind" alone: {"kind":"study"} passes here, although decodeDocuments() gives none
    // for it.
    return root && root->isObject() && root->value(u"kind").isString() && root->value(u"kind").toString() == u"study";
}

QCoro::Task<AppWindow *> StudyWindowManager::create(QList<AssistantStudyDocument> documents, MultiWindow &windows)
{
    QPointer<AppWindow> created = co_await windows.createWindow(encodeDocuments(documents));
    if (created)
        created->show();
    // The QPointer turns null if the window is destroyed in the meantime, so the caller can get
    // null.
    co_return created.data();
}

QCoro::Task<> StudyWindowManager::open(AssistantStudyDocument document, MultiWindow &windows)
{
    // The facility may be destroyed during an await, so the guard is tested again before each use
    // that follows one.
    QPointer<MultiWindow> guard(&windows);
    const QList<qint64> ids = windows.windowIds();
    for (qint64 id : ids) {
        if (!guard)
            co_return;
        // The ids were listed before the loop; a window may have closed since, so each is looked
        // up afresh.
        AppWindow *window = guard->window(id);
        if (!window || !isStudyWindow(window->arguments()))
            continue;
        try {
            const QVariant holds = co_await guard->invokeMethod(id, study_window_methods::containsDocument, document.key);
            // A reply that is not a real bool counts as "no" and is not converted.
            if (holds.typeId() != QMetaType::Bool || !holds.toBool() || !guard)
                continue;
            co_await guard->invokeMethod(id, study_window_methods::focus);
            co_return;
        } catch (const MultiWindowError &) {
            // The search goes on after a failure, also when the focus call is what failed, so a
            // new window may still be created.
            continue;
        } catch (const std::exception &) {
            continue;
        }
    }
    if (!guard)
        co_return;
    co_await create({document}, *guard);
}

QString studyWindowTitle(const QList<AssistantStudyDocument> &documents)
{
    switch (documents.size()) {
    case 0:
        return QStringLiteral("学业整理");
    case 1:
        return documents.first().title;
    case 2:
        return documents.at(0).title + QStringLiteral("和") + documents.at(1).title;
    default:
        // The number is the total: three documents A, B and C give "A和B和其他共3个页面".
        return documents.at(0).title + QStringLiteral("和") + documents.at(1).title + QStringLiteral("和其他共") +
               QString::number(documents.size()) + QStringLiteral("个页面");
    }
}

} // namespace velmira
