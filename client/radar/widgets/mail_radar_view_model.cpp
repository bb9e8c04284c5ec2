/*
 * Turns the state of a mail radar controller into plain strings, maps and list rows for QML, and
 * passes the screen's requests back to it as detached coroutines. Notifications from the
 * controller are gathered into one queued refresh, which updates the row model and the memory
 * candidates; a hidden panel only remembers that it is out of date. Requests name an item by its
 * key, look up a copy of it and work on that copy, so they do not depend on the controller's list
 * staying as it was. Code that resumes after a wait must check the lifetime guard before it
 * touches the view model, and the QPointer before it touches the controller. Text meant for
 * display loses its bidirectional controls here, while names and contents that come back as
 * identifiers in later calls are mostly kept unaltered beside it.
 */
#include "radar/widgets/mail_radar_view_model.h"

#include "core/detached_task.h"
#include "core/display_text.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "platform/file_pickers.h"
#include "services/native_actions.h"
#include "services/native_file_names.h"
#include "assistant/state/ai_assistant_controller.h"
#include "widgets/memory_image_provider.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QSaveFile>
#include "radar/widgets/mail_radar_view_rules.h"

namespace velmira {

using namespace mail_radar_view;

namespace {

// The switch has no default, so a compiler can warn when a new tone lacks a name; a value outside
// the listed tones falls through to "secondary".
QString toneName(Tone tone)
{
    switch (tone) {
    case Tone::secondary: return QStringLiteral("secondary");
    case Tone::muted: return QStringLiteral("muted");
    case Tone::danger: return QStringLiteral("danger");
    }
    return QStringLiteral("secondary");
}

// Every text the gateway wrote (and the mail's own) is shown without
// bidirectional controls: "请提交\u202eGNP.exe" must not read "请提交exe.PNG".
QVariant shown(const QVariant &value)
{
    // Recurses through maps and lists, so a list of maps of strings is cleaned at every depth. Map
    // keys and other types, such as bool or int, pass through unchanged. That includes a
    // QStringList, so join one into a single string before it goes in.
    switch (value.typeId()) {
    case QMetaType::QString: return withoutBidiControls(value.toString());
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = shown(*it);
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = shown(element);
        return list;
    }
    default: return value;
    }
}

QVariantMap shownMap(const QVariantMap &map)
{
    return shown(map).toMap();
}

} // namespace

MailRadarViewModel::MailRadarViewModel(QObject *parent) : QObject(parent) {}

// The image store is shared and outlives this object, so the images put there for the detail have
// to be given back here.
MailRadarViewModel::~MailRadarViewModel() { MemoryImageStore::instance().release(m_imageIds); }

void MailRadarViewModel::setController(MailRadarController *controller)
{
    if (controller == m_controller)
        return;
    // Without this the previous controller would go on driving this panel. On the first call the
    // connection is still empty, and disconnecting it does nothing.
    disconnect(m_connection);
    m_controller = controller;
    if (controller)
        m_connection = connect(controller, &MailRadarController::changed, this, &MailRadarViewModel::controllerNotified);
    // The new pointer must already be in place, because the refresh reads through it; with a null
    // controller it empties the rows and the candidates. Both signals follow, as state, enabled,
    // scanning and the other values read from the controller change along with it.
    refresh();
    Q_EMIT controllerChanged();
    Q_EMIT changed();
}

void MailRadarViewModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    // The flag is read and cleared in one step, and only when showing: hiding stops at the first
    // operand and leaves it alone. Twenty notifications while hidden thus cost one refresh here,
    // and showing a panel that missed nothing costs none.
    if (shown && std::exchange(m_staleWhileHidden, false)) {
        refresh();
        Q_EMIT changed();
    }
    Q_EMIT shownChanged();
}

