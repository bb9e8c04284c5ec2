/*
 * Runs a study window: StudyWorkspaceState keeps one StudyDocumentRuntime per open document, along
 * with the pane sizes and the organization prompt they share. A runtime fetches its document's
 * copy, is told of the current page and the page access by the viewer, and turns a question or an
 * organization request into a prompt with attachments, which it sends through the assistant.
 * Conversations stay with the assistant and are looked up again on each read; the runtime holds
 * just the bound id and the texts organized in this window. The coroutines take a lifetime guard
 * before they wait and test it before they touch members again, since a tab can close in between.
 */
#include "study/pages/study_workspace_page.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/display_text.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "core/preference_store.h"
#include "study/models/study_history_summaries.h"
#include "assistant/services/ai_assistant_exceptions.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/app_session_controller.h"
#include "study/state/study_workspace_tab_controller.h"

#include <algorithm>

namespace velmira {

namespace {

const QString kUnreadable = QStringLiteral("学业文件无法读取");

std::optional<AssistantStudyMessageContext> contextOf(const AssistantStoredMessage &message,
                                                      AssistantStudyEntryType type)
{
    if (message.studyContext && message.studyContext->type == type)
        return message.studyContext;
    return std::nullopt;
}

// A study context names at most 120 pages; a whole-document question over a
// longer document lists its first 120 (its prompt and images cover all).
QList<qint64> contextPages(const QList<StudyPageSnapshot> &pages)
{
    QList<qint64> numbers;
    for (const StudyPageSnapshot &page : pages) {
        if (numbers.size() == 120)
            break;
        numbers.append(page.page);
    }
    return numbers;
}

} // namespace

// Preferences are read and written under these exact strings; with a changed key the value a user
// has stored is no longer found and the built-in one applies.
const QString StudyWorkspaceState::kThumbnailWidthKey = QStringLiteral("zuvi.study.thumbnail_width.v1");
const QString StudyWorkspaceState::kAssistantWidthKey = QStringLiteral("zuvi.study.assistant_width.v1");
const QString StudyWorkspaceState::kOrganizationHeightKey = QStringLiteral("zuvi.study.organization_height.v1");
const QString StudyWorkspaceState::kOrganizationPromptKey = QStringLiteral("zuvi.study.organization_prompt.v1");
const QString StudyWorkspaceState::kDefaultOrganizationPrompt = QStringLiteral(
    "按页面原有顺序生成随页注释。题目页逐题解释题干和每个选项涉及的概念，不直接列出答案；普通课件保留标题层级、术语、公式、图表关系和必要原文。以整理为主，语言转换只优化表达。");

// ---- StudyDocumentRuntime -----------------------------------------------------

StudyDocumentRuntime::StudyDocumentRuntime(StudyWorkspaceState &workspace, AssistantStudyDocument document)
    : StudyPageSink(&workspace), m_workspace(workspace), m_document(std::move(document))
{
}

// Ends the guards held by waiting coroutines, so that they leave the members alone when they
// resume. The object itself is deleted separately.
void StudyDocumentRuntime::forget()
{
    m_lifetime.end();
}

QString StudyDocumentRuntime::preparation() const
{
    // A copy in hand outranks the failure flag.
    if (m_copy)
        return QStringLiteral("ready");
    return m_preparationFailed ? QStringLiteral("failed") : QStringLiteral("preparing");
}

void StudyDocumentRuntime::prepare()
{
    // m_preparation stays set after the run has ended, so later calls do nothing, even after a
    // failure; retry() clears it to allow another run.
    if (m_preparation)
        return;
    m_preparation.emplace();
    m_preparationFailed = false;
    m_preparationFailure.clear();
    // A QCoro task starts running at the call, so the coroutine has taken its own copy of
    // m_preparation before this returns and a later retry() cannot pull it away.
    runPreparation(++m_attempt);
}

void StudyDocumentRuntime::retry()
{
    // Must be cleared before prepare(), which otherwise returns at once. A run still under way is
    // not stopped: it finishes the outcome its own waiters hold, and its result is dropped because
    // m_attempt has moved on.
    m_preparation.reset();
    m_copy.reset();
    prepare();
    notify();
}

QCoro::Task<> StudyDocumentRuntime::preparationDone()
{
    if (!m_preparation)
        co_return;
    // Waits on a copy, because retry() may reset the member meanwhile. Copies share one result, so
    // the run that was current at the call still wakes this waiter.
    const AsyncOutcome<void> outcome = *m_preparation;
    co_await outcome;
}

// Fetches the copy and records it or the reason for failing. The sources capture QPointers and not
// `this`, so they can be called even when the runtime has gone.
QCoro::Task<> StudyDocumentRuntime::runPreparation(quint64 attempt)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const AsyncOutcome<void> outcome = *m_preparation;
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    QPointer<AppSessionController> session = m_workspace.session();
    StudyDocumentSources sources;
    // Nothing is fetched, uploaded or sent before the assistant is on. The
    // window's own start-up (the user opened it) has turned it on; one
    // switched off since stays off until the user turns it on again.
    sources.requireAssistant = [assistant]() -> QCoro::Task<> {
        if (!assistant)
            throw AiAssistantException(QStringLiteral("学业文件同步服务暂时不可用。"));
        co_await assistant->initialize(false);
        // Tested again after the wait, during which the controller may have been destroyed or the
        // assistant switched off.
        if (!assistant || !assistant->assistantEnabled())
            throw AiAssistantConsentRequiredException();
    };
    sources.downloadCopy = [assistant](AssistantStudyDocument document)
        -> QCoro::Task<std::optional<AssistantStudyDocumentCopy>> {
        if (!assistant)
            throw AiAssistantException(QStringLiteral("学业文件同步服务暂时不可用。"));
        co_return co_await assistant->downloadStudyDocument(std::move(document));
    };
    sources.uploadCopy = [assistant](AssistantStudyDocument document, QByteArray bytes,
                                     QString type) -> QCoro::Task<> {
        if (!assistant)
            throw AiAssistantException(QStringLiteral("学业文件同步服务暂时不可用。"));
        co_await assistant->uploadStudyDocument(std::move(document), std::move(bytes), std::move(type));
    };
    sources.webSession = [session]() -> QCoro::Task<WebSessionSnapshotPtr> {
        // Without a session the fetch goes on with a null snapshot; this is no failure by itself.
        if (!session)
            co_return WebSessionSnapshotPtr();
        co_return co_await session->prepareWebSession();
    };
    sources.headTimeout = m_workspace.fetchTimeout();
    sources.inactivityTimeout = m_workspace.fetchTimeout();

