#pragma once

#include "core/lifetime.h"
#include "models/portal_account_profile.h"
#include "timetable/models/timetable_data.h"
#include "state/app_session_controller.h"
#include "state/assistant_presentation_controller.h"

#include <QBitArray>
#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace velmira {

// The six texts of the student e-card, derived afresh from the session on
// every rebuild. The student id and the residence may be empty.
struct StudentEcardData {
    QString name;
    QString studentId;
    QString college;
    QString identity;
    QString gender;
    QString residence;

    static StudentEcardData fromSources(const std::optional<PortalAccountProfile> &portal,
                                        const QString &courseSiteDisplayName, const QStringList &courseCodes,
                                        const std::optional<TimetableProfile> &timetableProfile,
                                        const QString &accountUserName);
    static StudentEcardData fromController(const AppSessionController &session);

    // The parts, exposed for their tests.
    static QString studentIdFromUsername(const QString &userName);
    static QString displayGender(const QString &gender);
    static QString collegeCode(const QString &value);
    static QString studentIdentity(const QString &level, const QString &jobs, const QStringList &courseCodes);
    // 2 postgraduate, 1 undergraduate, 0 unknown.
    static int courseLevelFromCodes(const QStringList &courseCodes);

    friend bool operator==(const StudentEcardData &, const StudentEcardData &) = default;
};

// The full-screen e-card page. It is offered only on the phone platforms.
class StudentEcardPage {
public:
    enum class Platform { Android, Ios, Fuchsia, Linux, MacOs, Windows };
    static bool supportsPlatform(Platform platform)
    {
        return platform == Platform::Android || platform == Platform::Ios;
    }
    // The platform this program was built for, unless a test forced one.
    static Platform currentPlatform();
    // Tests show the phone-only entries by forcing the answer; none restores it.
    static void setPlatformOverride(std::optional<Platform> platform);
};

// The student id's QR code: byte-mode data at error-correction level M in
// the smallest version that holds it. A module is dark when bit 0 of its
// byte is set.
struct StudentEcardQr {
    int width = 0;   // modules per side; 0 when the text cannot be encoded
                     // or the encoder library cannot be loaded
    int version = 0; // 1 … 40
    QBitArray dark;  // row by row

    bool isDark(int x, int y) const { return dark.testBit(y * width + x); }
    static StudentEcardQr encode(const QString &text);
    // Black modules on white, `moduleSize` pixels each, with a white margin
    // of `quietModules` modules around them.
    QImage toImage(int moduleSize, int quietModules = 0) const;
};

// The QR code drawn as square modules on white, without a quiet zone.
class StudentEcardQrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

public:
    explicit StudentEcardQrCode(QQuickItem *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    int moduleCount() const { return m_qr.width; }
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
    StudentEcardQr m_qr;
};

// "image://velmira-ecard-portrait/<digest>": the portal portrait published
// under the digest of its bytes, decoded at a width of 512, scaled to cover
// the card's 140 × 154 oval and clipped to it. Requests run off the user
// interface thread.
class StudentEcardPortraitProvider : public QQuickImageProvider {
public:
    static const QString kProviderId;
    static constexpr int kDecodeWidth = 512;

    StudentEcardPortraitProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    // The address the bytes can be loaded from; "" for no bytes.
    static QString publish(const QByteArray &bytes);
    // Adds the provider to `engine` unless it has one.
    static void installOn(QQmlEngine *engine);
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    // The oval picture of `bytes`; a null image when they cannot be decoded.
    static QImage render(const QByteArray &bytes);
};

// The e-card page's state: the card's texts from the session, the portrait's
// address and loading state, the one portrait refresh after the first frame
// and the hidden floating assistant button. StudentEcardPage.qml draws it.
class StudentEcardPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY changed)
    // The presentation controller of the nearest assistant context scope.
    Q_PROPERTY(velmira::AssistantPresentationController *presentationController READ presentationController WRITE
                   setPresentationController NOTIFY presentationControllerChanged)
    Q_PROPERTY(QQuickItem *pageItem READ pageItem WRITE setPageItem NOTIFY changed)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString studentId READ studentId NOTIFY changed)
    Q_PROPERTY(QString college READ college NOTIFY changed)
    Q_PROPERTY(QString identity READ identity NOTIFY changed)
    Q_PROPERTY(QString gender READ gender NOTIFY changed)
    Q_PROPERTY(QString residence READ residence NOTIFY changed)
    Q_PROPERTY(QString portraitSource READ portraitSource NOTIFY changed)
    Q_PROPERTY(bool portraitLoading READ portraitLoading NOTIFY changed)

public:
    explicit StudentEcardPageState(QObject *parent = nullptr);
    ~StudentEcardPageState() override;

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    AssistantPresentationController *presentationController() const { return m_presentation.data(); }
    void setPresentationController(AssistantPresentationController *controller);
    QQuickItem *pageItem() const { return m_pageItem.data(); }
    void setPageItem(QQuickItem *item);

    bool loggedIn() const { return m_session && m_session->isLoggedIn(); }
    StudentEcardData data() const;
    QString name() const { return data().name; }
    QString studentId() const { return data().studentId; }
    QString college() const { return data().college; }
    QString identity() const { return data().identity; }
    QString gender() const { return data().gender; }
    QString residence() const { return data().residence; }
    QString portraitSource() const;
    bool portraitLoading() const { return m_session && m_session->isLoadingPortalProfile(); }
    int portraitRefreshes() const { return m_portraitRefreshes; }

    Q_INVOKABLE void refreshPortrait();
    // Layout: side margins 32 from an available width of 380, else 20; the
    // QR code's side the width inside them, held to 176 … 196.
    Q_INVOKABLE static double sideMargin(double availableWidth) { return availableWidth >= 380 ? 32 : 20; }
    Q_INVOKABLE static double qrSide(double availableWidth);
    Q_INVOKABLE static QString residenceText(bool revealed, const QString &residence);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    void presentationControllerChanged();

private:
    QPointer<AppSessionController> m_session;
    QPointer<AssistantPresentationController> m_presentation;
    QPointer<QQuickItem> m_pageItem;
    QMetaObject::Connection m_sessionConnection;
    std::function<void()> m_release;
    int m_portraitRefreshes = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