void MailRadarViewModel::controllerNotified()
{
    // A pass notifies many times a second; a panel nobody sees catches up
    // once, when it shows again.
    if (!m_shown) {
        m_staleWhileHidden = true;
        return;
    }
    // Properties that read the controller directly are announced at once, whereas rebuilding the
    // rows waits for the event loop. Five notifications in one turn emit this five times but queue
    // one refresh.
    Q_EMIT changed();
    // A pass notifies several times for each mail; the rows follow once for
    // all of them.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    // The flag is tested again when the call runs, because rows() may have done the refresh in the
    // meantime. With this object as the context, Qt drops the call if the view model is destroyed
    // first.
    QMetaObject::invokeMethod(this, [this] {
        if (m_refreshQueued)
            refresh();
    }, Qt::QueuedConnection);
}

void MailRadarViewModel::refresh()
{
    // Cleared first, so that a notification arriving from here on queues a refresh of its own and
    // a call already queued finds nothing left to do.
    m_refreshQueued = false;
    m_rows.show(m_controller ? mail_radar_view::sections(m_controller->visibleItems()) : QList<Section>());
    QVariantList candidates = currentMemoryCandidates();
    // Compares the new maps with the stored ones by value, so a pass that leaves the suggestions
    // alone does not make the view rebuild their rows. The member is replaced before the signal,
    // since listeners read it back through the property.
    if (candidates != m_memoryCandidates) {
        m_memoryCandidates = std::move(candidates);
        Q_EMIT memoryCandidatesChanged();
    }
}

MailRadarRowsModel *MailRadarViewModel::rows()
{
    // Brings a waiting refresh forward so the caller does not see rows older than the controller's
    // items. This getter can therefore change the model and emit memoryCandidatesChanged before it
    // returns.
    if (m_refreshQueued)
        refresh();
    return &m_rows;
}

QString MailRadarViewModel::state() const
{
    // Loading is tested before consent, so the consent screen does not appear while the controller
    // is still loading. Having no controller, or one already destroyed, also counts as loading.
    if (!m_controller || m_controller->isLoading())
        return QStringLiteral("loading");
    return m_controller->consented() ? QStringLiteral("list") : QStringLiteral("consent");
}

int MailRadarViewModel::lookbackDays() const
{
    // Without a controller the panel still gets a number to show, 90 days.
    return m_controller ? m_controller->lookbackDays() : 90;
}

bool MailRadarViewModel::enabled() const
{
    return m_controller && m_controller->enabled();
}

bool MailRadarViewModel::scanning() const
{
    return m_controller && m_controller->isScanning();
}

QVariantList MailRadarViewModel::statusLines() const
{
    QVariantList lines;
    if (!m_controller)
        return lines;
    // Built anew on each read and not cached, which is why the property is announced with the
    // general changed signal.
    for (const StatusLine &line : mail_radar_view::statusLines(StatusInput::of(*m_controller))) {
        lines.append(QVariantMap{{QStringLiteral("text"), withoutBidiControls(line.text)},
                                 {QStringLiteral("tone"), toneName(line.tone)},
                                 {QStringLiteral("maxLines"), line.maxLines}});
    }
    return lines;
}

QVariantList MailRadarViewModel::currentMemoryCandidates() const
{
    QVariantList rows;
    if (!m_controller)
        return rows;
    for (const MailRadarPendingSuggestion &pending : m_controller->pendingMemorySuggestions()) {
        // The key and the unaltered content together find the suggestion again: saving and
        // dismissing compare the content exactly, so a cleaned text passed in its place might
        // match nothing.
        rows.append(QVariantMap{{QStringLiteral("key"), pending.item.key},
                                // `content` names the suggestion; `shownContent` is what is
                                // shown and, unless edited, saved.
                                {QStringLiteral("content"), pending.suggestion.content},
                                {QStringLiteral("shownContent"), withoutBidiControls(pending.suggestion.content)},
                                {QStringLiteral("memoryType"), pending.suggestion.memoryType},
                                {QStringLiteral("sourceId"), pending.suggestion.sourceId}});
    }
    return rows;
}

void MailRadarViewModel::runQuietly(std::function<QCoro::Task<>()> operation)
{
    // The lambda captures nothing and takes the operation as a parameter, because parameters are
    // kept in the coroutine frame while captures would die with the temporary closure at the end
    // of this statement. The frame also keeps the operation's own captures alive while it is
    // awaited.
    startDetached([](std::function<QCoro::Task<>()> op) -> QCoro::Task<> {
        try {
            co_await op();
        } catch (...) {
            // The panel keeps showing what the controller holds.
            logCurrentFailure(lcRadar, QStringLiteral("a radar panel operation"), QtInfoMsg);
        }
    }(std::move(operation)), lcRadar, "runQuietly");
}