    std::optional<AssistantStudyDocumentCopy> copy;
    QString failure;
    try {
        copy = co_await prepareStudyDocument(m_document, std::move(sources));
    } catch (const AiAssistantException &error) {
        logCurrentFailure(lcStudy, QStringLiteral("preparing a study document"));
        failure = error.message();
    } catch (...) {
        logCurrentFailure(lcStudy, QStringLiteral("preparing a study document"));
        failure = kUnreadable;
    }
    // Drops a result nobody waits for: if retry() raised m_attempt from 1 to 2 while the first run
    // was waiting, the first run finds 1 != 2 and leaves the second run's state alone.
    if (alive && attempt == m_attempt) {
        if (copy) {
            m_copy = std::move(copy);
        } else {
            m_preparationFailed = true;
            // Also covers a preparation that returned no copy without throwing, where no failure
            // text was set.
            m_preparationFailure = failure.isEmpty() ? kUnreadable : failure;
        }
        notify();
    }
    // Done for dropped and failed runs too, or their waiters in preparationDone() would never
    // resume. It works on the local outcome, so it needs no living runtime; the copy is there
    // because the local one is const.
    AsyncOutcome<void>(outcome).setValue();
}

void StudyDocumentRuntime::setQuestionText(const QString &text)
{
    if (m_questionText == text)
        return;
    m_questionText = text;
    notify();
}

void StudyDocumentRuntime::setHistoryShown(bool shown)
{
    if (m_historyShown == shown)
        return;
    m_historyShown = shown;
    notify();
}

void StudyDocumentRuntime::studyPageChanged(const StudyPageSnapshot &page)
{
    // The new page starts without the old one's error or busy mark. An organization reply still on
    // its way is stored under the page it was asked for, not under this one.
    m_currentPage = page;
    m_organizationError.clear();
    m_organizing = false;
    notify();
}

void StudyDocumentRuntime::studyAccessReady(std::shared_ptr<StudyDocumentAccess> access)
{
    m_access = std::move(access);
}

