/*
 * Times notifications inside the process and shows them over D-Bus. Scheduling and cancelling edit
 * the pending map and restart the drive() loop, which sleeps until the next due time, takes due
 * entries out of the map and gives them to fire(). That asks the server how it reads bodies until
 * an answer is known, then send() issues the Notify call. Loops and reply handlers share the
 * State, so it can outlive the notifications object. initialize() must run before schedule().
 */
#include "platform/local_notifications.h"

#include "core/logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QStringList>
#include <QTimeZone>
#include <QVariantMap>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace velmira {

namespace {

const QString kObjectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Waking at least this often keeps timing on the wall clock: timers run on a
// monotonic clock that stands still while the machine sleeps.
constexpr qint64 kMaxSliceMillis = 60'000;

} // namespace

struct FreedesktopLocalNotifications::State {
    struct Entry {
        LocalNotificationRequest request;
        Instant due;
    };

    Clock *clock = nullptr;
    // Connecting to the session bus takes a round trip to the bus daemon:
    // it waits for the first notification instead of holding up start-up.
    std::optional<QDBusConnection> connection;
    QString service;
    // Cleared by the destructor; loops and late replies that still hold this State check it before
    // they act.
    bool alive = true;
    bool initialized = false;
    QString applicationName;
    // Keyed by notification id, so an id is pending at most once and pendingIds() comes out
    // ascending.
    std::map<int, Entry> pending;
    // One timer loop serves every pending notification; a newer loop makes
    // the older ones stop when they next wake.
    quint64 driverGeneration = 0;
    // Whether the server reads bodies as markup; unknown until asked once.
    std::optional<bool> bodyMarkup;

    State(Clock &c, std::optional<QDBusConnection> b, QString s)
        : clock(&c), connection(std::move(b)), service(std::move(s))
    {
    }

    QDBusConnection &bus()
    {
        if (!connection)
            connection = QDBusConnection::sessionBus();
        return *connection;
    }
};

namespace {

// Issues the call without waiting for it. An error is only logged: the entry has already left the
// pending map, so there is no second try.
void send(const std::shared_ptr<FreedesktopLocalNotifications::State> &state, const LocalNotificationRequest &request,
          bool bodyMarkup)
{
    if (!state->alive)
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(state->service, kObjectPath, kInterface,
                                                          QStringLiteral("Notify"));
    // Course and deadline names come from outside; a server that reads
    // markup must show them as text.
    const QString body = bodyMarkup ? request.body.toHtmlEscaped() : request.body;
    // The argument order and integer types must match Notify's D-Bus signature. Id 0 asks for a
    // new notification instead of replacing one, and -1 leaves the display time to the server.
    message << state->applicationName << uint(0) << QString() << request.title << body << QStringList()
            << QVariantMap() << int(-1);
    // The watcher has no parent; its finished handler frees it.
    auto *watcher = new QDBusPendingCallWatcher(state->bus().asyncCall(message));
    const int id = request.id;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [id](QDBusPendingCallWatcher *call) {
        if (call->isError())
            qCWarning(lcPlatform) << "notification" << id << "not shown:" << call->error().message();
        call->deleteLater();
    });
}

// Sends at once when markup support is known, otherwise from the reply to a capability query. A
// failed query leaves bodyMarkup unset, so the next notification asks again.
void fire(const std::shared_ptr<FreedesktopLocalNotifications::State> &state, const LocalNotificationRequest &request)
{
    if (state->bodyMarkup) {
        send(state, request, *state->bodyMarkup);
        return;
    }
    const QDBusMessage ask = QDBusMessage::createMethodCall(state->service, kObjectPath, kInterface,
                                                            QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(state->bus().asyncCall(ask));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [state, request](QDBusPendingCallWatcher *call) {
                         const QDBusPendingReply<QStringList> reply = *call;
                         if (reply.isValid()) {
                             state->bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
                             send(state, request, *state->bodyMarkup);
                         } else {
                             // Escaped text is at worst shown with entities; raw
                             // text could be read as markup.
                             send(state, request, true);
                         }
                         call->deleteLater();
                     });
}

