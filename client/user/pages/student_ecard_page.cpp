/*
 * Prepares what the student card shows: the text fields, the QR code and the oval portrait.
 * StudentEcardData merges the portal profile, the timetable and the account name, choosing the
 * first usable source for each field and classifying free text by keywords. Portrait bytes are
 * published under their digest in a mutex-guarded store, from which the image provider later
 * renders them by id. The page state ties this to a session, forwards the session's change signal,
 * and asks for a missing profile once after the first frame. The provider has to be installed on
 * the engine before a portrait URL can be resolved.
 */
#include "user/pages/student_ecard_page.h"

#include "core/detached_task.h"
#include "core/ecma_regex.h"
#include "core/logging.h"
#include "user/pages/user_page.h"
#include "state/app_session_controller.h"
#include "widgets/after_frame.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDebug>
#include <QHash>
#include <QImageReader>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QRegularExpression>

#include <qrencode.h>

#include <array>
#include <cmath>

namespace velmira {

namespace {

// Expects lower-case input: an upper-case letter fails the test and would be dropped, which is why
// compact lower-cases first.
bool isKept(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
}

// Lower-cased with every character outside a–z, 0–9 and the CJK block removed.
QString compact(const QString &text)
{
    QString out;
    for (const QChar c : text.toLower()) {
        if (isKept(c))
            out.append(c);
    }
    return out;
}

// The text must already have gone through compact; the phrases are compacted here, so they may be
// written with spaces. Word borders are gone by then, so a phrase also matches inside a longer
// word.
bool containsPhrase(const QString &compactText, std::initializer_list<const char16_t *> phrases)
{
    for (const char16_t *phrase : phrases) {
        const QString p = compact(QString::fromUtf16(phrase));
        // An empty phrase has to be skipped, because QString::contains finds the empty string in
        // any text.
        if (!p.isEmpty() && compactText.contains(p))
            return true;
    }
    return false;
}

// Finds the token only as a whole word. Only the text is lower-cased, so the token must be given
// in lower case. Chinese characters, spaces and punctuation all count as word borders.
bool containsToken(const QString &text, QStringView token)
{
    const QString lower = text.toLower();
    auto isWordChar = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); };
    // A rejected hit must not end the search. In "august ug" the hit at 1 fails because "a" stands
    // before it, and the one at 7 succeeds.
    for (qsizetype at = lower.indexOf(token); at >= 0; at = lower.indexOf(token, at + 1)) {
        const bool before = at > 0 && isWordChar(lower.at(at - 1));
        const qsizetype end = at + token.size();
        const bool after = end < lower.size() && isWordChar(lower.at(end));
        if (!before && !after)
            return true;
    }
    return false;
}

// The keyword list owns nothing; it refers to an array that lives as long as the static table in
// collegeCode.
struct CollegeKeywords {
    const char16_t *code;
    std::initializer_list<const char16_t *> keywords;
};

} // namespace

// Takes the part before the first @, or the whole name without one, and accepts it only as 6 to 20
// digits. Anything else, such as "12345", gives an empty string.
QString StudentEcardData::studentIdFromUsername(const QString &userName)
{
    static const QRegularExpression digits = ecmaRegex(u"^\\d{6,20}$");
    const qsizetype at = userName.indexOf(u'@');
    const QString local = (at < 0 ? userName : userName.left(at)).trimmed();
    return digits.match(local).hasMatch() ? local : QString();
}

QString StudentEcardData::displayGender(const QString &gender)
{
    const QString value = gender.trimmed().toLower();
    if (value == u"男" || value == u"male" || value == u"m" || value == u"0")
        return QStringLiteral("男/MALE");
    if (value == u"女" || value == u"female" || value == u"f" || value == u"1")
        return QStringLiteral("女/FEMALE");
    // An unknown value is shown trimmed but in its original case, so it is taken from gender and
    // not from the lower-cased copy.
    return value.isEmpty() ? QStringLiteral("--") : gender.trimmed();
}