void StudyDocumentRuntime::changeScope(int scope)
{
    // The number is checked before the cast, so that m_scope holds one of the three scopes; a 3 is
    // ignored and the scope stays.
    if (scope < 0 || scope > 2)
        return;
    // The selected pages come from the page selector, which the pane opens.
    if (StudyQuestionScope(scope) == StudyQuestionScope::selectedPages && m_selectedPages.isEmpty())
        return;
    m_scope = StudyQuestionScope(scope);
    notify();
}

// Takes over the selection and switches the scope to it. With 10 pages, {5, 0, 5, 2, 11} becomes
// {2, 5}: pages out of range and repeats fall away. If nothing is left, the former selection and
// scope stay.
void StudyDocumentRuntime::chooseSelectedPages(const QList<int> &pages)
{
    if (!m_currentPage || pages.isEmpty())
        return;
    QList<int> chosen;
    for (int page : pages) {
        // The limit counts accepted pages in the order given, before the sort, so with too many
        // pages the earliest in the list win, not the lowest numbers.
        if (page >= 1 && page <= m_currentPage->pageCount && !chosen.contains(page) && chosen.size() < kMaxSelectedPages)
            chosen.append(page);
    }
    if (chosen.isEmpty())
        return;
    std::sort(chosen.begin(), chosen.end());
    m_selectedPages = chosen;
    m_scope = StudyQuestionScope::selectedPages;
    notify();
}

// Finds the conversation this document is using: the bound one if the assistant still has it and
// it belongs to this document, else the first study conversation listed for the document. A stale
// binding therefore falls back instead of failing.
std::optional<AssistantConversation> StudyDocumentRuntime::conversation() const
{
    AiAssistantController *assistant = m_workspace.assistant();
    if (!assistant)
        return std::nullopt;
    const auto belongs = [this](const AssistantConversation &c) {
        return c.kind == AssistantConversationKind::study && c.studyDocument && c.studyDocument->key == m_document.key;
    };
    if (m_conversationId) {
        if (const std::optional<AssistantConversation> bound = assistant->conversationById(*m_conversationId);
            bound && belongs(*bound))
            return bound;
    }
    for (const AssistantConversation &c : assistant->conversations()) {
        if (belongs(c))
            return c;
    }
    return std::nullopt;
}

// Unlike conversation(), this binds what it finds and has the assistant provide a conversation if
// there is none. Callers must test their own guard afterwards, as the id is returned even if the
// runtime was forgotten during the wait.
QCoro::Task<std::optional<QString>> StudyDocumentRuntime::conversationId()
{
    if (const std::optional<AssistantConversation> found = conversation()) {
        m_conversationId = found->id;
        co_return found->id;
    }
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    if (!assistant)
        co_return std::nullopt;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<QString> id = co_await assistant->ensureStudyConversation(m_document);
    if (alive && id)
        m_conversationId = id;
    co_return id;
}

bool StudyDocumentRuntime::conversationSending() const
{
    const std::optional<AssistantConversation> c = conversation();
    return c && m_workspace.assistant() && m_workspace.assistant()->isConversationSending(c->id);
}

// Questions and organization requests can share a conversation, so sending alone does not tell
// them apart. The latest user message does: if it is an organization request, no question is
// pending.
bool StudyDocumentRuntime::questionPending() const
{
    const std::optional<AssistantConversation> c = conversation();
    if (!c || !conversationSending())
        return false;
    for (auto it = c->messages.crbegin(); it != c->messages.crend(); ++it) {
        if (it->isUser())
            return contextOf(*it, AssistantStudyEntryType::question).has_value();
    }
    return false;
}

QVariantList StudyDocumentRuntime::questionMessages() const
{
    QVariantList list;
    const std::optional<AssistantConversation> c = conversation();
    if (!c)
        return list;
    const bool sending = conversationSending();
    for (qsizetype i = 0; i < c->messages.size(); ++i) {
        const AssistantStoredMessage &message = c->messages.at(i);
        if (!contextOf(message, AssistantStudyEntryType::question))
            continue;
        // A failed answer says it can be sent again: the last one can.
        const bool retry = !sending && i == c->messages.size() - 1 && message.canRetry();
        list.append(QVariantMap{{QStringLiteral("user"), message.isUser()},
                                {QStringLiteral("content"), withoutBidiControls(message.content)},
                                {QStringLiteral("error"), message.isError},
                                {QStringLiteral("retry"), retry}});
    }
    return list;
}