void MailRadarViewModel::retryNow()
{
    // The operation holds a QPointer instead of a plain pointer and tests it again inside, so a
    // controller destroyed before the operation gets to it turns the request into a no-op. The
    // four methods after this one follow the same pattern.
    QPointer<MailRadarController> c = m_controller;
    if (c)
        runQuietly([c]() -> QCoro::Task<> { if (c) co_await c->retryNow(); });
}

void MailRadarViewModel::setEnabled(bool enabled)
{
    QPointer<MailRadarController> c = m_controller;
    if (c)
        runQuietly([c, enabled]() -> QCoro::Task<> { if (c) co_await c->setEnabled(enabled); });
}

void MailRadarViewModel::setLookbackDays(int days)
{
    QPointer<MailRadarController> c = m_controller;
    if (c)
        runQuietly([c, days]() -> QCoro::Task<> { if (c) co_await c->setLookbackDays(days); });
}

void MailRadarViewModel::grantConsentAndScan()
{
    QPointer<MailRadarController> c = m_controller;
    if (c)
        runQuietly([c]() -> QCoro::Task<> { if (c) co_await c->grantConsentAndScan(); });
}

void MailRadarViewModel::revokeConsent()
{
    QPointer<MailRadarController> c = m_controller;
    if (c)
        runQuietly([c]() -> QCoro::Task<> { if (c) co_await c->revokeConsent(); });
}

std::optional<MailRadarItem> MailRadarViewModel::itemOf(const QString &key) const
{
    // Gives a copy, or nothing for an unknown key or a missing controller, so callers need a
    // single check for both cases.
    return m_controller ? m_controller->item(key) : std::nullopt;
}

void MailRadarViewModel::setAssistantController(AiAssistantController *assistant)
{
    if (assistant == m_assistant)
        return;
    m_assistant = assistant;
    if (!assistant) {
        setMemoryAccess(std::nullopt);
        return;
    }
    // The functions below can be copied into a save that outlasts the assistant, so they hold a
    // QPointer. Once it is gone, adding throws, which ends the save, and the list of memories is
    // empty, so no text is found to have been kept.
    QPointer<AiAssistantController> target(assistant);
    MemoryAccess access;
    access.addMemory = [target](QString content, QString memoryType, QString sourceId) -> QCoro::Task<> {
        if (!target)
            throw std::runtime_error("the assistant is gone");
        co_await target->addMemory(std::move(content), std::move(memoryType), std::move(sourceId));
    };
    access.memories = [target] { return target ? target->memories() : QList<AssistantMemoryEntry>(); };
    setMemoryAccess(std::move(access));
}

void MailRadarViewModel::setMemoryAccess(std::optional<MemoryAccess> access)
{
    m_memoryAccess = std::move(access);
    Q_EMIT assistantControllerChanged();
}