QString StudentEcardData::collegeCode(const QString &value)
{
    static const std::array<CollegeKeywords, 6> kColleges{{
        {u"FST", {u"fst", u"faculty of science and technology", u"理工科技学院", u"data science", u"数据科学",
                  u"statistics", u"统计", u"computer science", u"计算机", u"mathematics", u"数学",
                  u"environmental science", u"环境科学", u"food science", u"食品科学", u"life science",
                  u"生命科学"}},
        {u"FBM", {u"fbm", u"faculty of business and management", u"工商管理学院", u"accounting", u"会计",
                  u"finance", u"金融", u"economics", u"经济", u"marketing", u"市场营销", u"business management",
                  u"工商管理"}},
        {u"FHSS", {u"fhss", u"faculty of humanities and social sciences", u"人文社科学院", u"translation", u"翻译",
                   u"social work", u"社会工作", u"international relations", u"国际关系"}},
        {u"SCC", {u"scc", u"school of culture and creativity", u"文化与创意学院", u"cinema", u"影视", u"media arts",
                  u"媒体艺术", u"culture and creativity", u"文化创意"}},
        {u"SAI", {u"sai", u"school of ai", u"博雅智能学院", u"artificial intelligence", u"人工智能"}},
        {u"SGE", {u"sge", u"school of general education", u"通识教育学院"}},
    }};
    if (value.trimmed().isEmpty())
        return QStringLiteral("--");
    const QString normalized = compact(value);
    // The first row with a matching keyword wins, so row order settles texts that fit several
    // colleges: "Statistics and Economics" gives FST, because its row comes before FBM.
    for (const CollegeKeywords &college : kColleges) {
        for (const char16_t *keyword : college.keywords) {
            const QString k = compact(QString::fromUtf16(keyword));
            if (!k.isEmpty() && normalized.contains(k))
                return QString::fromUtf16(college.code);
        }
    }
    return QStringLiteral("--");
}

// Returns 2 for postgraduate, 1 for undergraduate and 0 when the codes decide nothing. Spaces and
// punctuation are stripped first, so "comp 3013" is matched as COMP3013 with level digit 3.
int StudentEcardData::courseLevelFromCodes(const QStringList &courseCodes)
{
    static const QRegularExpression pattern = ecmaRegex(u"^[A-Z]{2,10}([0-9])[0-9]{3}[A-Z]?$");
    bool undergraduate = false;
    for (const QString &code : courseCodes) {
        QString cleaned;
        for (const QChar c : code.trimmed().toUpper()) {
            if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
                cleaned.append(c);
        }
        const QRegularExpressionMatch match = pattern.match(cleaned);
        if (!match.hasMatch())
            continue;
        // A digit from 7 to 9 settles the answer at once, while 1 to 4 is only remembered, since a
        // later code may still be postgraduate. The digits 0, 5 and 6 leave the result as it was.
        const QChar digit = match.captured(1).at(0);
        if (digit == u'7' || digit == u'8' || digit == u'9')
            return 2;
        if (digit >= u'1' && digit <= u'4')
            undergraduate = true;
    }
    return undergraduate ? 1 : 0;
}

// Works from the most specific wording to the least, and the order of the tests matters. The text
// of level and jobs takes precedence; course codes are consulted only when it matches nothing.
QString StudentEcardData::studentIdentity(const QString &level, const QString &jobs, const QStringList &courseCodes)
{
    // The space keeps the end of level and the start of jobs apart for containsToken, which needs
    // word borders and so gets this text, not the compacted one.
    const QString combined = (level + u' ' + jobs).trimmed().toLower();
    const QString compactText = compact(combined);
    const QString rpg = QStringLiteral("Zuvi Student RPG/STUDENT");
    const QString tpg = QStringLiteral("Zuvi Student TPG/STUDENT");
    const QString ug = QStringLiteral("Zuvi Student UG/STUDENT");
    const QString pg = QStringLiteral("Zuvi Student PG/STUDENT");
    if (containsPhrase(compactText, {u"researchpostgraduate", u"研究型研究生", u"rpgstudent", u"mphil", u"phd", u"博士"})
        || containsToken(combined, u"rpg"))
        return rpg;
    if (containsPhrase(compactText, {u"taughtpostgraduate", u"授课型研究生", u"tpgstudent"})
        || containsToken(combined, u"tpg"))
        return tpg;
    if (containsPhrase(compactText, {u"undergraduate", u"本科生", u"本科", u"ugstudent"})
        || containsToken(combined, u"ug"))
        return ug;
    // Must come last. "researchpostgraduate" contains "postgraduate", and "undergraduate student"
    // compacts to a text containing "graduatestudent", so testing this earlier would turn both
    // into plain PG.
    if (containsPhrase(compactText, {u"postgraduate", u"graduatestudent", u"研究生", u"pgstudent"})
        || containsToken(combined, u"pg"))
        return pg;
    switch (courseLevelFromCodes(courseCodes)) {
    case 2: return pg;
    case 1: return ug;
    default: return QStringLiteral("Zuvi Student/STUDENT");
    }
}

