/*
 * Works out where a floating assistant button sits, whether it shows, which badge it carries and
 * what a tap opens. The resting place is an anchor, a fraction of the allowed band, so it survives
 * window resizing; during a drag a pixel position in m_drag takes over until finishDrag() turns it
 * back into an anchor. Setters and the watched objects' changed() signals all lead to
 * stateChanged(), after which the values are computed afresh from the current inputs.
 */
#include "assistant/widgets/ai_assistant_overlay.h"

#include "core/detached_task.h"
#include "core/logging.h"
#include "study/state/study_mode_controller.h"
#include "state/app_session_controller.h"
#include "state/assistant_presentation_controller.h"
#include "widgets/zuvi_adaptive.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace velmira {

namespace {

constexpr double kMargin = 10;
constexpr double kCompactBottomReserve = ZuviAdaptive::kCompactBottomReserve;

double leftReserveFor(double width)
{
    // Widths up to 699 reserve nothing, 700 to 1099 reserve 60, and 1100 upwards 148.
    if (width <= 699)
        return 0;
    return width <= 1099 ? 60 : 148;
}

} // namespace

AssistantOverlayBand assistantOverlayBand(double width, double height, const QMarginsF &safe)
{
    const double bottomExtra = width <= 699 ? kCompactBottomReserve : 0;
    AssistantOverlayBand band;
    band.left = safe.left() + leftReserveFor(width) + kMargin;
    // The band limits the button's top-left corner, so the button size is subtracted too. In a
    // window too small for it, right collapses onto left, which keeps left <= right as std::clamp
    // requires.
    band.right = std::max(band.left, width - safe.right() - kMargin - kAssistantOverlayButtonSize);
    band.top = safe.top() + kMargin;
    band.bottom = std::max(band.top, height - safe.bottom() - bottomExtra - kMargin - kAssistantOverlayButtonSize);
    return band;
}

QPointF clampToAssistantOverlayBand(const QPointF &position, const AssistantOverlayBand &band)
{
    return {std::clamp(position.x(), band.left, band.right), std::clamp(position.y(), band.top, band.bottom)};
}

QPointF assistantOverlayPositionForAnchor(const AssistantOverlayBand &band, const QPointF &anchor)
{
    // With left 70 and right 870, an anchor x of 0.5 gives 70 + 800 * 0.5 = 470.
    return {band.left + (band.right - band.left) * anchor.x(), band.top + (band.bottom - band.top) * anchor.y()};
}

QPointF assistantOverlayAnchorForPosition(const AssistantOverlayBand &band, const QPointF &position)
{
    const double spanX = band.right - band.left;
    const double spanY = band.bottom - band.top;
    // Inverse of the function above: 470 in a band from 70 to 870 gives 400 / 800 = 0.5. A
    // collapsed band has no span to divide by and yields 0.
    return {spanX > 0 ? (position.x() - band.left) / spanX : 0.0, spanY > 0 ? (position.y() - band.top) / spanY : 0.0};
}

AiAssistantOverlayState::AiAssistantOverlayState(QObject *parent) : QObject(parent) {}

void AiAssistantOverlayState::watch(QObject *object)
{
    // The string-based connect finds changed() by name at run time, which lets one helper serve
    // unrelated QObject types. UniqueConnection keeps a repeated watch of one object from doubling
    // the signal.
    if (object)
        connect(object, SIGNAL(changed()), this, SIGNAL(stateChanged()), Qt::UniqueConnection);
}