namespace {

// Whether the window's assistant is on for a request the user makes here.
// Switched off in any window, it stays off: a question turns nothing on.
QCoro::Task<bool> assistantTurnedOn(QPointer<AiAssistantController> assistant)
{
    if (!assistant)
        co_return false;
    co_await assistant->initialize(false);
    co_return assistant && assistant->assistantEnabled();
}

QString assistantOffText(AiAssistantController *assistant)
{
    // The assistant's own error is shown if it is on and reports one; when it is gone, off or
    // silent, the consent text stands in.
    const QString notice = assistant && assistant->assistantEnabled() ? assistant->errorMessage() : QString();
    return notice.isEmpty() ? AiAssistantConsentRequiredException().message() : notice;
}

} // namespace

QString StudyDocumentRuntime::questionStatus() const
{
    // A status that has been set wins; the consent text fills in only when there is none.
    if (m_questionStatus.isEmpty() && assistantOff())
        return AiAssistantConsentRequiredException().message();
    return m_questionStatus;
}

bool StudyDocumentRuntime::assistantOff() const
{
    const AiAssistantController *assistant = m_workspace.assistant();
    // Without an owner, or while still loading, the assistant does not count as off, so the
    // consent text does not flash up before its state is known.
    return assistant && assistant->owner() && !assistant->assistantEnabled() && !assistant->assistantLoading();
}

void StudyDocumentRuntime::enableAssistantDetached()
{
    startDetached(enableAssistant(), lcStudy, "enableAssistant");
}

QCoro::Task<> StudyDocumentRuntime::enableAssistant()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    if (!assistant)
        co_return;
    // Passes true, where questions and preparation pass false: this is the user's explicit request
    // to switch the assistant on.
    co_await assistant->initialize(true);
    if (alive) {
        assistantSwitched();
        notify();
    }
}

void StudyDocumentRuntime::assistantSwitched()
{
    // What the switch-off made this document say goes once Pirra is on
    // again, whichever window turned it on; a document it kept from
    // preparing is prepared now.
    if (assistantOff() || !m_workspace.assistant() || !m_workspace.assistant()->assistantEnabled())
        return;
    // The messages are told apart by their text: one equal to the consent text is withdrawn, while
    // any other error stays to be read.
    const QString offText = AiAssistantConsentRequiredException().message();
    if (m_questionStatus == offText)
        m_questionStatus.clear();
    if (m_organizationError == offText)
        m_organizationError.clear();
    // This runs on each change the assistant signals. retry() resets the failure flag, so further
    // signals during the new run do not start yet another.
    if (m_preparationFailed && m_preparationFailure == offText)
        retry();
}

void StudyDocumentRuntime::retryQuestionDetached(int row)
{
    startDetached(retryQuestion(row), lcStudy, "retryQuestion");
}

// `row` counts the rows of questionMessages(), while the assistant wants an index into the whole
// conversation.
QCoro::Task<> StudyDocumentRuntime::retryQuestion(int row)
{
    const std::optional<AssistantConversation> c = conversation();
    if (!c || row < 0 || conversationSending() || m_preparingQuestion)
        co_return;
    int index = -1;
    // Counts with the same filter as questionMessages(). With question, organization request,
    // organization reply, question, answer, the rows are messages 0, 3 and 4, so row 2 gives index
    // 4.
    for (qsizetype i = 0, rows = 0; i < c->messages.size(); ++i) {
        if (!contextOf(c->messages.at(i), AssistantStudyEntryType::question))
            continue;
        if (rows++ == row) {
            index = int(i);
            break;
        }
    }
    if (index != c->messages.size() - 1 || !c->messages.at(index).canRetry())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    // Kept from before the wait: the index belongs to this conversation, and the user may bind
    // another one meanwhile.
    const QString conversationId = c->id;
    m_questionStatus.clear();
    notify();
    if (!co_await assistantTurnedOn(assistant)) {
        if (alive) {
            m_questionStatus = assistantOffText(assistant);
            notify();
        }
        co_return;
    }
    if (alive && assistant)
        co_await assistant->retryFailedMessage(index, conversationId);
}