// The content picks the suggestion and the text is what gets stored. A text of only spaces falls
// back to the content, and " Lunch at noon " is stored as "Lunch at noon".
void MailRadarViewModel::saveMemoryCandidate(const QString &key, const QString &content, const QString &text)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    const QString memory = text.trimmed().isEmpty() ? content : text.trimmed();
    if (!c || !item || !m_memoryAccess)
        return;
    for (const AssistantMemorySuggestion &suggestion : item->memorySuggestions) {
        // Content alone is not enough: a suggestion with the same words that was already saved or
        // dismissed is passed over, and the first pending one is taken.
        if (suggestion.content != content || suggestion.status != AssistantMemorySuggestionStatus::pending)
            continue;
        MailRadarViewModel *const self = this;
        const Lifetime::Guard alive = m_lifetime.guard();
        startDetached([](QPointer<MailRadarController> c, MailRadarViewModel *self, Lifetime::Guard alive, MemoryAccess access,
                       MailRadarItem item, AssistantMemorySuggestion suggestion, QString memory) -> QCoro::Task<> {
            try {
                co_await access.addMemory(memory, suggestion.memoryType, suggestion.sourceId);
            } catch (...) {
                co_return; // the assistant reports its own refusal
            }
            // Both sides are trimmed and lower-cased, so an entry that differs only in case or
            // outer spaces still counts: "Budget due Friday" is matched by "budget due friday ".
            // Deleted entries do not count.
            const QString wanted = memory.trimmed().toLower();
            const QList<AssistantMemoryEntry> entries = access.memories();
            const bool kept = std::any_of(entries.cbegin(), entries.cend(), [&](const AssistantMemoryEntry &entry) {
                return !entry.deleted && entry.content.trimmed().toLower() == wanted;
            });
            // Adding the memory may have taken a while, so the panel and the controller are both
            // checked again before the suggestion is resolved.
            if (!kept || !alive || !c)
                co_return;
            try {
                co_await c->resolveMemorySuggestion(item, suggestion, AssistantMemorySuggestionStatus::saved, memory);
            } catch (...) {
                co_return;
            }
            // Resolving is another wait, during which the view model can go away, hence a second
            // check before the signal.
            if (alive)
                Q_EMIT self->memorySaved();
        }(c, self, alive, *m_memoryAccess, *item, suggestion, memory), lcRadar, "saveMemoryCandidate");
        return;
    }
}

// Needs no memory access, so a candidate can be dismissed when no assistant is set. The saved text
// is left out of the call because nothing was stored.
void MailRadarViewModel::dismissMemoryCandidate(const QString &key, const QString &content)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    if (!c || !item)
        return;
    for (const AssistantMemorySuggestion &suggestion : item->memorySuggestions) {
        if (suggestion.content == content && suggestion.status == AssistantMemorySuggestionStatus::pending) {
            const MailRadarItem target = *item;
            runQuietly([c, target, suggestion]() -> QCoro::Task<> {
                if (c)
                    co_await c->resolveMemorySuggestion(target, suggestion, AssistantMemorySuggestionStatus::dismissed);
            });
            return;
        }
    }
}

QVariantMap MailRadarViewModel::openItem(const QString &key)
{
    const std::optional<MailRadarItem> found = itemOf(key);
    // An unknown key gives an empty map, and nothing is marked as opened.
    if (!found)
        return {};
    const MailRadarItem item = *found;
    QPointer<MailRadarController> c = m_controller;
    // Runs detached, so the map below does not wait for it and is built from the copy taken above.
    runQuietly([c, item]() -> QCoro::Task<> { if (c) co_await c->markOpened(item); });

    // Before the images, the attachment notes, and the related mails last.
    QVariantList blocks, notes, related;
    // One rule for all three lists: a blank text adds no entry, so a mail without a deadline has
    // no deadline heading at all.
    const auto blockInto = [](QVariantList &list, const QString &heading, const QString &text) {
        if (!text.trimmed().isEmpty())
            list.append(QVariantMap{{QStringLiteral("heading"), heading}, {QStringLiteral("text"), text}});
    };
    const auto block = [&](const QString &heading, const QString &text) { blockInto(blocks, heading, text); };
    // A pending item gets just the status block, a recall notice gets no blocks, and the other
    // items get the full set. Pending is tested first, so it wins when both flags are set.
    if (item.analysisPending) {
        block(QStringLiteral("Pirra状态"), QStringLiteral("分析尚未完成，将在后台自动重试。"));
    } else if (!item.isRecallNotice) {
        block(QStringLiteral("Pirra摘要"), item.summaryZh);
        QStringList uses;
        for (const MailRadarToolUse &use : item.toolUses)
            uses.append(toolUseLabel(use));
        block(QStringLiteral("调用记录"), uses.join(u'\n'));
        block(QStringLiteral("下一步"), item.actionZh);
        block(QStringLiteral("截止时间"), item.deadlineText);
        block(QStringLiteral("中文翻译"), item.translationZh);
        blockInto(notes, QStringLiteral("附件"), item.attachmentNotes.join(QStringLiteral("\n\n")));
        QStringList others;
        for (const MailRadarItem &other : c ? c->relatedTo(item) : QList<MailRadarItem>())
            others.append(formatReceivedAt(other.receivedAt) + QStringLiteral("  ") + other.subject + u'\n' + other.summaryZh);
        blockInto(related, QStringLiteral("关联邮件"), others.join(QStringLiteral("\n\n")));
    }
    QVariantList links;
    // Repeats the two conditions from above, so links are offered only with the full set of
    // blocks. Each carries its index, which requestLink takes to resolve the address.
    if (!item.isRecallNotice && !item.analysisPending) {
        for (const MailRadarActionLink &link : item.actionLinks)
            links.append(QVariantMap{{QStringLiteral("label"), link.label}, {QStringLiteral("sourceIndex"), link.sourceIndex}});
    }
    // Cleaning the finished map once covers the strings nested in blocks, notes, related and
    // links, which is why the code above puts them in as they are.
    return shownMap({
        {QStringLiteral("key"), item.key},
        {QStringLiteral("title"), cardSubject(item)},
        {QStringLiteral("sender"), item.sender},
        {QStringLiteral("recall"), item.isRecallNotice},
        {QStringLiteral("pending"), item.analysisPending},
        {QStringLiteral("completed"), item.completed},
        {QStringLiteral("inlineImages"), item.hasInlineImages && !item.isRecallNotice},
        {QStringLiteral("blocks"), blocks},
        {QStringLiteral("notes"), notes},
        {QStringLiteral("related"), related},
        {QStringLiteral("links"), links},
    });
}

