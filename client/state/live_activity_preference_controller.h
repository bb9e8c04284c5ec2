// The user's live-activity settings.
#pragma once

#include "models/widget_snapshot.h"

#ifndef Q_MOC_RUN
#include "core/serial_chain.h"

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace QCoro {
struct QmlTask;
}

namespace velmira {

class PreferenceStore;

// The user's live-activity settings: on or off, and how long before a class
// and before a deadline. Restored once at start; every change is written
// back, one write after another in call order. A setter that runs while a
// restore still waits for the store wins over the stored values.
class LiveActivityPreferenceController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(int classLeadMinutes READ classLeadMinutes NOTIFY changed)
    Q_PROPERTY(int deadlineLeadMinutes READ deadlineLeadMinutes NOTIFY changed)

public:
    static const QString kEnabledKey;
    static const QString kClassLeadKey;
    static const QString kDeadlineLeadKey;
    // Whole hours, written by older installations; read only when the
    // minutes are absent, and never written or removed.
    static const QString kLegacyDeadlineLeadHoursKey;

    // Hands out the preferences store; may fail, which fails the caller.
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    explicit LiveActivityPreferenceController(PreferencesSource preferences, QObject *parent = nullptr);
    // A store that is already open and outlives the controller.
    explicit LiveActivityPreferenceController(PreferenceStore &store, QObject *parent = nullptr);

    bool enabled() const { return m_preferences.enabled; }
    int classLeadMinutes() const { return m_preferences.classLeadMinutes; }
    int deadlineLeadMinutes() const { return m_preferences.deadlineLeadMinutes; }
    const LiveActivityPreferences &preferences() const { return m_preferences; }
    // Grows by one with every setter call.
    quint64 revision() const { return m_revision; }

    // Fails when the store cannot be read.
    QCoro::Task<> restore();
    // Each takes effect at once (lead times normalised) and completes when
    // its value is stored; fails when storing it fails.
    QCoro::Task<> setEnabled(bool enabled);
    QCoro::Task<> setClassLeadMinutes(int minutes);
    QCoro::Task<> setDeadlineLeadMinutes(int minutes);

    // From QML (the user page); each resolves once stored, to "" or the
    // failure's message.
    Q_INVOKABLE QCoro::QmlTask requestEnabled(bool enabled);
    Q_INVOKABLE QCoro::QmlTask requestClassLeadMinutes(int minutes);
    Q_INVOKABLE QCoro::QmlTask requestDeadlineLeadMinutes(int minutes);

    // Ends notifications; queued writes still finish. Idempotent.
    void dispose() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();

private:
    using StoreWrite = std::function<bool(PreferenceStore &)>;
    void apply(LiveActivityPreferences next);
    QCoro::Task<> queueWrite(StoreWrite write);
    static QCoro::Task<> writeNow(PreferencesSource source, StoreWrite write);

    PreferencesSource m_source;
    LiveActivityPreferences m_preferences;
    quint64 m_revision = 0;
    bool m_disposed = false;
    SerialChain m_writes;
};

} // namespace velmira
