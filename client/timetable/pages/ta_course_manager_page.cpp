/*
 * Backs a QML page that lists a controller's TA courses and lets the user or the assistant change
 * them. Each change runs as a detached coroutine: it opens a modal, waits for the answer, passes
 * the entry and an expected revision to the controller, then shows the outcome as a toast. The
 * editor state holds one entry's values while its modal is open, and submit() must succeed before
 * result() holds anything. Page and controller can both go away during a wait, so flows test a
 * lifetime guard before touching the page again. Assistant intents start only once the component
 * is complete and a frame has passed.
 */
#include "timetable/pages/ta_course_manager_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "platform/file_pickers.h"
#include "assistant/services/assistant_action_runtime.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QQmlEngine>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <stdexcept>

namespace velmira {

// These two dates bound only where the week picker opens; see weekPickerStart().
const QDate TaCourseEditorState::kFirstDate(2020, 1, 1);
const QDate TaCourseEditorState::kLastDate(2035, 12, 31);
const QString TaCourseManagerPageState::kRouteName = QStringLiteral("TaCourseManagerPage");
// Shown when an intent is already out of date before any modal opens. If the list changes while
// the user answers, runIntent() uses a different text.
const QString TaCourseManagerPageState::kStaleIntent = QStringLiteral("TA 课已变化，请重新询问Pirra。");

namespace {

// A start is at most the last minute of the day, because an end may be midnight itself
// (kMinutesPerDay) and has to lie after it.
constexpr int kLatestStart = TaCourseEntry::kMinutesPerDay - 1;
constexpr int kDefaultLength = 50;

} // namespace

// ---- Editor ------------------------------------------------------------------

TaCourseEditorState::TaCourseEditorState(std::optional<TaCourseEntry> initial, bool isNew, QDate today,
                                         QObject *parent)
    : QObject(parent), m_initial(std::move(initial)), m_isNew(isNew), m_today(today)
{
    // Without an entry the member defaults stand: weekday 1, 480 to 530 minutes (08:00 to 08:50),
    // repeating weekly.
    if (!m_initial)
        return;
    m_title = m_initial->title;
    m_location = m_initial->location;
    m_weekday = m_initial->weekday;
    m_start = m_initial->startMinutes;
    m_end = m_initial->endMinutes;
    m_repeat = m_initial->repeatType;
    m_weekStart = m_initial->weekStart;
}

QString TaCourseEditorState::editorTitle() const
{
    // The condition groups as (no entry, or new). An assistant draft brings an entry but is
    // flagged new, so it gets the "add" title too.
    return !m_initial || m_isNew ? QStringLiteral("新增 TA 课") : QStringLiteral("编辑 TA 课");
}

void TaCourseEditorState::setWeekday(int weekday)
{
    // Clamping comes before the comparison, so setting 9 while 7 is selected counts as no change
    // and emits nothing.
    weekday = qBound(1, weekday, 7);
    if (weekday == m_weekday)
        return;
    m_weekday = weekday;
    Q_EMIT changed();
}

QString TaCourseEditorState::weekLabel() const
{
    return m_weekStart ? m_weekStart->toString(QStringLiteral("yyyy年M月d日")) + QStringLiteral(" 所在周")
                       : QStringLiteral("选择一周");
}

void TaCourseEditorState::pickStart(int minutes)
{
    // With 480 to 530 set, picking 600 gives 600 to 650. Picking 1420 gives 1420 to 1440, since
    // 1470 is capped at midnight. A start still before the end leaves the end alone, so the course
    // simply gets shorter or longer.
    m_start = minutes;
    // The end moves along, but never past midnight: the assistant's drafts
    // refuse such ends, so the editor makes none.
    if (minutes >= m_end)
        m_end = qMin(minutes + kDefaultLength, int(TaCourseEntry::kMinutesPerDay));
    Q_EMIT changed();
}

void TaCourseEditorState::pickEnd(int minutes)
{
    // The mirror of pickStart(): with 480 to 530 set, an end of 470 moves the start to 420, and an
    // end of 30 would give -20, which is raised to 0. An end of 0 leaves both at 0, and submit()
    // refuses that.
    m_end = minutes;
    if (m_start >= minutes)
        m_start = qBound(0, minutes - kDefaultLength, kLatestStart);
    Q_EMIT changed();
}

void TaCourseEditorState::chooseRepeat(bool singleWeek)
{
    // Going back to weekly drops the chosen week, so a later switch to single week preselects the
    // week of m_today rather than the earlier choice. Choosing single week again while a week is
    // set keeps that week.
    m_repeat = singleWeek ? TaCourseRepeatType::singleWeek : TaCourseRepeatType::weekly;
    if (!singleWeek)
        m_weekStart.reset();
    else if (!m_weekStart)
        m_weekStart = TaCourseEntry::normalizeWeekStart(m_today);
    Q_EMIT changed();
}

void TaCourseEditorState::pickWeek(const QString &date)
{
    const QDate picked = QDate::fromString(date, Qt::ISODate);
    // Empty or malformed text leaves the current week in place and emits no signal.
    if (!picked.isValid())
        return;
    m_weekStart = TaCourseEntry::normalizeWeekStart(picked);
    Q_EMIT changed();
}

QString TaCourseEditorState::weekPickerStart() const
{
    // Only the picker's opening date is clamped, not the stored week: a week start of 2019-12-30
    // opens the picker at 2020-01-01.
    const QDate start = m_weekStart.value_or(m_today);
    return qBound(kFirstDate, start, kLastDate).toString(Qt::ISODate);
}

void TaCourseEditorState::openPicker(QQmlComponent *picker, QQuickItem *context, const QString &label,
                                     const QString &field)
{
    if (!picker || !context)
        return;
    const bool isWeek = field == u"week";
    ZuviAdaptiveModalOptions options;
    options.contentKey = isWeek ? QStringLiteral("ta-course-week-picker") : QStringLiteral("ta-course-time-picker");
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine frame, whereas captures would die with the closure when openPicker() returns, long
    // before the user answers.
    auto pick = [](TaCourseEditorState *self, Lifetime::Guard alive, QCoro::Task<QVariant> answer, QString field) -> QCoro::Task<> {
        const QVariant value = co_await std::move(answer);
        // `alive` has to be read before `self` is used, because the editor may have been destroyed
        // during the wait. An invalid value means no choice was made.
        if (!alive || !value.isValid())
            co_return;
        if (field == u"start")
            self->pickStart(value.toInt());
        else if (field == u"end")
            self->pickEnd(value.toInt());
        else
            self->pickWeek(value.toString());
    };
    startDetached(pick(this, m_lifetime.guard(),
                     ZuviAdaptiveModal::show(picker, context, isWeek ? 560 : 420, isWeek ? 380 : 360, label, options),
                     field), lcApp, "pick");
}

QString TaCourseEditorState::submit()
{
    // Equal times are refused as well, which catches the cases the pickers' adjustments cannot
    // separate, such as an end of 0.
    if (m_start >= m_end)
        return QStringLiteral("结束时间必须晚于开始时间");
    // chooseRepeat() preselects a week, so this is for an initial entry that arrived as single
    // week without one.
    if (singleWeek() && !m_weekStart)
        return QStringLiteral("请选择适用周");
    TaCourseEntry entry;
    // An existing entry keeps its id and, below, its revision, so that the controller can match
    // the edit to the stored entry. A fresh one gets a new id and revision 0.
    entry.id = m_initial ? m_initial->id : TaCourseEntry::createId();
    entry.title = m_title.trimmed();
    entry.location = m_location.trimmed();
    entry.weekday = m_weekday;
    entry.startMinutes = m_start;
    entry.endMinutes = m_end;
    entry.repeatType = m_repeat;
    // A weekly entry is saved without a week, even if m_weekStart still holds one from the initial
    // entry or from pickWeek().
    if (singleWeek())
        entry.weekStart = TaCourseEntry::normalizeWeekStart(*m_weekStart);
    entry.revision = m_initial ? m_initial->revision : 0;
    m_result = entry;
    return {};
}

// ---- Page --------------------------------------------------------------------

TaCourseManagerPageState::TaCourseManagerPageState(QObject *parent) : QObject(parent) {}

TaCourseManagerPageState::~TaCourseManagerPageState()
{
    // Ending the lifetime first makes the guards held by suspended flows read false, and isShown()
    // too, before the registration is dropped and the members are destroyed.
    m_lifetime.end();
    m_registration.dispose();
}

NavigatorRoute *TaCourseManagerPageState::push(RootNavigator &navigator, TaCourseController &controller,
                                               std::optional<AssistantTaCourseIntent> intent)
{
    QQmlEngine *engine = qmlEngine(&navigator);
    // Leaving here, before anything is allocated, means there is nothing to clean up.
    if (!engine)
        return nullptr;
    auto *component = new QQmlComponent(
        engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/TaCourses/pages/TaCourseManagerPage.qml")),
        &navigator);
    // The intent object has no parent yet, because the page that will own it does not exist. Until
    // the reparenting below, this function must delete it on failure.
    auto *intentObject = intent ? new TaCourseManagerIntent(std::move(*intent)) : nullptr;
    NavigatorRoute *route = navigator.push(component,
                                           {{QStringLiteral("controller"), QVariant::fromValue(&controller)},
                                            {QStringLiteral("intent"), QVariant::fromValue<QObject *>(intentObject)}},
                                           intentObject ? kRouteName : QString());
    // No page took the objects over. The component is a child of the navigator and would otherwise
    // stay until the navigator goes, one more for each failed push.
    if (!route || !route->page()) {
        delete intentObject;
        delete component;
        return route;
    }
    // From here both objects live exactly as long as the page.
    if (intentObject)
        intentObject->setParent(route->page());
    component->setParent(route->page());
    return route;
}

void TaCourseManagerPageState::setController(TaCourseController *controller)
{
    if (controller == m_controller)
        return;
    // Without this, the page would go on reacting to the old controller's changes and show its
    // errors.
    if (m_controller)
        disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (m_controller)
        connect(m_controller, &TaCourseController::changed, this, &TaCourseManagerPageState::onControllerChanged);
    Q_EMIT changed();
}

void TaCourseManagerPageState::setIntentObject(QObject *intent)
{
    if (intent == m_intent)
        return;
    m_intent = intent;
    Q_EMIT changed();
    // Before completion the intent is only stored, since pageItem may not be set yet;
    // componentComplete() schedules it then. An intent set later is scheduled right here.
    if (m_completed)
        scheduleIntent();
}

void TaCourseManagerPageState::setContextCoordinator(AssistantContextCoordinator *coordinator)
{
    // A null coordinator is ignored and the present registration stays. Passing the same
    // coordinator again does not register the page twice.
    if (!coordinator || coordinator == m_registration.coordinator())
        return;
    m_registration.dispose();
    m_registration = registerCurrentPage(*coordinator, this);
    Q_EMIT changed();
}

void TaCourseManagerPageState::componentComplete()
{
    // The flag is set for intents that arrive later; the call below handles the one that came with
    // the initial properties.
    m_completed = true;
    scheduleIntent();
}

AssistantCurrentPageContext TaCourseManagerPageState::currentPageContext() const
{
    // Built anew on each call, so the count is the controller's at that moment, or 0 without a
    // controller.
    return {QStringLiteral("ta_course_manager"), QStringLiteral("管理 TA 课"), QString(),
            QStringLiteral("共 %1 条 TA 课").arg(count())};
}

QString TaCourseManagerPageState::weekdayLabel(int weekday)
{
    static const QStringList labels{QStringLiteral("周一"), QStringLiteral("周二"), QStringLiteral("周三"),
                                    QStringLiteral("周四"), QStringLiteral("周五"), QStringLiteral("周六"),
                                    QStringLiteral("周日")};
    // Weekdays run from 1 (Monday) to 7 (Sunday). The clamp keeps the index within 0 to 6, so an
    // entry with weekday 0 shows as Monday and one with 9 as Sunday instead of reading outside the
    // list.
    return labels[qBound(1, weekday, 7) - 1];
}

QString TaCourseManagerPageState::repeatLabel(const TaCourseEntry &entry)
{
    if (entry.repeatType == TaCourseRepeatType::weekly)
        return QStringLiteral("每周重复");
    if (entry.weekStart)
        return entry.weekStart->toString(QStringLiteral("M月d日")) + QStringLiteral(" 所在周");
    // A single-week entry can lack its week, so it still gets a general label.
    return QStringLiteral("单独周");
}

QVariantList TaCourseManagerPageState::cards() const
{
    QVariantList list;
    if (!m_controller)
        return list;
    for (const TaCourseEntry &entry : m_controller->entries()) {
        // The map carries the id but no revision: editEntry() and deleteEntry() look the entry up
        // again by id and take the revision from that copy.
        list << QVariantMap{
            {QStringLiteral("id"), entry.id},
            {QStringLiteral("displayTitle"), entry.displayTitle()},
            {QStringLiteral("timeLine"), weekdayLabel(entry.weekday) + QStringLiteral("  ") + entry.timeRangeLabel()},
            {QStringLiteral("location"), entry.location.trimmed()},
            {QStringLiteral("repeatLabel"), repeatLabel(entry)},
        };
    }
    return list;
}

QString TaCourseManagerPageState::headerSubtitle() const
{
    const int n = count();
    return n > 0 ? QStringLiteral("已安排 %1 门，点按课程即可编辑").arg(n) : QStringLiteral("添加固定或单周出现的助教课");
}

bool TaCourseManagerPageState::isShown() const
{
    // A page item without a window is no longer on screen, so a toast or a new dialog would have
    // no place to appear.
    return m_lifetime.alive() && m_pageItem && m_pageItem->window();
}

void TaCourseManagerPageState::toast(const QString &text) const
{
    if (m_pageItem)
        ZuviNoticeMessenger::showSnackBar(m_pageItem, ZuviMessageRequest{ZuviMessageContent::text(text)});
}

void TaCourseManagerPageState::onControllerChanged()
{
    // Bindings are refreshed even when the page is not shown. An error, however, is neither
    // displayed nor cleared then, so it stays with the controller.
    Q_EMIT changed();
    if (!isShown() || !m_controller)
        return;
    if (const std::optional<QString> message = m_controller->errorMessage()) {
        toast(*message);
        // Clearing after showing keeps the next change signal, or showMutationResult(), from
        // showing the same error twice.
        m_controller->clearErrors();
    }
}

std::optional<TaCourseEntry> TaCourseManagerPageState::entryWithId(const QString &id) const
{
    if (!m_controller)
        return std::nullopt;
    for (const TaCourseEntry &entry : m_controller->entries()) {
        // Returns a copy, so that a flow can keep it across its waits while the controller's list
        // changes.
        if (entry.id == id)
            return entry;
    }
    return std::nullopt;
}

QByteArray TaCourseManagerPageState::exportBytes(const QList<TaCourseEntry> &entries)
{
    JsonWriter writer;
    writer.beginObject().member(u"version", 1).key(u"entries").beginArray();
    for (const TaCourseEntry &entry : entries)
        entry.writeJson(writer);
    writer.endArray().endObject();
    return writer.toUtf8();
}

QList<TaCourseEntry> TaCourseManagerPageState::readImportFile(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder works lazily: converting to a QString is what runs it, so hasError() tells
    // something only after this line. Keep the explicit type, since `auto` would hold an undecoded
    // result.
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw std::runtime_error("not UTF-8");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error("not JSON");
    // Accepts both the exported object and a bare array of entries. An object without `entries`
    // yields an undefined value and is refused below, while an empty array is a valid, empty
    // import.
    const QJsonValue list = document.isObject() ? document.object().value(u"entries") : QJsonValue(document.array());
    if (!list.isArray())
        throw std::runtime_error("导入文件格式不正确");
    QList<TaCourseEntry> entries;
    for (const QJsonValue &element : list.toArray()) {
        // One bad element rejects the whole file, as the throw discards the entries read so far.
        // The user sees runImport()'s own message, not these texts.
        if (!element.isObject())
            throw std::runtime_error("导入文件格式不正确");
        entries << TaCourseEntry::fromJson(element.toObject());
    }
    return entries;
}

bool TaCourseManagerPageState::intentIsCurrent(const AssistantTaCourseIntent &intent, qint64 revision,
                                               const QList<TaCourseEntry> &entries)
{
    // Any change to the list outdates the intent, even one to another course: an intent made at
    // revision 7 fails once the list is at 8.
    if (revision != intent.expectedCollectionRevision)
        return false;
    // These kinds name no stored entry, so the identity of the collection is compared. An add
    // intent can pass here without an entry, which runIntent() has to check for itself.
    if (intent.kind == AssistantTaCourseIntentKind::open || intent.kind == AssistantTaCourseIntentKind::add)
        return intent.targetIdentity == AssistantActionRuntime::taCourseCollectionIdentity(revision);
    // Update and remove intents must carry both values. runIntent() relies on this when it
    // dereferences them without another test.
    if (!intent.entry || !intent.expectedEntryRevision)
        return false;
    const TaCourseEntry *stored = nullptr;
    for (const TaCourseEntry &entry : entries) {
        if (entry.id != intent.entry->id)
            continue;
        // Two stored entries with the same id leave the target unclear, so the intent is refused
        // rather than applied to the first one.
        if (stored)
            return false;
        stored = &entry;
    }
    return stored && stored->revision == *intent.expectedEntryRevision
           && intent.targetIdentity == AssistantActionRuntime::taCourseEntryIdentity(revision, *stored);
}

// ---- Flows ---------------------------------------------------------------------

QCoro::Task<std::optional<TaCourseEntry>> TaCourseManagerPageState::openEditor(std::optional<TaCourseEntry> initial,
                                                                             bool isNew)
{
    // The guard is a local in the coroutine frame, so it can still be read after the page itself
    // has been destroyed.
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_editorComponent || !m_pageItem)
        co_return std::nullopt;
    auto *editor = new TaCourseEditorState(std::move(initial), isNew, QDate::currentDate(), this);
    // Published before the modal opens, because the modal's content reads its values through
    // currentEditor.
    m_editor = editor;
    Q_EMIT editorChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("ta-course-editor-modal");
    const QVariant closed =
        co_await ZuviAdaptiveModal::show(m_editorComponent, m_pageItem, 720, 680, editor->editorTitle(), options);
    // The editor is a child of the page and was destroyed with it, so neither may be touched here.
    if (!alive)
        co_return std::nullopt;
    // Only closing with true counts as saving. A dismissed modal gives nothing, even if an earlier
    // submit() had filled the result.
    std::optional<TaCourseEntry> result = closed.toBool() ? editor->result() : std::nullopt;
    // Another openEditor() call may have put its own editor here during the wait; that one must
    // not be cleared.
    if (m_editor == editor) {
        m_editor = nullptr;
        Q_EMIT editorChanged();
    }
    // Deferred deletion lets QML that still refers to the editor finish the current event. The
    // result was copied out above.
    editor->deleteLater();
    co_return result;
}