void MailRadarViewModel::correctCategory(const QString &key, int category)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    // The number is cast to the enum further down, so it must lie between 0 and lowPriority; -1
    // changes nothing. A category added after lowPriority would be refused until this bound moves.
    if (!c || !item || category < 0 || category > int(MailRadarCategory::lowPriority))
        return;
    const MailRadarItem target = *item;
    runItemChange(key, [c, target, category]() -> QCoro::Task<> {
        // Throws where the quiet operations simply return, because runItemChange takes a normal
        // return as success and would report a change that was not made.
        if (!c)
            throw std::runtime_error("the radar is gone");
        co_await c->correctCategory(target, MailRadarCategory(category));
    });
}

void MailRadarViewModel::toggleCompleted(const QString &key)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    if (!c || !item)
        return;
    const MailRadarItem target = *item;
    runItemChange(key, [c, target]() -> QCoro::Task<> {
        if (!c)
            throw std::runtime_error("the radar is gone");
        // The new value comes from the copy made at the call. A second tap before the controller's
        // item has changed therefore asks for the same value again instead of undoing the first.
        co_await c->setCompleted(target, !target.completed);
    });
}

void MailRadarViewModel::runItemChange(const QString &key, std::function<QCoro::Task<>()> operation)
{
    MailRadarViewModel *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    startDetached([](MailRadarViewModel *self, Lifetime::Guard alive, QString key, std::function<QCoro::Task<>()> op) -> QCoro::Task<> {
        // An empty string stands for success. The fixed prefix keeps a failure from being empty
        // even when the error itself has no text, so a living view model emits exactly one of the
        // two signals.
        QString failure;
        try {
            co_await op();
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("changing a radar item"));
            failure = QStringLiteral("未能完成更改：") + withoutBidiControls(AiAssistantController::displayError(std::current_exception()));
        }
        if (!alive)
            co_return;
        if (failure.isEmpty())
            Q_EMIT self->itemChangeSucceeded(key);
        else
            Q_EMIT self->itemChangeFailed(key, failure);
    }(self, alive, key, std::move(operation)), lcRadar, "runItemChange");
}