void AiAssistantOverlayState::setSession(AppSessionController *session)
{
    if (m_session == session)
        return;
    m_session = session;
    watch(session);
    Q_EMIT inputsChanged();
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::setPresentation(AssistantPresentationController *presentation)
{
    if (m_presentation == presentation)
        return;
    if (m_presentation)
        disconnect(m_presentation.data(), nullptr, this, nullptr);
    m_presentation = presentation;
    // A drag begun under the previous presentation must not be saved into the new one.
    m_drag.reset();
    watch(presentation);
    if (presentation)
        startDetached(presentation->restoreFloatingAnchor(), lcAssistant, "restoreFloatingAnchor");
    Q_EMIT inputsChanged();
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::setNavigation(QObject *navigation)
{
    if (m_navigation == navigation)
        return;
    m_navigation = navigation;
    // No stateChanged() here, because only open() uses the navigation object.
    Q_EMIT inputsChanged();
}

void AiAssistantOverlayState::setStudyMode(StudyModeController *studyMode)
{
    if (m_studyMode == studyMode)
        return;
    m_studyMode = studyMode;
    watch(studyMode);
    Q_EMIT inputsChanged();
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::setWidth(double width)
{
    if (m_width == width)
        return;
    m_width = width;
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::setHeight(double height)
{
    if (m_height == height)
        return;
    m_height = height;
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::setKeyboardHeight(double height)
{
    if (m_keyboardHeight == height)
        return;
    m_keyboardHeight = height;
    Q_EMIT stateChanged();
}

bool AiAssistantOverlayState::shown() const
{
    if (!m_session || !m_session->isLoggedIn())
        return false;
    // An open keyboard hides the button.
    if (m_keyboardHeight > 0)
        return false;
    if (m_presentation && (m_presentation->isFloatingOverlaySuppressed() || m_presentation->isAssistantPresented()))
        return false;
    return true;
}

AssistantOverlayBand AiAssistantOverlayState::band() const
{
    // Qt 6.4 reports no safe-area margins on the desktop.
    return assistantOverlayBand(m_width, m_height);
}

QPointF AiAssistantOverlayState::position() const
{
    const AssistantOverlayBand current = band();
    // Clamped again because the window may have been resized since the last drag step.
    if (m_drag)
        return clampToAssistantOverlayBand(*m_drag, current);
    // Without a presentation the button rests at the bottom right, as (1, 1) maps to band.right
    // and band.bottom.
    const QPointF anchor = m_presentation ? m_presentation->floatingAnchor() : QPointF(1, 1);
    return clampToAssistantOverlayBand(assistantOverlayPositionForAnchor(current, anchor), current);
}

QString AiAssistantOverlayState::badge() const
{
    // A reply in progress outranks an unread one.
    if (m_presentation && m_presentation->isReplyInProgress())
        return QStringLiteral("loading");
    if (m_presentation && m_presentation->hasUnreadReply())
        return QStringLiteral("completion");
    return QStringLiteral("idle");
}

QString AiAssistantOverlayState::accessibleName() const
{
    const QString state = badge();
    QString name = QStringLiteral("打开Pirra AI 助手");
    if (state == QLatin1String("loading"))
        name += QStringLiteral("，正在回复");
    else if (state == QLatin1String("completion"))
        name += QStringLiteral("，有新回复");
    return name;
}

void AiAssistantOverlayState::beginDrag()
{
    // Starts from the displayed position, so the button does not jump when it is picked up.
    m_drag = position();
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::dragBy(double dx, double dy)
{
    const QPointF base = m_drag ? *m_drag : position();
    // Clamping each step discards overshoot: at right edge 870, moving +50 stays at 870, and a
    // following -10 gives 860 at once.
    m_drag = clampToAssistantOverlayBand(base + QPointF(dx, dy), band());
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::finishDrag()
{
    if (!m_drag)
        return;
    // The anchor is taken before m_drag is cleared, and m_drag is cleared before the presentation
    // updates, so anything reading position() from then on follows the anchor.
    const QPointF anchor = assistantOverlayAnchorForPosition(band(), *m_drag);
    m_drag.reset();
    if (m_presentation) {
        m_presentation->updateFloatingAnchor(anchor.x(), anchor.y());
        startDetached(m_presentation->persistFloatingAnchor(), lcAssistant, "persistFloatingAnchor");
    }
    Q_EMIT stateChanged();
}

void AiAssistantOverlayState::open()
{
    // An active study mode takes the tap, and the navigation object is not called.
    if (m_studyMode && m_studyMode->isActive()) {
        startDetached(m_studyMode->open(), lcAssistant, "open");
        return;
    }
    // Invoked by name, so the navigation object must expose openAssistant to Qt's meta-object
    // system as a slot or invokable method.
    if (m_navigation)
        QMetaObject::invokeMethod(m_navigation.data(), "openAssistant");
}

} // namespace velmira