QCoro::Task<bool> TaCourseManagerPageState::openDialog(QVariantMap dialog, QString label)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_dialogComponent || !m_pageItem)
        co_return false;
    // Set before the modal opens, because its content reads the texts from the `dialog` property.
    m_dialog = std::move(dialog);
    Q_EMIT dialogChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("ta-course-dialog");
    const QVariant closed = co_await ZuviAdaptiveModal::show(m_dialogComponent, m_pageItem, 360, 420, label, options);
    // Dismissing the dialog, or losing the page while it is open, counts as a no.
    co_return alive && closed.toBool();
}

QCoro::Task<bool> TaCourseManagerPageState::confirmDelete(TaCourseEntry entry)
{
    // This only asks; deleting is left to the caller. It serves both runDelete() and the
    // assistant's remove intent.
    co_return co_await openDialog(
        {{QStringLiteral("title"), QStringLiteral("删除 TA 课")},
         {QStringLiteral("message"), QStringLiteral("确定删除「") + entry.displayTitle() + QStringLiteral("」吗？")},
         {QStringLiteral("cancelText"), QStringLiteral("取消")},
         {QStringLiteral("confirmText"), QStringLiteral("删除")},
         {QStringLiteral("confirmEnabled"), true},
         {QStringLiteral("danger"), true}},
        QStringLiteral("删除 TA 课"));
}