QVariantList StudyDocumentRuntime::historyRows() const
{
    QVariantList rows;
    AiAssistantController *assistant = m_workspace.assistant();
    if (!assistant)
        return rows;
    const std::optional<AssistantConversation> bound = conversation();
    for (const AssistantConversation &c :
         studyQuestionConversationsForDocument(assistant->studyConversationHistory(), m_document.key)) {
        // The time is worked out against the clock at this call, so the text ages only when the
        // rows are read again.
        rows.append(QVariantMap{{QStringLiteral("id"), c.id},
                                {QStringLiteral("title"), studyConversationDisplayTitle(c)},
                                {QStringLiteral("time"), studyRelativeTime(c.updatedAt)},
                                {QStringLiteral("bound"), bound && bound->id == c.id}});
    }
    return rows;
}

void StudyDocumentRuntime::bindConversation(const QString &conversationId)
{
    // The id is not checked here; conversation() tests it on each use and falls back if it does
    // not fit the document.
    m_conversationId = conversationId;
    m_historyShown = false;
    m_questionStatus.clear();
    notify();
}

void StudyDocumentRuntime::newConversationDetached()
{
    startDetached(newConversation(), lcStudy, "newConversation");
}

QCoro::Task<> StudyDocumentRuntime::newConversation()
{
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    if (!assistant)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<QString> id = co_await assistant->createStudyConversation(m_document);
    // If no conversation was created, the old binding and the typed question stay.
    if (!alive || !id)
        co_return;
    m_conversationId = id;
    m_historyShown = false;
    m_questionStatus.clear();
    m_questionText.clear();
    notify();
}

// Collects the pages of the chosen scope in ascending order. Needs m_currentPage to be set; ask()
// returns early without one.
QCoro::Task<QList<StudyPageSnapshot>> StudyDocumentRuntime::loadScopePages()
{
    // A copy, since the viewer may move to another page while the others load.
    const StudyPageSnapshot current = *m_currentPage;
    QList<int> numbers;
    switch (m_scope) {
    case StudyQuestionScope::currentPage:
        numbers = {current.page};
        break;
    case StudyQuestionScope::selectedPages:
        numbers = m_selectedPages;
        break;
    case StudyQuestionScope::wholeDocument:
        for (int page = 1; page <= current.pageCount; ++page)
            numbers.append(page);
        break;
    }
    // Held by its own pointer so that it outlives a replacement by studyAccessReady(). From here
    // on the coroutine uses locals alone, and so can finish after the runtime was forgotten.
    const std::shared_ptr<StudyDocumentAccess> access = m_access;
    // Without access to the document, the page in hand is all there is, whatever the scope.
    if (!access)
        co_return QList<StudyPageSnapshot>{current};
    std::sort(numbers.begin(), numbers.end());
    QList<StudyPageSnapshot> pages;
    for (int number : numbers) {
        if (number == current.page) {
            pages.append(current);
            continue;
        }
        // A page that cannot be loaded is left out and the rest go on: for pages 3, 4 and 5 with 4
        // current, a failing 5 gives 3 and 4.
        if (std::optional<StudyPageSnapshot> page = co_await access->loadPage(number))
            pages.append(std::move(*page));
    }
    co_return pages;
}

void StudyDocumentRuntime::askDetached()
{
    startDetached(ask(), lcStudy, "ask");
}

