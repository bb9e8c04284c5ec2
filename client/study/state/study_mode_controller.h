// Whether and how the shown page opens its document in a study window.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace velmira {

// Whether the page shown now can open its document in a study window, and
// how: the page that shows a PDF or PPTX registers itself and its opener; the
// floating assistant button then opens the study window instead.
class StudyModeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(bool active READ isActive NOTIFY changed)

public:
    using Opener = std::function<QCoro::Task<>()>;

    explicit StudyModeController(QObject *parent = nullptr) : QObject(parent) {}

    bool isActive() const { return m_owner != nullptr; }
    const void *owner() const { return m_owner; }
    // `openerId` tells openers apart (a callable cannot be compared).
    void activate(const void *owner, quintptr openerId, Opener opener);
    // Only the registered owner can clear its registration.
    void deactivate(const void *owner);
    // Runs the registered opener; completes at once when there is none.
    QCoro::Task<> open();
    // For QML: runs open() without waiting; failures are the opener's to report.
    Q_INVOKABLE void openDetached();
    void dispose() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();

private:
    const void *m_owner = nullptr;
    quintptr m_openerId = 0;
    Opener m_opener;
    bool m_disposed = false;
};

} // namespace velmira