void TaCourseManagerPageState::showMutationResult(const TaCourseMutationResult &result, const QString &success)
{
    if (!isShown())
        return;
    if (result.isSuccess()) {
        toast(success);
        return;
    }
    // The error may already be gone, because onControllerChanged() shows and clears it as soon as
    // the controller signals. Nothing more is shown then, which avoids a second toast.
    if (m_controller && m_controller->errorMessage()) {
        toast(*m_controller->errorMessage());
        m_controller->clearErrors();
    }
}

void TaCourseManagerPageState::addEntry()
{
    startDetached(runAdd(), lcApp, "runAdd");
}

void TaCourseManagerPageState::editEntry(const QString &id)
{
    // An id that is no longer in the list does nothing. The copy passed on fixes the revision the
    // user started from.
    if (const std::optional<TaCourseEntry> entry = entryWithId(id))
        startDetached(runEdit(*entry), lcApp, "runEdit");
}

void TaCourseManagerPageState::deleteEntry(const QString &id)
{
    if (const std::optional<TaCourseEntry> entry = entryWithId(id))
        startDetached(runDelete(*entry), lcApp, "runDelete");
}

void TaCourseManagerPageState::exportEntries()
{
    startDetached(runExport(), lcApp, "runExport");
}

void TaCourseManagerPageState::importEntries()
{
    startDetached(runImport(), lcApp, "runImport");
}