// Sends the typed question with its pages in steps that each may wait: assistant on, pages loaded,
// prompt built, conversation found. If one of them yields nothing, the later ones are skipped.
QCoro::Task<> StudyDocumentRuntime::ask()
{
    const QString question = m_questionText.trimmed();
    if (question.isEmpty() || !m_currentPage || m_preparingQuestion || conversationSending())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    // Set before the first wait, so a second press returns at the check above while this question
    // is still being prepared.
    m_preparingQuestion = true;
    m_questionStatus.clear();
    notify();
    try {
        if (!co_await assistantTurnedOn(assistant)) {
            if (alive) {
                m_questionStatus = assistantOffText(assistant);
                m_preparingQuestion = false;
                notify();
            }
            co_return;
        }
        const QList<StudyPageSnapshot> pages = alive ? co_await loadScopePages() : QList<StudyPageSnapshot>();
        if (alive && !pages.isEmpty()) {
            const StudySkillRequest request =
                co_await m_workspace.skill().answerPages(studyLanguageTag(), pages, question, m_scope);
            const std::optional<QString> id = alive ? co_await conversationId() : std::nullopt;
            if (alive && id && assistant) {
                // Cleared only now that everything needed for sending is there; if an earlier step
                // fails, the user's text is still in the field.
                m_questionText.clear();
                notify();
                AiAssistantSendOptions options;
                options.conversationId = id;
                options.attachments = request.attachments;
                options.visibleMessage = question;
                options.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::question,
                                                                    contextPages(pages),
                                                                    studyQuestionScopeWireValue(m_scope)};
                // The assistant gets the built prompt, while visibleMessage carries the user's own
                // words.
                co_await assistant->send(request.prompt, std::move(options));
            }
        }
    } catch (const StudyPageImageUnavailableException &error) {
        logCurrentFailure(lcStudy, QStringLiteral("asking about a page"));
        if (alive)
            m_questionStatus = error.message();
    }
    if (alive) {
        m_preparingQuestion = false;
        notify();
    }
}

// Text organized in this window comes first, by page number. Failing that, the assistant's history
// is searched, so a page organized earlier shows its text again.
QString StudyDocumentRuntime::organizationText() const
{
    if (!m_currentPage)
        return QString();
    const int page = m_currentPage->page;
    if (const QString stored = m_organizationTexts.value(page); !stored.isEmpty())
        return stored;
    AiAssistantController *assistant = m_workspace.assistant();
    if (!assistant)
        return QString();
    for (const AssistantConversation &c : assistant->studyConversationHistory()) {
        if (!c.studyDocument || c.studyDocument->key != m_document.key)
            continue;
        // Backwards, so that the latest fitting reply in a conversation wins. The request itself
        // carries the same context, hence the test for the user's messages; failed replies are
        // passed over in favour of an older good one.
        for (auto it = c.messages.crbegin(); it != c.messages.crend(); ++it) {
            const auto context = contextOf(*it, AssistantStudyEntryType::organization);
            if (!it->isUser() && !it->isError && context && context->pages.contains(page))
                return it->content;
        }
    }
    return QString();
}

void StudyDocumentRuntime::organizeDetached()
{
    startDetached(organize(), lcStudy, "organize");
}

// Organizes the page that is current at the call and keeps working on that copy, so turning the
// page meanwhile changes neither what is sent nor where the text is stored.
QCoro::Task<> StudyDocumentRuntime::organize()
{
    if (!m_currentPage || m_organizing)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AiAssistantController> assistant = m_workspace.assistant();
    const StudyPageSnapshot page = *m_currentPage;
    m_organizing = true;
    m_organizationError.clear();
    notify();
    try {
        if (!co_await assistantTurnedOn(assistant)) {
            if (alive) {
                m_organizationError = assistantOffText(assistant);
                m_organizing = false;
                notify();
            }
            co_return;
        }
        // The workspace is held by plain reference and may be gone together with this runtime, so
        // it is not touched without the guard.
        if (!alive)
            co_return;
        const StudySkillRequest request =
            co_await m_workspace.skill().organize(m_workspace.organizationPrompt(), studyLanguageTag(), page);
        const std::optional<QString> id = alive ? co_await conversationId() : std::nullopt;
        if (alive && id && assistant) {
            AiAssistantSendOptions options;
            options.conversationId = id;
            options.attachments = request.attachments;
            options.visibleMessage = QStringLiteral("整理") + page.pageLabel();
            options.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::organization,
                                                                {qint64(page.page)}, QStringLiteral("current_page")};
            co_await assistant->send(request.prompt, std::move(options));
            AssistantStoredMessage reply;
            reply.role = QStringLiteral("assistant");
            reply.content = QStringLiteral("整理失败");
            if (assistant) {
                if (const std::optional<AssistantConversation> c = assistant->conversationById(*id)) {
                    // The reply is read back from the conversation, latest first. Failed replies
                    // count here, unlike in organizationText(), because their content becomes the
                    // error text below.
                    for (auto it = c->messages.crbegin(); it != c->messages.crend(); ++it) {
                        const auto context = contextOf(*it, AssistantStudyEntryType::organization);
                        if (!it->isUser() && context && context->pages.contains(page.page)) {
                            reply = *it;
                            break;
                        }
                    }
                }
            }
            if (alive) {
                if (reply.isError)
                    m_organizationError =
                        reply.content.trimmed().isEmpty() ? QStringLiteral("整理失败，请重试。") : reply.content;
                else
                    m_organizationTexts.insert(page.page, reply.content);
            }
        }
    } catch (const StudyPageImageUnavailableException &error) {
        logCurrentFailure(lcStudy, QStringLiteral("organizing a page"));
        if (alive)
            m_organizationError = error.message();
    }
    if (alive) {
        m_organizing = false;
        notify();
    }
}

