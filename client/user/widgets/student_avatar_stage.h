// The student avatar's figure and its breathing animation.
#pragma once

#include "user/models/student_avatar.h"

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"

#include <QCoro/QCoroTask>
#endif
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace velmira {

// The parts of the figure that do not move while it breathes, drawn once per
// profile and size in device pixels of `scale` (device pixels per design unit).
struct StudentAvatarFigureLayers {
    QImage belowArms;
    QImage aboveArms;
    double scale = 0;
};

// Paints the avatar figure for a profile and a breathing value t (0 to 1).
// Repaints only when the profile or t changes; everything but the arms (the
// blurred ground shadow included) is drawn once per profile and size and only
// moved while it breathes.
class StudentAvatarFigure : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // The nine option indexes in catalogue order.
    Q_PROPERTY(QVariantList options READ optionsVariant WRITE setOptionsVariant NOTIFY changed)
    Q_PROPERTY(double t READ t WRITE setT NOTIFY changed)

public:
    explicit StudentAvatarFigure(QQuickItem *parent = nullptr);

    const StudentAvatarProfile &profile() const { return m_profile; }
    void setProfile(const StudentAvatarProfile &profile);
    QVariantList optionsVariant() const;
    void setOptionsVariant(const QVariantList &options);
    double t() const { return m_t; }
    void setT(double t);
    int layerRenderCount() const { return m_layerRenders; }

    void paint(QPainter *painter) override;
    // The figure over `size` with `t`, without the item (tests, benchmark).
    static void paintFigure(QPainter *painter, const QSizeF &size, const StudentAvatarProfile &profile, double t,
                            const StudentAvatarFigureLayers &layers);
    static StudentAvatarFigureLayers makeLayers(const StudentAvatarProfile &profile, double scale, double pixelRatio);
    // The ground shadow for a scale s, in device pixels of `pixelRatio`.
    static QImage makeShadow(double scale, double pixelRatio);

Q_SIGNALS:
    void changed();

private:
    StudentAvatarProfile m_profile;
    double m_t = 0.5;
    StudentAvatarFigureLayers m_layers;
    int m_layerRenders = 0;
};

// The stage's backdrop: hatching and a radial glow in the brand blue.
// Repaints only when the brightness changes.
class StudentAvatarBackdrop : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)

public:
    explicit StudentAvatarBackdrop(QQuickItem *parent = nullptr) : QQuickPaintedItem(parent) {}
    bool dark() const { return m_dark; }
    void setDark(bool dark);
    void paint(QPainter *painter) override;
    static void paintBackdrop(QPainter *painter, const QSizeF &size, bool dark);

Q_SIGNALS:
    void darkChanged();

private:
    bool m_dark = false;
};

// The animation player of the platform layer, as the animated view uses it.
// No player ships for the desktop; tests hand in a fake.
class StudentAvatarAnimationPlayer {
public:
    virtual ~StudentAvatarAnimationPlayer() = default;
    // Starts the native runtime; false when it cannot.
    virtual QCoro::Task<bool> start() = 0;
    // The view model's declared properties (after the file loaded).
    virtual bool hasViewModel() const = 0;
    virtual QStringList declaredProperties() const = 0;
    virtual void setEnumProperty(const QString &name, const QString &value) = 0;
    virtual void setBoolProperty(const QString &name, bool value) = 0;
    virtual void setColorProperty(const QString &name, QColor value) = 0;
    virtual void advance() = 0;
};

// Writes a profile into a loaded view model: the nine options in table
// order, advancing after each, then reduceMotion and the accent colour.
// Properties the file does not declare are skipped.
class StudentAvatarRiveBinding {
public:
    explicit StudentAvatarRiveBinding(StudentAvatarAnimationPlayer &player) : m_player(player) {}
    void apply(const StudentAvatarProfile &profile, bool reduceMotion);

private:
    StudentAvatarAnimationPlayer &m_player;
};

// The one start of the animation runtime per process: later calls share the
// first call's pending or finished answer; any failure answers false.
class StudentAvatarRiveRuntime {
public:
    static constexpr const char *kAssetPath = "assets/avatar/student_avatar.riv";

    static QCoro::Task<bool> initialize();
    // The player the runtime starts; none here. Tests install a fake.
    static void setPlayer(StudentAvatarAnimationPlayer *player);
    // Forgets the shared answer (tests).
    static void resetForTesting();
    // Whether the asset listing holds the animation file.
    static bool assetListed(const QStringList &assets);
    // The application's asset listing: every file under the resources.
    static QStringList applicationAssets();
    // The stage's one check: false without the file, else the runtime's start.
    static QCoro::Task<bool> resolveAsset(QStringList assets);
};

} // namespace velmira