StudentEcardData StudentEcardData::fromSources(const std::optional<PortalAccountProfile> &portal,
                                               const QString &courseSiteDisplayName, const QStringList &courseCodes,
                                               const std::optional<TimetableProfile> &timetableProfile,
                                               const QString &accountUserName)
{
    const PortalAccountProfile none;
    const PortalAccountProfile &p = portal ? *portal : none;
    const TimetableProfile noTimetable;
    const TimetableProfile &t = timetableProfile ? *timetableProfile : noTimetable;
    StudentEcardData data;
    data.name = firstNonBlank({p.username, t.name, courseSiteDisplayName});
    if (data.name.isEmpty())
        data.name = QStringLiteral("学生");
    // The timetable's own student number is preferred over digits taken from the account name.
    data.studentId = firstNonBlank({t.studentId, studentIdFromUsername(accountUserName)});
    // The source is chosen before it is classified: a college text that matches no keyword gives
    // "--", and the department and programme are not tried.
    data.college = collegeCode(firstNonBlank({p.college, p.departmentName, t.programme}));
    data.identity = studentIdentity(p.studentLevel, p.jobs, courseCodes);
    data.gender = displayGender(p.gender);
    data.residence = p.dormitory.trimmed();
    return data;
}

// Without a timetable there are no codes and no profile, so the identity rests on the portal's
// texts and the student number on the account name.
StudentEcardData StudentEcardData::fromController(const AppSessionController &session)
{
    QStringList codes;
    std::optional<TimetableProfile> profile;
    if (session.timetable()) {
        profile = session.timetable()->profile;
        for (const TimetableCourse &course : session.timetable()->courses)
            codes.append(course.code);
    }
    return fromSources(session.portalProfile(), session.displayName().trimmed(), codes, profile,
                       session.userName().trimmed());
}

namespace {

std::optional<StudentEcardPage::Platform> &platformOverride()
{
    static std::optional<StudentEcardPage::Platform> value;
    return value;
}

} // namespace

StudentEcardPage::Platform StudentEcardPage::currentPlatform()
{
    // A set override beats the platform chosen at compile time. A system not listed below counts
    // as Linux.
    if (platformOverride())
        return *platformOverride();
#if defined(Q_OS_ANDROID)
    return Platform::Android;
#elif defined(Q_OS_IOS)
    return Platform::Ios;
#elif defined(Q_OS_WIN)
    return Platform::Windows;
#elif defined(Q_OS_MACOS)
    return Platform::MacOs;
#else
    return Platform::Linux;
#endif
}

// Passing nullopt brings back the compiled-in platform.
void StudentEcardPage::setPlatformOverride(std::optional<Platform> platform)
{
    platformOverride() = platform;
}

// ---- QR code ------------------------------------------------------------------------

StudentEcardQr StudentEcardQr::encode(const QString &text)
{
    StudentEcardQr qr;
    // Kept in a variable because the encoder reads through constData, which needs the bytes alive
    // during the call.
    const QByteArray bytes = text.toUtf8();
    // Byte mode whatever the text: the numeric mode QRcode_encodeString picks
    // for a digit-only id is not what the card carries.
    QRcode *code = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M);
    // The encoder returns null when it cannot encode, for example when the text exceeds the
    // largest symbol. The result then stays default-constructed.
    if (!code)
        return qr;
    qr.width = code->width;
    qr.version = code->version;
    qr.dark.resize(code->width * code->width);
    // The library stores one byte per module, row after row, with darkness in the lowest bit. The
    // other bits describe the module's role and have to be masked off.
    for (int i = 0; i < code->width * code->width; ++i)
        qr.dark.setBit(i, (code->data[i] & 1) != 0);
    // The symbol belongs to the caller and must go back through the library's own function, after
    // its modules have been copied.
    QRcode_free(code);
    return qr;
}

QImage StudentEcardQr::toImage(int moduleSize, int quietModules) const
{
    // The quiet zone is added on both sides: 21 modules with 4 quiet ones at 4 pixels each make
    // (21 + 8) * 4 = 116 pixels.
    const int side = (width + 2 * quietModules) * moduleSize;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            if (isDark(x, y))
                painter.fillRect((x + quietModules) * moduleSize, (y + quietModules) * moduleSize, moduleSize,
                                 moduleSize, Qt::black);
        }
    }
    return image;
}

StudentEcardQrCode::StudentEcardQrCode(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    // paint draws only the dark modules, so the light ones come from this fill.
    setFillColor(Qt::white);
}