QCoro::Task<> TaCourseManagerPageState::runAdd()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<TaCourseEntry> entry = co_await openEditor(std::nullopt, false);
    if (!alive || !entry || !m_controller)
        co_return;
    // The revision is read after the editor has closed, so changes made to the list while the user
    // was typing do not count against a new entry.
    const TaCourseMutationResult result = co_await m_controller->addEntry(*entry, m_controller->revision());
    if (alive)
        showMutationResult(result, QStringLiteral("已新增 TA 课"));
}

QCoro::Task<> TaCourseManagerPageState::runEdit(TaCourseEntry shown)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<TaCourseEntry> entry = co_await openEditor(shown, false);
    if (!alive || !entry || !m_controller)
        co_return;
    // Passes the revision the entry had when the editor opened, not the present one. If it was 3
    // then and has become 4 since, the controller can tell that the edit is based on old values.
    const TaCourseMutationResult result = co_await m_controller->updateEntry(*entry, shown.revision);
    if (alive)
        showMutationResult(result, QStringLiteral("已保存 TA 课"));
}

QCoro::Task<> TaCourseManagerPageState::runDelete(TaCourseEntry entry)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const bool confirmed = co_await confirmDelete(entry);
    if (!alive || !confirmed || !m_controller)
        co_return;
    // As in runEdit(), this is the revision the user saw when asked to confirm.
    const TaCourseMutationResult result = co_await m_controller->deleteEntry(entry.id, entry.revision);
    if (alive)
        showMutationResult(result, QStringLiteral("已删除 TA 课"));
}

