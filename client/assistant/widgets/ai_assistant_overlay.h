#pragma once

#include "study/state/study_mode_controller.h"
#include "state/app_session_controller.h"
#include "state/assistant_presentation_controller.h"

#include <QMarginsF>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmira {

inline constexpr double kAssistantOverlayButtonSize = 56;

// The rectangle the floating button's top-left corner may take.
struct AssistantOverlayBand {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    friend bool operator==(const AssistantOverlayBand &, const AssistantOverlayBand &) = default;
};

// The band for an overlay w × h with safe insets: 10 from every edge, clear
// of the root shell's side panel (148 or 60 wide) or, on compact windows, of
// its bottom bar. right ≥ left and bottom ≥ top always hold.
AssistantOverlayBand assistantOverlayBand(double width, double height, const QMarginsF &safeInsets = {});
QPointF clampToAssistantOverlayBand(const QPointF &position, const AssistantOverlayBand &band);
QPointF assistantOverlayPositionForAnchor(const AssistantOverlayBand &band, const QPointF &anchor);
// The relative anchor of a position; a band without extent on an axis gives 0.
QPointF assistantOverlayAnchorForPosition(const AssistantOverlayBand &band, const QPointF &position);

// The floating assistant button's state: whether it shows, where it sits, its
// badge, dragging and its tap. The QML overlay only draws it.
class AiAssistantOverlayState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY inputsChanged)
    Q_PROPERTY(velmira::AssistantPresentationController *presentation READ presentation WRITE setPresentation NOTIFY
                   inputsChanged)
    // An object with an invokable openAssistant(): the navigation coordinator.
    Q_PROPERTY(QObject *navigation READ navigation WRITE setNavigation NOTIFY inputsChanged)
    Q_PROPERTY(velmira::StudyModeController *studyMode READ studyMode WRITE setStudyMode NOTIFY inputsChanged)
    Q_PROPERTY(double width READ width WRITE setWidth NOTIFY stateChanged)
    Q_PROPERTY(double height READ height WRITE setHeight NOTIFY stateChanged)
    // The on-screen keyboard's height (Qt.inputMethod.keyboardRectangle).
    Q_PROPERTY(double keyboardHeight READ keyboardHeight WRITE setKeyboardHeight NOTIFY stateChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY stateChanged)
    Q_PROPERTY(QPointF position READ position NOTIFY stateChanged)
    Q_PROPERTY(bool dragging READ dragging NOTIFY stateChanged)
    // "loading", "completion" or "idle".
    Q_PROPERTY(QString badge READ badge NOTIFY stateChanged)
    Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY stateChanged)

public:
    explicit AiAssistantOverlayState(QObject *parent = nullptr);

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    AssistantPresentationController *presentation() const { return m_presentation.data(); }
    void setPresentation(AssistantPresentationController *presentation);
    QObject *navigation() const { return m_navigation.data(); }
    void setNavigation(QObject *navigation);
    StudyModeController *studyMode() const { return m_studyMode.data(); }
    void setStudyMode(StudyModeController *studyMode);
    double width() const { return m_width; }
    void setWidth(double width);
    double height() const { return m_height; }
    void setHeight(double height);
    double keyboardHeight() const { return m_keyboardHeight; }
    void setKeyboardHeight(double height);

    bool shown() const;
    AssistantOverlayBand band() const;
    QPointF position() const;
    bool dragging() const { return m_drag.has_value(); }
    QString badge() const;
    QString accessibleName() const;

    Q_INVOKABLE void beginDrag();
    Q_INVOKABLE void dragBy(double dx, double dy);
    // Ends a drag (also a cancelled one): the place becomes the new anchor.
    Q_INVOKABLE void finishDrag();
    // Opens the shown study-mode file, else the assistant.
    Q_INVOKABLE void open();

Q_SIGNALS:
    void inputsChanged();
    void stateChanged();

private:
    void watch(QObject *object);

    QPointer<AppSessionController> m_session;
    QPointer<AssistantPresentationController> m_presentation;
    QPointer<QObject> m_navigation;
    QPointer<StudyModeController> m_studyMode;
    double m_width = 0;
    double m_height = 0;
    double m_keyboardHeight = 0;
    std::optional<QPointF> m_drag;
};

} // namespace velmira