// ---- StudyWorkspaceState ------------------------------------------------------

StudyWorkspaceState::StudyWorkspaceState(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_tabs(dependencies.tabs), m_session(dependencies.session),
      m_assistant(dependencies.assistant), m_preferences(dependencies.preferences),
      m_clock(dependencies.clock ? dependencies.clock : &SystemClock::instance()),
      m_fetchTimeout(dependencies.fetchTimeout), m_skill(*m_clock), m_organizationPrompt(kDefaultOrganizationPrompt)
{
    // The tabs are the one dependency that must be given: without an assistant or preferences
    // those features stay idle, and a missing clock is replaced by the system's.
    if (!m_tabs)
        throw std::invalid_argument("StudyWorkspaceState needs the window's tabs");
    connect(m_tabs, &StudyWorkspaceTabController::changed, this, &StudyWorkspaceState::handleTabsChanged);
    if (m_assistant) {
        connect(m_assistant, &AiAssistantController::changed, this, [this] {
            for (StudyDocumentRuntime *runtime : std::as_const(m_runtimes)) {
                // Comes before the signal, so that views reading the runtime on `changed` already
                // find the outdated messages gone.
                runtime->assistantSwitched();
                Q_EMIT runtime->changed();
            }
        });
        // The workspace is the assistant the user opened (see requireAssistant).
        startDetached(m_assistant->initialize(true), lcStudy, "initialize");
    }
    restorePreferences();
}

StudyWorkspaceState::~StudyWorkspaceState()
{
    // Coroutines of the workspace and of its runtimes may still be waiting; with the guards ended
    // they return without reaching into destroyed objects.
    m_lifetime.end();
    for (StudyDocumentRuntime *runtime : std::as_const(m_runtimes))
        runtime->forget();
}

void StudyWorkspaceState::restorePreferences()
{
    if (!m_preferences)
        return;
    // A stored number is used as stored; only a drag keeps the bounds.
    m_thumbnailWidth = m_preferences->getDouble(kThumbnailWidthKey).value_or(m_thumbnailWidth);
    m_assistantWidth = m_preferences->getDouble(kAssistantWidthKey).value_or(m_assistantWidth);
    m_organizationHeight = m_preferences->getDouble(kOrganizationHeightKey).value_or(m_organizationHeight);
    // A blank stored prompt counts as none, so the default applies.
    const QString prompt = m_preferences->getString(kOrganizationPromptKey).value_or(QString()).trimmed();
    m_organizationPrompt = prompt.isEmpty() ? kDefaultOrganizationPrompt : prompt;
    Q_EMIT layoutChanged();
}

// Creates the runtime on first use and returns the same one until its tab goes. A key without a
// tab gives null, so a late call from a closing pane cannot bring its document back.
StudyDocumentRuntime *StudyWorkspaceState::runtimeFor(const QString &key)
{
    if (StudyDocumentRuntime *runtime = m_runtimes.value(key))
        return runtime;
    const std::optional<AssistantStudyDocument> document = m_tabs->document(key);
    if (!document)
        return nullptr;
    auto *runtime = new StudyDocumentRuntime(*this, *document);
    m_runtimes.insert(key, runtime);
    return runtime;
}

// Removes the runtimes whose tabs have gone. New tabs need nothing here, as runtimeFor() makes
// theirs on demand.
void StudyWorkspaceState::handleTabsChanged()
{
    for (auto it = m_runtimes.begin(); it != m_runtimes.end();) {
        if (m_tabs->contains(it.key())) {
            ++it;
            continue;
        }
        // Its pane goes with the tab in this frame; the object after it.
        it.value()->forget();
        it.value()->deleteLater();
        // erase() returns the next entry, so this branch must not advance the iterator as well.
        it = m_runtimes.erase(it);
    }
}

void StudyWorkspaceState::dragAssistantDivider(double dx)
{
    // Moving the divider right narrows this pane: at 320 a dx of 30 gives 290, held at 300. A
    // stored size outside the bounds comes inside with the first drag, so 700 with a dx of 5
    // becomes 620.
    m_assistantWidth = std::clamp(m_assistantWidth - dx, 300.0, 620.0);
    Q_EMIT layoutChanged();
    scheduleLayoutSave();
}

void StudyWorkspaceState::dragThumbnailDivider(double dx)
{
    // Here moving right widens the pane, hence the plus.
    m_thumbnailWidth = std::clamp(m_thumbnailWidth + dx, 150.0, 360.0);
    Q_EMIT layoutChanged();
    scheduleLayoutSave();
}

void StudyWorkspaceState::dragOrganizationDivider(double dy)
{
    // Moving down lowers the pane: at 130 a dy of 10 gives 120, held at 128.
    m_organizationHeight = std::clamp(m_organizationHeight - dy, 128.0, 420.0);
    Q_EMIT layoutChanged();
    scheduleLayoutSave();
}

void StudyWorkspaceState::scheduleLayoutSave()
{
    // A drag calls this for each small move; the raised number makes the saves already waiting
    // outdated.
    startDetached(saveLayoutAfterQuiet(++m_saveGeneration), lcStudy, "saveLayoutAfterQuiet");
}

QCoro::Task<> StudyWorkspaceState::saveLayoutAfterQuiet(quint64 generation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await m_clock->delay(std::chrono::milliseconds(250));
    // After three moves within 250 ms the waiting saves hold 1, 2 and 3 while the member is 3, so
    // just the last one writes. It reads the sizes after the wait and so stores the final ones.
    if (!alive || generation != m_saveGeneration || !m_preferences)
        co_return;
    m_preferences->setDouble(kThumbnailWidthKey, m_thumbnailWidth);
    m_preferences->setDouble(kAssistantWidthKey, m_assistantWidth);
    m_preferences->setDouble(kOrganizationHeightKey, m_organizationHeight);
}

void StudyWorkspaceState::saveOrganizationPrompt(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Blank text brings the default back, and the default's wording is then what gets stored.
    m_organizationPrompt = trimmed.isEmpty() ? kDefaultOrganizationPrompt : trimmed;
    if (m_preferences)
        m_preferences->setString(kOrganizationPromptKey, m_organizationPrompt);
    // The prompt has no signal of its own here; listeners learn of it through this one, as they do
    // in restorePreferences().
    Q_EMIT layoutChanged();
}

// Lists each document once by key. The place comes from its first conversation and the details
// from its last: for A, B, A the result is A with the second A's details, then B.
QList<AssistantStudyDocument> StudyWorkspaceState::allStudyFiles() const
{
    QList<AssistantStudyDocument> files;
    if (!m_assistant)
        return files;
    for (const AssistantConversation &c : m_assistant->studyConversationHistory()) {
        if (!c.studyDocument)
            continue;
        const auto same = std::find_if(files.begin(), files.end(), [&](const AssistantStudyDocument &d) {
            return d.key == c.studyDocument->key;
        });
        if (same == files.end())
            files.append(*c.studyDocument);
        else
            *same = *c.studyDocument;
    }
    return files;
}

QVariantList StudyWorkspaceState::allStudyFileRows() const
{
    QVariantList rows;
    for (const AssistantStudyDocument &d : allStudyFiles())
        rows.append(QVariantMap{{QStringLiteral("key"), d.key}, {QStringLiteral("title"), d.title}});
    return rows;
}

void StudyWorkspaceState::openStudyFile(const QString &key)
{
    // The tabs take a whole document, so the key is looked up in the list again; one that is no
    // longer there opens nothing.
    for (const AssistantStudyDocument &d : allStudyFiles()) {
        if (d.key == key) {
            m_tabs->add(d);
            return;
        }
    }
}

void StudyWorkspaceState::closeTab(const QString &key)
{
    m_tabs->remove(key);
    // Counted after the removal: closing one of two tabs leaves 1 and signals nothing.
    if (m_tabs->count() == 0)
        Q_EMIT lastTabClosed();
}

} // namespace velmira