QCoro::Task<> TaCourseManagerPageState::runExport()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_controller)
        co_return;
    try {
        // Taken before the save dialog opens, so the file holds the list as it was when the export
        // began. After the wait only locals are needed: the file is written even if the page has
        // closed, and only the toasts depend on it.
        const QByteArray bytes = exportBytes(m_controller->entries());
        const std::optional<QString> path = co_await FilePickers::current().pickSaveFile(
            m_pageItem, {QStringLiteral("导出 TA 课配置"), QStringLiteral("ta_courses.json"), {QStringLiteral("json")}});
        if (!path || path->isEmpty())
            co_return;
        // The dialog may offer a folder that does not exist yet (the
        // documents folder of a fresh account, or folders typed into the
        // name): saving there makes them. A failure says what failed.
        const QFileInfo target(*path);
        if (!QDir().mkpath(target.absolutePath())) {
            if (alive && isShown())
                toast(QStringLiteral("导出失败：无法创建文件夹“%1”").arg(QDir::toNativeSeparators(target.absolutePath())));
            co_return;
        }
        // QSaveFile writes to a temporary file and replaces the target in commit(). A failed open,
        // a short write or a failed commit therefore leaves an existing file as it was.
        QSaveFile file(*path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            if (alive && isShown())
                toast(QStringLiteral("导出失败：无法写入“%1”").arg(QDir::toNativeSeparators(target.absoluteFilePath())));
            co_return;
        }
        if (alive && isShown())
            toast(QStringLiteral("已导出 TA 课配置"));
    } catch (...) {
        // The flow runs detached, so no caller could handle an exception; it ends here as a log
        // entry and a toast.
        logCurrentFailure(lcTimetable, QStringLiteral("exporting the TA courses"));
        if (alive && isShown())
            toast(QStringLiteral("导出失败，请稍后重试"));
    }
}