// The state is taken by value so that the suspended coroutine keeps its own share; a reference
// could dangle during the delay.
QCoro::Task<> drive(std::shared_ptr<FreedesktopLocalNotifications::State> state, quint64 generation)
{
    for (;;) {
        // Checked after each wake, since the destructor or a restart may have run during the
        // delay.
        if (!state->alive || generation != state->driverGeneration)
            co_return;
        // Everything due, earliest first.
        const Instant now = state->clock->now();
        std::vector<std::pair<Instant, int>> due;
        std::optional<Instant> next;
        for (const auto &[id, entry] : state->pending) {
            if (entry.due <= now)
                due.emplace_back(entry.due, id);
            else if (!next || entry.due < *next)
                next = entry.due;
        }
        // Several entries can be due together after a sleep. The map yields them by id, so id 3
        // due at 10:00 would precede id 7 due at 09:59 without this sort; equal times stay in id
        // order.
        std::stable_sort(due.begin(), due.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[at, id] : due) {
            // Nothing suspends between collecting the ids and this point, so each is still in the
            // map. Extracting it first means it can't fire twice.
            const LocalNotificationRequest request = state->pending.extract(id).mapped().request;
            fire(state, request);
        }
        if (!next)
            co_return;
        // Rounds up to whole milliseconds: 400 microseconds become 1 ms, where rounding down would
        // give 0 and make the loop spin.
        const qint64 remainingMillis = (now.microsUntil(*next) + 999) / 1000;
        // With 150,000 ms left, the loop sleeps 60,000, 60,000 and then 30,000 ms, reading the
        // clock again each time.
        co_await state->clock->delay(std::chrono::milliseconds(std::min(remainingMillis, kMaxSliceMillis)));
    }
}

void restartDriver(const std::shared_ptr<FreedesktopLocalNotifications::State> &state)
{
    // The running loop may be sleeping past a newly added earlier entry, so it is retired and a
    // fresh one computes the next wake. QCoro tasks start at once, so an entry already due reaches
    // fire() before schedule() returns.
    const quint64 generation = ++state->driverGeneration;
    if (!state->pending.empty())
        drive(state, generation);
}

} // namespace

FreedesktopLocalNotifications::FreedesktopLocalNotifications(Clock &clock, std::optional<QDBusConnection> bus,
                                                             QString service)
    : m_state(std::make_shared<State>(clock, std::move(bus), std::move(service)))
{
}

FreedesktopLocalNotifications::~FreedesktopLocalNotifications()
{
    // A capability reply that arrives after this finds the flag cleared and sends nothing.
    m_state->alive = false;
    m_state->pending.clear();
}

QCoro::Task<> FreedesktopLocalNotifications::initialize(LocalNotificationSettings settings)
{
    m_state->applicationName = settings.applicationName;
    m_state->initialized = true;
    co_return;
}

QCoro::Task<std::optional<QString>> FreedesktopLocalNotifications::requestPermission()
{
    // The desktop asks nobody's permission to show a notification.
    co_return std::nullopt;
}

QCoro::Task<> FreedesktopLocalNotifications::schedule(LocalNotificationRequest request)
{
    if (!m_state->initialized)
        throw std::logic_error("local notifications are used before initialize()");
    if (request.id < 0)
        throw std::invalid_argument("notification ids are non-negative");
    if (!request.scheduledAt.isValid())
        throw std::invalid_argument("a notification needs a valid time");
    // The id and due time are read before the request is moved into the entry.
    const int id = request.id;
    const Instant due = Instant::fromDateTime(request.scheduledAt);
    m_state->pending.insert_or_assign(id, State::Entry{std::move(request), due});
    restartDriver(m_state);
    co_return;
}

QCoro::Task<QList<int>> FreedesktopLocalNotifications::pendingIds()
{
    QList<int> ids;
    ids.reserve(qsizetype(m_state->pending.size()));
    for (const auto &[id, entry] : m_state->pending)
        ids.append(id);
    co_return ids;
}

QCoro::Task<> FreedesktopLocalNotifications::cancel(int id)
{
    // An id that isn't pending is ignored, and a notification already sent is not withdrawn.
    m_state->pending.erase(id);
    restartDriver(m_state);
    co_return;
}

QCoro::Task<> FreedesktopLocalNotifications::cancelAll()
{
    m_state->pending.clear();
    restartDriver(m_state);
    co_return;
}

QCoro::Task<QByteArray> FreedesktopLocalNotifications::localTimeZoneId()
{
    co_return QTimeZone::systemTimeZoneId();
}

LocalNotifications &platformLocalNotifications()
{
    // Never destroyed: pending notifications belong to the whole run.
    static auto *instance = new FreedesktopLocalNotifications();
    return *instance;
}

} // namespace velmira
