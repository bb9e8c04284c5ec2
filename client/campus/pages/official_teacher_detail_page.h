#pragma once

#include "core/lifetime.h"
#include "campus/models/campus_directory.h"
#include "state/app_session_controller.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace velmira {


class NavigatorRoute;

// One teacher's official profile as its page reads it; the page itself keeps
// no state (its reviews section has its own).
class OfficialTeacherDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by whoever opens a teacher's profile.")
    Q_PROPERTY(QObject *session READ sessionObject CONSTANT)
    Q_PROPERTY(QVariantMap card READ card CONSTANT)
    Q_PROPERTY(QString telephone READ telephone CONSTANT)
    Q_PROPERTY(QString office READ office CONSTANT)
    Q_PROPERTY(QString units READ units CONSTANT)
    Q_PROPERTY(QString academicCn READ academicCn CONSTANT)
    Q_PROPERTY(QString academicEn READ academicEn CONSTANT)
    Q_PROPERTY(QString educationCn READ educationCn CONSTANT)
    Q_PROPERTY(QString educationEn READ educationEn CONSTANT)
    // [{label, icon, links: [{name, url}]}] in the page's order, non-empty only.
    Q_PROPERTY(QVariantList linkGroups READ linkGroups CONSTANT)
    // [{name, items: [{title, content, link}]}]
    Q_PROPERTY(QVariantList sections READ sections CONSTANT)
    Q_PROPERTY(QString reviewKey READ reviewKey CONSTANT)
    Q_PROPERTY(QString userName READ userName CONSTANT)

public:
    OfficialTeacherDetailModel(AppSessionController *session, OfficialTeacherProfile profile,
                               QObject *parent = nullptr);

    const OfficialTeacherProfile &profile() const { return m_profile; }
    AppSessionController *session() const { return m_session; }
    QObject *sessionObject() const;
    QVariantMap card() const;
    QString telephone() const { return m_profile.telephone; }
    QString office() const { return m_profile.office; }
    QString units() const { return m_profile.unitNames.join(QStringLiteral(" · ")); }
    QString academicCn() const { return m_profile.academicCn; }
    QString academicEn() const { return m_profile.academicEn; }
    QString educationCn() const { return m_profile.educationCn; }
    QString educationEn() const { return m_profile.educationEn; }
    QVariantList linkGroups() const;
    QVariantList sections() const;
    QString reviewKey() const { return m_profile.reviewKey(); }
    QString userName() const;

    Q_INVOKABLE void composeEmail(QQuickItem *context, const QString &address);
    Q_INVOKABLE void dial(const QString &number);
    Q_INVOKABLE void openLink(QQuickItem *context, const QString &name, const QString &url);

    // Pushes the profile page ("OfficialTeacherDetailPage" when `routeName`
    // is given) over `context`; null when it could not be made.
    static NavigatorRoute *push(QQuickItem *context, AppSessionController *session,
                                const OfficialTeacherProfile &profile, const QString &routeName = {});

private:
    QPointer<AppSessionController> m_session;
    OfficialTeacherProfile m_profile;
};

// A teacher's portrait at the size it is shown: fetched only from http(s)
// addresses (redirects tested the same way), capped, decoded on a worker
// thread and drawn clipped to rounded corners. Until then, and for any other
// address, nothing is drawn and `loaded` stays false, so the placeholder
// beneath shows.
class TeacherPortraitImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(double radius MEMBER m_radius NOTIFY urlChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

public:
    explicit TeacherPortraitImage(QQuickItem *parent = nullptr);
    ~TeacherPortraitImage() override;

    QString url() const { return m_url; }
    void setUrl(const QString &url);
    bool loaded() const { return !m_image.isNull(); }
    void paint(QPainter *painter) override;

    // How many downloads were started (tests).
    static int downloadsStarted();

Q_SIGNALS:
    void urlChanged();
    void loadedChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void componentComplete() override;

private:
    void reload();
    QCoro::Task<> fetch(QString url, int pixels, quint64 generation);

    QString m_url;
    double m_radius = 12;
    QImage m_image;
    quint64 m_generation = 0;
    int m_loadedPixels = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