void StudentEcardQrCode::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    // Encoding happens here, once per text, so repaints only read the stored modules. It precedes
    // the signal so that listeners find text and code in step.
    m_qr = StudentEcardQr::encode(text);
    Q_EMIT textChanged();
    update();
}

void StudentEcardQrCode::paint(QPainter *painter)
{
    if (m_qr.width <= 0)
        return;
    // Module edges on whole pixels, so no module blurs into its neighbour.
    const double step = std::min(width(), height()) / m_qr.width;
    // Neighbouring modules share a rounded edge, so they neither overlap nor leave gaps, though
    // their widths may differ by a pixel. At 190 pixels for 21 modules, module 0 spans 0 to 8 and
    // module 10 spans 90 to 99. The -1 below is needed because a QRect built from two points
    // includes both.
    auto edge = [step](int index) { return int(std::lround(index * step)); };
    for (int y = 0; y < m_qr.width; ++y) {
        for (int x = 0; x < m_qr.width; ++x) {
            if (m_qr.isDark(x, y))
                painter->fillRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)), Qt::black);
        }
    }
}

// ---- Portrait -----------------------------------------------------------------------

namespace {

// The mutex is needed because Qt Quick may request images from a thread other than the one that
// publishes. order lists the keys of byDigest from oldest to newest, and both must change
// together.
struct PublishedPortraits {
    QMutex mutex;
    QHash<QString, QByteArray> byDigest;
    QStringList order;
};

PublishedPortraits &publishedPortraits()
{
    static PublishedPortraits portraits;
    return portraits;
}

} // namespace

const QString StudentEcardPortraitProvider::kProviderId = QStringLiteral("velmira-ecard-portrait");

QString StudentEcardPortraitProvider::publish(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QString();
    // The digest makes the URL depend on the content: publishing the same bytes again gives the
    // same URL, while a new picture gets a new one and can't be mistaken for a cached image.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    PublishedPortraits &portraits = publishedPortraits();
    QMutexLocker lock(&portraits.mutex);
    // Known bytes keep their old place in the queue, so eviction follows first publication, not
    // last use. A fifth distinct portrait pushes out the first, whose URL then no longer finds any
    // bytes.
    if (!portraits.byDigest.contains(digest)) {
        portraits.byDigest.insert(digest, bytes);
        portraits.order.append(digest);
        // The picture shown and the one on its way are all a card needs.
        while (portraits.order.size() > 4)
            portraits.byDigest.remove(portraits.order.takeFirst());
    }
    return QStringLiteral("image://%1/%2").arg(kProviderId, digest);
}

void StudentEcardPortraitProvider::installOn(QQmlEngine *engine)
{
    // The engine takes ownership of the provider. The lookup lets several pages share an engine
    // without replacing the provider already there.
    if (engine && !engine->imageProvider(kProviderId))
        engine->addImageProvider(kProviderId, new StudentEcardPortraitProvider);
}

QImage StudentEcardPortraitProvider::render(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The size is asked for before decoding so that a large picture can be reduced while it is
    // read: 2048 × 3072 becomes 512 × 768. The lower bound of 1 keeps a very flat picture from
    // ending up with no height.
    const QSize original = reader.size();
    if (original.isValid() && original.width() > kDecodeWidth)
        reader.setScaledSize(QSize(kDecodeWidth, std::max(1, original.height() * kDecodeWidth / original.width())));
    const QImage decoded = reader.read();
    if (decoded.isNull())
        return QImage();
    // The oval is 140 × 154 on the card; drawn here at 512 wide.
    const QSize target(kDecodeWidth, kDecodeWidth * 154 / 140);
    QImage oval(target, QImage::Format_ARGB32_Premultiplied);
    oval.fill(Qt::transparent);
    QPainter painter(&oval);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addEllipse(QRectF(QPointF(0, 0), target));
    painter.setClipPath(clip);
    // Scales the picture to cover the whole target and centres it, letting the clip cut the
    // excess. A 512 × 768 picture on the 512 × 563 target is drawn at y = -102, losing about as
    // much above as below.
    const QSize covered = decoded.size().scaled(target, Qt::KeepAspectRatioByExpanding);
    painter.drawImage(QRect(QPoint((target.width() - covered.width()) / 2, (target.height() - covered.height()) / 2),
                            covered),
                      decoded);
    return oval;
}