void MailRadarViewModel::requestLink(const QString &key, int sourceIndex)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    if (!c || !item)
        return;
    MailRadarViewModel *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailRadarItem target = *item;
    startDetached([](QPointer<MailRadarController> c, MailRadarViewModel *self, Lifetime::Guard alive, MailRadarItem item,
                   int index) -> QCoro::Task<> {
        QUrl url;
        try {
            if (!c)
                co_return;
            // Only the index is filled in; the address comes from the controller and not from the
            // screen.
            MailRadarActionLink link{QString(), index};
            url = co_await c->resolveActionLink(item, link);
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("requesting a link of a mail"), QtInfoMsg);
            if (alive)
                Q_EMIT self->message(QStringLiteral("邮件中的外部链接已变化，请刷新后重试。"));
            co_return;
        }
        if (!alive)
            co_return;
        const QString scheme = url.scheme().toLower();
        // Only http and https with a host pass, compared in lower case. User info is refused
        // because it stands before the host in an address and can read as if it were the host.
        if ((scheme != u"https" && scheme != u"http") || url.host().isEmpty() || !url.userInfo().isEmpty()) {
            Q_EMIT self->message(QStringLiteral("该外部链接无效，无法打开。"));
            co_return;
        }
        Q_EMIT self->linkReady(url.toString(QUrl::FullyEncoded), url.host());
    }(c, self, alive, target, sourceIndex), lcRadar, "requestLink");
}

// Expects the text that linkReady handed out, since scheme, host and user info are checked in
// requestLink. The guard is needed only for the message, so the link still opens if the panel
// closes meanwhile.
void MailRadarViewModel::openConfirmedLink(const QString &url)
{
    MailRadarViewModel *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    startDetached([](MailRadarViewModel *self, Lifetime::Guard alive, QString url) -> QCoro::Task<> {
        try {
            const NativeActions actions;
            co_await actions.openExternalUrl(url);
        } catch (...) {
            logCurrentFailure(lcPlatform, QStringLiteral("opening a link of a mail"));
            if (alive)
                Q_EMIT self->message(QStringLiteral("系统无法打开这个外部链接。"));
        }
    }(self, alive, url), lcRadar, "openConfirmedLink");
}

void MailRadarViewModel::loadAttachments(const QString &key)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    if (!c || !item)
        return;
    MailRadarViewModel *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    startDetached([](QPointer<MailRadarController> c, MailRadarViewModel *self, Lifetime::Guard alive, MailRadarItem item) -> QCoro::Task<> {
        QVariantList list;
        try {
            if (!c)
                co_return;
            for (const MailAttachment &a : co_await c->loadDownloadableAttachments(item)) {
                // Images up to 20 MiB show inline instead.
                if (looksLikeInlineImageAttachment(a.fileName, a.contentType) && a.size <= 20971520)
                    continue;
                // The id and the name stay unaltered because saveAttachment gets them back; only
                // the label is meant for display.
                list.append(QVariantMap{{QStringLiteral("fetchId"), a.fetchId},
                                        {QStringLiteral("fileName"), a.fileName},
                                        {QStringLiteral("label"), withoutBidiControls(a.fileName)}});
            }
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("loading the attachments of a mail"), QtInfoMsg);
            co_return; // nothing shows in their place
        }
        // An empty list is still announced, so a mail without attachments to save gets an answer,
        // while a failure has returned before this point.
        if (alive)
            Q_EMIT self->attachmentsReady(item.key, list);
    }(c, self, alive, *item), lcRadar, "loadAttachments");
}

void MailRadarViewModel::saveAttachment(QQuickItem *context, const QString &key, const QString &fetchId,
                                        const QString &fileName)
{
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    if (!c || !item)
        return;
    const MailRadarItem target = *item;
    // The screen hands back just the name and the id, so the size is 0 and the content type empty
    // in this stand-alone description of the attachment.
    const MailAttachment attachment{fileName, 0, QString(), fetchId};
    saveThroughDialog(context, key + u':' + fetchId, fileName, [c, target, attachment]() -> QCoro::Task<QByteArray> {
        if (!c)
            throw std::runtime_error("the radar is gone");
        co_return co_await c->downloadAttachment(target, attachment);
    });
}