QCoro::Task<> TaCourseManagerPageState::runImport()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    QList<TaCourseEntry> imported;
    try {
        const QStringList paths = co_await FilePickers::current().pickOpenFiles(
            m_pageItem, {QStringLiteral("导入 TA 课配置"), {QStringLiteral("json")}, false});
        // Unlike the export, everything after the choice needs the page, so a closed page ends the
        // import here.
        if (!alive || paths.isEmpty() || paths.constFirst().isEmpty())
            co_return;
        QFile file(paths.constFirst());
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("the import file could not be read");
        imported = readImportFile(file.readAll());
    } catch (...) {
        logCurrentFailure(lcTimetable, QStringLiteral("importing the TA courses"));
        // The exception may come out of the wait for the picker, when the page could already be
        // gone, so the guard is tested here too.
        if (alive && isShown())
            toast(QStringLiteral("导入失败，请确认文件格式正确"));
        co_return;
    }
    if (!m_controller)
        co_return;

    const TaCourseImportDiff diff = m_controller->previewImport(imported);
    // A single conflict stops the whole import; additions and updates that would fit are not
    // applied either.
    if (!diff.conflicts.isEmpty()) {
        co_await openDialog({{QStringLiteral("title"), QStringLiteral("导入存在冲突")},
                             {QStringLiteral("message"), QStringLiteral("导入文件中有 %1 条 TA 课与当前配置冲突。"
                                                                        "请先导出最新配置并合并后再导入。")
                                                             .arg(diff.conflicts.size())},
                             {QStringLiteral("cancelText"), QString()},
                             {QStringLiteral("confirmText"), QStringLiteral("知道了")},
                             {QStringLiteral("confirmEnabled"), true}},
                            QStringLiteral("导入存在冲突"));
        // The notice offers no choice, so its answer is ignored. Nothing of the page is used after
        // the wait, and no guard test is needed.
        co_return;
    }
    // The dialog appears even for a file that changes nothing, with zero counts and confirmEnabled
    // false.
    const bool confirmed = co_await openDialog(
        {{QStringLiteral("title"), QStringLiteral("确认导入 TA 课")},
         {QStringLiteral("message"), QStringLiteral("将新增 %1 条、更新 %2 条、删除 %3 条。导入会按当前版本再次校验，"
                                                    "不会直接覆盖整表。")
                                         .arg(diff.adds.size())
                                         .arg(diff.updates.size())
                                         .arg(diff.deletes.size())},
         {QStringLiteral("cancelText"), QStringLiteral("取消")},
         {QStringLiteral("confirmText"), QStringLiteral("导入")},
         {QStringLiteral("confirmEnabled"), diff.hasChanges()}},
        QStringLiteral("确认导入 TA 课"));
    if (!alive)
        co_return;
    // Tested before the answer, so that the user learns there was nothing to import however the
    // dialog was closed.
    if (!diff.hasChanges()) {
        if (isShown())
            toast(QStringLiteral("没有需要导入的变化"));
        co_return;
    }
    if (!confirmed || !m_controller)
        co_return;
    // Applies the same diff the user was shown, kept in the coroutine frame, instead of computing
    // a new one. The counts in the toast come from it as well.
    const TaCourseMutationResult result = co_await m_controller->applyImportDiff(diff);
    if (alive)
        showMutationResult(result, QStringLiteral("已导入：新增 %1 条、更新 %2 条、删除 %3 条")
                                       .arg(diff.adds.size())
                                       .arg(diff.updates.size())
                                       .arg(diff.deletes.size()));
}

