/*
 * Tracks how the assistant page and its floating button are shown, and emits changed() when that
 * state moves. A presented route is held in a shared record: presentAssistant waits for the route
 * to end, while dismissAssistant and repeated present calls wait on the same record's outcome.
 * Runtime synchronisation derives the button's two marks from the difference between successive
 * calls. The button's anchor is restored from and saved to the preference store as JSON, and an
 * edit counter lets a user's move beat a restore still in flight.
 */
#include "state/assistant_presentation_controller.h"

#include "core/async_outcome.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/preference_store.h"

#include <QMetaObject>

#include <cmath>

namespace velmira {

// The assistant's route while it is pushed, and the outcome that settles once
// the route has left the navigator and this controller has let go of it.
struct AssistantPresentationController::Presented {
    // The coroutine in presentAssistant shares ownership of this record, so the route outlives the
    // reset of m_presented while its end is still being awaited.
    std::unique_ptr<AssistantRoute> route;
    AsyncOutcome<void> removed;
};

// The anchor restore in flight, shared by concurrent callers.
struct AssistantPresentationController::Restore {
    AsyncOutcome<void> done;
};

AssistantPresentationController::AssistantPresentationController(PreferencesSource preferences, QObject *parent)
    : QObject(parent), m_preferences(std::move(preferences))
{
}

AssistantPresentationController::~AssistantPresentationController() = default;

bool AssistantPresentationController::isAssistantPresented() const
{
    return m_presented != nullptr;
}

QCoro::Task<> AssistantPresentationController::presentAssistant(RouteBuilder builder)
{
    // The local copy keeps the record alive during the wait, since m_presented is reset before the
    // outcome settles. The builder passed to this second call is never run.
    if (const std::shared_ptr<Presented> shown = m_presented) {
        co_await shown->removed;
        co_return;
    }
    std::unique_ptr<AssistantRoute> route = builder ? builder() : nullptr;
    if (!route)
        co_return;
    auto presented = std::make_shared<Presented>();
    presented->route = std::move(route);
    // Recorded before the signal so that listeners already read the page as presented. Opening the
    // page also clears the unread mark.
    m_presented = presented;
    m_unread = false;
    Q_EMIT changed();

    const Lifetime::Guard alive = m_lifetime.guard();
    co_await presented->route->whenEnded();
    // dismissAssistant may already have let go of this record, and another route may have been
    // presented since. Without the identity check, the end of the old route would clear the newer
    // one.
    if (alive && m_presented == presented) {
        m_presented.reset();
        Q_EMIT changed();
    }
    // Settled last, after m_presented is cleared, so a resumed waiter no longer finds this route
    // presented. It uses only the shared record, so it also works once the controller is gone.
    presented->removed.setValue();
}

QCoro::Task<> AssistantPresentationController::dismissAssistant()
{
    const std::shared_ptr<Presented> shown = m_presented;
    if (!shown)
        co_return;
    // The route has left the navigator but presentAssistant has not resumed yet. Letting go here
    // means the caller can present a new page at once instead of waiting for that resumption.
    if (!shown->route->isActive()) {
        m_presented.reset();
        Q_EMIT changed();
        shown->removed.setValue();
        co_return;
    }
    // Removing the route ends the wait in presentAssistant, which then clears m_presented and
    // settles the outcome awaited here.
    shown->route->remove();
    co_await shown->removed;
}

void AssistantPresentationController::synchronizeAssistantRuntime(bool loggedIn, bool sending,
                                                                   const std::optional<QString> &owner,
                                                                   int completedReplies)
{
    // Owners compare trimmed and in lower case, so " Ann@X " and "ann@x" count as the same one. A
    // blank owner is treated like none.
    std::optional<QString> normalized;
    if (owner) {
        const QString value = owner->trimmed().toLower();
        if (!value.isEmpty())
            normalized = value;
    }
    bool changedMarks = false;
    if (loggedIn && normalized && normalized == m_owner) {
        // A reply counts as unread when sending has just stopped and the count rose since the
        // previous call, with the page closed. For example, (sending, 3) followed by (idle, 4)
        // sets the mark, while (sending, 3) followed by (idle, 3) does not.
        if (m_wasSending && !sending && m_lastCompletedReplies < completedReplies && !m_presented && !m_unread) {
            m_unread = true;
            changedMarks = true;
        }
        if (sending != m_replyInProgress) {
            m_replyInProgress = sending;
            changedMarks = true;
        }
        m_wasSending = sending;
        m_lastCompletedReplies = completedReplies;
    } else {
        // The first synchronisation of an owner only adopts it.
        m_owner = loggedIn ? normalized : std::nullopt;
        // Taking the given count as the new baseline keeps replies completed before this call, or
        // under another owner, from raising the unread mark later.
        m_wasSending = false;
        m_lastCompletedReplies = completedReplies;
        if (m_replyInProgress) {
            m_replyInProgress = false;
            changedMarks = true;
        }
        if (m_unread) {
            m_unread = false;
            changedMarks = true;
        }
    }
    if (changedMarks)
        Q_EMIT changed();
}

std::function<void()> AssistantPresentationController::suppressFloatingOverlay()
{
    // A counter rather than a flag, because several pages can hide the button at the same time. It
    // shows again only when the last of them has released.
    ++m_suppressions;
    announceOverlayChange();
    AssistantPresentationController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Copies of the returned std::function share this flag, so running two copies still releases
    // only once. The lifetime guard covers a release that runs after the controller has been
    // destroyed.
    auto released = std::make_shared<bool>(false);
    return [self, alive, released] {
        if (*released)
            return;
        *released = true;
        if (alive && self->m_suppressions > 0) {
            --self->m_suppressions;
            self->announceOverlayChange();
        }
    };
}

void AssistantPresentationController::announceOverlayChange()
{
    if (m_disposed)
        return;
    // Pages suppress the button while QML evaluates their bindings; listeners
    // hear of it right after, never in the middle of that evaluation.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Tested again because dispose() may run between queuing and delivery. Qt drops the
            // queued call if this object is destroyed first.
            if (!m_disposed)
                Q_EMIT changed();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> AssistantPresentationController::restoreFloatingAnchor()
{
    std::shared_ptr<Restore> running = m_restore;
    if (!running) {
        running = std::make_shared<Restore>();
        // Stored before the work starts, so callers arriving during the restore join it, and a
        // restore that finishes without suspending can still clear it.
        m_restore = running;
        AssistantPresentationController *const self = this;
        const Lifetime::Guard alive = m_lifetime.guard();
        // The lambda captures nothing and takes its state as parameters, which are copied into the
        // coroutine frame. Captures would live in the temporary lambda object and dangle after the
        // first suspension.
        startDetached([](AssistantPresentationController *self, Lifetime::Guard alive, std::shared_ptr<Restore> restore,
                       int edits) -> QCoro::Task<> {
            if (alive) {
                try {
                    co_await self->runRestore(edits);
                } catch (...) {
                    // A stored anchor that cannot be read leaves the button where it is.
                    logCurrentFailure(lcAssistant, QStringLiteral("restoring the assistant button anchor"), QtInfoMsg);
                }
            }
            if (alive && self->m_restore == restore)
                self->m_restore.reset();
            // Settled on failure too, so waiters always resume and never see the exception.
            restore->done.setValue();
        }(self, alive, running, m_anchorEdits), lcAssistant, "restoreFloatingAnchor");
    }
    co_await running->done;
}

QCoro::Task<> AssistantPresentationController::runRestore(int editCountAtStart)
{
    if (!m_preferences)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    PreferenceStore *store = co_await m_preferences();
    if (!alive || !store)
        co_return;
    // An edit made since the restore began wins over the stored anchor: if the count was 0 at the
    // start and is 1 now, the stored value is ignored.
    const std::optional<QString> stored = store->getString(kAnchorKey.toString());
    if (!stored || m_anchorEdits != editCountAtStart)
        co_return;
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(*stored));
    if (!parsed || !parsed->isObject())
        co_return;
    const JsonValue &x = parsed->value(u"x");
    const JsonValue &y = parsed->value(u"y");
    if (!x.isNumber() || !y.isNumber() || !std::isfinite(x.toDouble()) || !std::isfinite(y.toDouble()))
        co_return;
    // Coordinates are fractions from 0 to 1, so a stored {"x":1.4,"y":0.3} becomes (1.0, 0.3).
    const QPointF anchor(std::clamp(x.toDouble(), 0.0, 1.0), std::clamp(y.toDouble(), 0.0, 1.0));
    if (anchor != m_anchor) {
        m_anchor = anchor;
        Q_EMIT changed();
    }
}

void AssistantPresentationController::updateFloatingAnchor(double x, double y)
{
    // A non-finite coordinate keeps its current value and others are clamped. From (1.0, 1.0), an
    // update with NaN and -0.2 gives (1.0, 0.0).
    const auto coordinate = [](double value, double current) {
        return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : current;
    };
    // Counted even when the position ends up unchanged, so a pending restore still gives way to
    // the user.
    ++m_anchorEdits;
    const QPointF anchor(coordinate(x, m_anchor.x()), coordinate(y, m_anchor.y()));
    if (anchor != m_anchor) {
        m_anchor = anchor;
        Q_EMIT changed();
    }
}

QCoro::Task<> AssistantPresentationController::persistFloatingAnchor()
{
    // Copied before the wait, so this call saves the anchor as it was when called, and no member
    // is needed once the store arrives.
    const QPointF anchor = m_anchor;
    if (!m_preferences)
        co_return;
    try {
        PreferenceStore *store = co_await m_preferences();
        if (!store)
            co_return;
        JsonWriter writer;
        writer.beginObject().memberDouble(u"x", anchor.x()).memberDouble(u"y", anchor.y()).endObject();
        store->setString(kAnchorKey.toString(), writer.toString());
    } catch (...) {
        // The anchor stays for this run; the next start begins at the default.
        logCurrentFailure(lcStorage, QStringLiteral("saving the assistant button anchor"), QtInfoMsg);
    }
}

void AssistantPresentationController::dispose()
{
    // Silences overlay announcements, including one already queued.
    m_disposed = true;
}

} // namespace velmira