QImage StudentEcardPortraitProvider::requestImage(const QString &id, QSize *size, const QSize &)
{
    // The inner block releases the mutex before the slow decoding starts. The implicitly shared
    // copy stays valid even if the portrait is evicted meanwhile. An unknown id yields empty
    // bytes, and so a null image.
    QByteArray bytes;
    {
        PublishedPortraits &portraits = publishedPortraits();
        QMutexLocker lock(&portraits.mutex);
        bytes = portraits.byDigest.value(id);
    }
    const QImage image = render(bytes);
    // Reports the size of the oval actually returned; the requested size is ignored.
    if (size)
        *size = image.size();
    return image;
}

// ---- Page state ---------------------------------------------------------------------

StudentEcardPageState::StudentEcardPageState(QObject *parent) : QObject(parent) {}

StudentEcardPageState::~StudentEcardPageState()
{
    // Gives up both things held from outside: the session's signal and the overlay suppression, if
    // one is still in force.
    QObject::disconnect(m_sessionConnection);
    if (m_release)
        m_release();
}

void StudentEcardPageState::setSession(AppSessionController *session)
{
    if (m_session == session)
        return;
    // The old session is disconnected first, so changed is forwarded from one session at a time. A
    // null session is allowed and simply leaves nothing connected.
    QObject::disconnect(m_sessionConnection);
    m_session = session;
    if (session)
        m_sessionConnection = connect(session, &AppSessionController::changed, this, &StudentEcardPageState::changed);
    Q_EMIT changed();
}

void StudentEcardPageState::setPresentationController(AssistantPresentationController *controller)
{
    if (m_presentation == controller)
        return;
    // exchange empties m_release before the call, so a suppression is released once, either here
    // or in the destructor. With a null controller it stays empty.
    if (m_release)
        std::exchange(m_release, nullptr)();
    m_presentation = controller;
    if (controller)
        m_release = controller->suppressFloatingOverlay();
    Q_EMIT presentationControllerChanged();
}

void StudentEcardPageState::setPageItem(QQuickItem *item)
{
    if (m_pageItem == item)
        return;
    m_pageItem = item;
    Q_EMIT changed();
}

StudentEcardData StudentEcardPageState::data() const
{
    // Without a session the same rules run on empty input, so the card shows placeholders such as
    // "学生" and "--".
    return m_session ? StudentEcardData::fromController(*m_session)
                     : StudentEcardData::fromSources(std::nullopt, {}, {}, std::nullopt, {});
}

QString StudentEcardPageState::portraitSource() const
{
    if (!m_session || !m_session->portalAvatarBytes())
        return QString();
    // Reading the property also publishes the bytes, so the provider can already find them when
    // the URL is used.
    return StudentEcardPortraitProvider::publish(*m_session->portalAvatarBytes());
}

void StudentEcardPageState::refreshPortrait()
{
    if (!m_session)
        return;
    ++m_portraitRefreshes;
    startDetached(m_session->refreshPortalProfile(), lcApp, "refreshPortalProfile");
}

double StudentEcardPageState::qrSide(double availableWidth)
{
    // Widths above 460 count as 460, and whatever the margin leaves, the side stays between 176
    // and 196.
    const double content = std::min(availableWidth, 460.0);
    return std::clamp(content - 2 * sideMargin(content), 176.0, 196.0);
}

QString StudentEcardPageState::residenceText(bool revealed, const QString &residence)
{
    // The mask has a fixed length, so it tells neither how long the residence is nor whether one
    // is known.
    if (!revealed)
        return QStringLiteral("••••••••");
    return residence.isEmpty() ? QStringLiteral("宿舍信息暂不可用") : residence;
}

void StudentEcardPageState::componentComplete()
{
    StudentEcardPortraitProvider::installOn(qmlEngine(this));
    // Once, after the page's first frame: load the profile (and with it the
    // portrait) when nothing is held and nothing is on its way.
    StudentEcardPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The check runs later, when this object may be gone. The guard is therefore captured beside
    // the raw pointer and tested first, before anything is read through self. Visibility is also
    // judged at that moment, so a page hidden in between loads nothing.
    auto check = [self, alive] {
        if (!alive || !self->m_session || !self->m_pageItem || !self->m_pageItem->isVisible())
            return;
        AppSessionController &session = *self->m_session;
        if (session.isLoggedIn() && !session.portalProfile() && !session.isLoadingPortalProfile())
            self->refreshPortrait();
    };
    // Without a page item there is no frame to wait for, so the check is queued on the event loop
    // instead.
    if (m_pageItem)
        runAfterFrame(m_pageItem, check);
    else
        QMetaObject::invokeMethod(this, check, Qt::QueuedConnection);
}

} // namespace velmira