void MailRadarViewModel::saveThroughDialog(QQuickItem *context, const QString &savingKey, const QString &fileName,
                                           std::function<QCoro::Task<QByteArray>()> bytes)
{
    // A second request under the same key is ignored while the first is running, so a double click
    // gives one download and one dialog. Different keys can be saved side by side.
    if (m_saving.contains(savingKey))
        return;
    m_saving.insert(savingKey);
    Q_EMIT changed();
    MailRadarViewModel *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<QQuickItem> where(context);
    startDetached([](MailRadarViewModel *self, Lifetime::Guard alive, QPointer<QQuickItem> where, QString savingKey, QString fileName,
                   std::function<QCoro::Task<QByteArray>()> bytes) -> QCoro::Task<> {
        bool failed = false;
        try {
            // The content is complete before the dialog opens, so a failed download does not ask
            // the user for a file name first.
            const QByteArray content = co_await bytes();
            FilePickers::SaveRequest request{QStringLiteral("保存邮件附件"), safeAttachmentFileName(fileName), {}};
            const std::optional<QString> path = co_await FilePickers::current().pickSaveFile(where, request);
            // No path means the user cancelled; that is not a failure and shows no message.
            if (path) {
                QSaveFile file(*path);
                // QSaveFile writes to a temporary file and replaces the target only on commit. A
                // failed open or short write skips the commit, so a file already at that path
                // keeps its old content.
                if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
                    failed = true;
            }
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("saving an attachment"));
            failed = true;
        }
        if (!alive)
            co_return;
        if (failed)
            Q_EMIT self->message(QStringLiteral("附件保存失败，请稍后重试。"));
        // Success, cancelling and failure all lead here, so the key is freed in each case; an
        // early return added above would leave the attachment marked as saving.
        self->m_saving.remove(savingKey);
        Q_EMIT self->changed();
    }(self, alive, where, savingKey, fileName, std::move(bytes)), lcRadar, "saveThroughDialog");
}

void MailRadarViewModel::loadInlineImages(const QString &key)
{
    // The engine needs the provider before it meets the image sources that are announced at the
    // end.
    MemoryImageProvider::installOn(qmlEngine(this));
    QPointer<MailRadarController> c = m_controller;
    const std::optional<MailRadarItem> item = itemOf(key);
    if (!c || !item)
        return;
    MailRadarViewModel *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    startDetached([](QPointer<MailRadarController> c, MailRadarViewModel *self, Lifetime::Guard alive, MailRadarItem item) -> QCoro::Task<> {
        QList<MailRadarInlineImage> images;
        try {
            if (c)
                images = co_await c->loadInlineImages(item);
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("loading the inline images of a mail"), QtInfoMsg);
            images.clear(); // nothing shows in their place
        }
        if (!alive)
            co_return;
        // The previous images go only once the new load has finished. The exchange empties the id
        // list as it hands it over, so the same ids are not released twice. After a failed load
        // this still runs, and the old images are replaced by an empty list.
        MemoryImageStore::instance().release(std::exchange(self->m_imageIds, {}));
        // When two loads overlap, the one that finishes last sets the key, the images and the ids
        // together, so the three describe the same mail.
        self->m_imagesKey = item.key;
        self->m_images = images;
        QVariantList list;
        for (const MailRadarInlineImage &image : images) {
            const QString id = MemoryImageStore::instance().put(image.bytes);
            self->m_imageIds.append(id);
            list.append(QVariantMap{{QStringLiteral("fileName"), image.fileName},
                                    {QStringLiteral("label"), withoutBidiControls(image.fileName)},
                                    {QStringLiteral("source"), MemoryImageStore::sourceOf(id)}});
        }
        Q_EMIT self->inlineImagesReady(item.key, list);
    }(c, self, alive, *item), lcRadar, "loadInlineImages");
}

void MailRadarViewModel::saveInlineImage(QQuickItem *context, const QString &key, int index)
{
    // The index refers to the list last announced, so the key must still be that of its mail. With
    // three images, 0 to 2 are accepted and 3 is ignored.
    if (key != m_imagesKey || index < 0 || index >= m_images.size())
        return;
    const MailRadarInlineImage image = m_images.at(index);
    // The lambda holds its own copy of the bytes, so loading another mail's images while the
    // dialog is open does not change what is written.
    saveThroughDialog(context, key + u':' + image.fileName, image.fileName,
                      [bytes = image.bytes]() -> QCoro::Task<QByteArray> { co_return bytes; });
}

} // namespace velmira