// ---- Assistant intent ------------------------------------------------------------

void TaCourseManagerPageState::scheduleIntent()
{
    // The property accepts any QObject, so the cast also sorts out a null or an object of another
    // type.
    auto *holder = qobject_cast<TaCourseManagerIntent *>(m_intent);
    if (!holder || holder->isTakenUp() || !m_pageItem)
        return;
    QPointer<TaCourseManagerIntent> intent(holder);
    TaCourseManagerPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    runAfterFrame(m_pageItem, [self, alive, intent] {
        // The guard comes first, as the rest reads the page. takeUp() comes last because it marks
        // the intent as used: if an earlier test fails, the intent stays available. When the same
        // intent was scheduled twice, the second callback stops at takeUp().
        if (!alive || !intent || self->m_intent != intent || !self->isShown() || !intent->takeUp())
            return;
        startDetached(self->runIntent(intent->intent()), lcApp, "runIntent");
    });
}

QCoro::Task<> TaCourseManagerPageState::runIntent(AssistantTaCourseIntent intent)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Captures the page and the intent parameter in the coroutine frame, so it may be called only
    // while the page is alive.
    const auto current = [this, &intent] {
        return m_controller && intentIsCurrent(intent, m_controller->revision(), m_controller->entries());
    };
    if (!current()) {
        toast(kStaleIntent);
        co_return;
    }
    // The user answers in the same editor or dialog as for a manual change.
    std::optional<TaCourseEntry> answer;
    QString staleAnswer = QStringLiteral("TA 课已变化，请重新预览后再保存。");
    switch (intent.kind) {
    case AssistantTaCourseIntentKind::open:
        // Showing the page was all this kind asked for.
        co_return;
    case AssistantTaCourseIntentKind::add:
        if (!intent.entry)
            co_return;
        // The draft fills the editor and keeps its id, but the title says "add".
        answer = co_await openEditor(intent.entry, true);
        break;
    case AssistantTaCourseIntentKind::update:
        answer = co_await openEditor(intent.entry, false);
        break;
    case AssistantTaCourseIntentKind::remove:
        // Declining leaves `answer` empty, which ends the flow at the check after the switch.
        if (co_await confirmDelete(*intent.entry))
            answer = intent.entry;
        staleAnswer = QStringLiteral("TA 课已变化，请重新预览后再删除。");
        break;
    }
    // This must come before the second current() call, which reads the page.
    if (!alive || !answer || !isShown())
        co_return;
    // The list may have changed while the user was answering.
    if (!current()) {
        toast(staleAnswer);
        co_return;
    }
    TaCourseMutationResult result;
    QString success;
    if (intent.kind == AssistantTaCourseIntentKind::add) {
        // Passes the revision from the intent, unlike runAdd(), so the controller still gets the
        // state the assistant's proposal was based on.
        result = co_await m_controller->addEntry(*answer, intent.expectedCollectionRevision);
        success = QStringLiteral("已新增 TA 课");
    } else if (intent.kind == AssistantTaCourseIntentKind::update) {
        result = co_await m_controller->updateEntry(*answer, *intent.expectedEntryRevision);
        success = QStringLiteral("已保存 TA 课");
    } else {
        result = co_await m_controller->deleteEntry(answer->id, *intent.expectedEntryRevision);
        success = QStringLiteral("已删除 TA 课");
    }
    if (alive)
        showMutationResult(result, success);
}

} // namespace velmira
