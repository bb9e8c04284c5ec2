/*
 * Paints the avatar figure and its backdrop, and passes the same profile to an animation player.
 * The figure consists of two still layers, rendered once for a profile and scale, with the arms
 * painted live between them from t. A new profile drops the layers and the next paint rebuilds
 * them, while a change of t only repaints. Shapes are given in design units around one anchor and
 * scaled to fit a 320 by 520 box. The animation runtime is shared by the whole process: the first
 * caller starts it and later callers await the same outcome.
 */
#include "user/widgets/student_avatar_stage.h"

#include "core/failure_log.h"
#include "user/widgets/gaussian_blur.h"

#include <QDirIterator>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QtMath>

#include <optional>

namespace velmira {

namespace {

QColor optionColor(const StudentAvatarProfile &profile, StudentAvatarField field)
{
    // The profile holds an index into the field's option list, so it must be within that list.
    return QColor::fromRgba(studentAvatarOptions(field).at(profile.option(field)).color);
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QColor towardsWhite(const QColor &color, double amount)
{
    // Moves each channel the given share of its way to 1: 0.4 with amount 0.3 becomes 0.58. The
    // result is opaque whatever the input's alpha.
    return QColor::fromRgbF(float(color.redF() + (1 - color.redF()) * amount),
                            float(color.greenF() + (1 - color.greenF()) * amount),
                            float(color.blueF() + (1 - color.blueF()) * amount));
}

// Angles of the design are radians from +x towards +y (clockwise on screen);
// QPainter's arcs take sixteenths of a degree counter-clockwise.
int qtAngle(double radians)
{
    // The minus sign turns the direction round, and it works for start angles and spans alike:
    // M_PI becomes -2880, half a turn clockwise.
    return qRound(-qRadiansToDegrees(radians) * 16);
}

// With 36 units of blur on each side the shadow covers x -122 to 122 and y 183 to 279. That has to
// stay inside kBelowArmsArea, or its soft edge is cut off.
const QRectF kShadowRect(-86, 219, 172, 24);
constexpr double kShadowSigma = 12;

// The colours and outline every part of the figure shares.
struct FigurePaint {
    explicit FigurePaint(const StudentAvatarProfile &profile)
        : skin(optionColor(profile, StudentAvatarField::SkinTone)),
          hair(optionColor(profile, StudentAvatarField::HairColor)),
          top(optionColor(profile, StudentAvatarField::Top)),
          bottom(optionColor(profile, StudentAvatarField::Bottom)),
          shoes(optionColor(profile, StudentAvatarField::Shoes)), outline(withAlpha(QColor(0xFF071827), 0.22)),
          outlinePen(outline, 2.2)
    {
    }
    // outline must stay declared before outlinePen: members are initialised in this order, and the
    // pen is built from it.
    QColor skin, hair, top, bottom, shoes, outline;
    QPen outlinePen;
};

// In design units around the figure's anchor: what lies under the arms (the
// ground shadow, legs and torso) and what lies over them (neck, head, face
// and accessory), with room for the outlines.
const QRectF kBelowArmsArea(-132, -66, 264, 352);
// The bun sets the upper limit, reaching y -210, and the crossbody strap the lower one, near y
// 118. Anything drawn outside the area is lost, since the layer image ends there.
const QRectF kAboveArmsArea(-96, -216, 192, 352);

void paintBelowArms(QPainter *painter, const StudentAvatarProfile &profile, const FigurePaint &paint)
{
    const QColor &bottom = paint.bottom;
    const QColor &shoes = paint.shoes;
    const QColor &top = paint.top;
    auto fillOutlined = [&](const QRectF &rect, double radius, const QColor &fill) {
        painter->setPen(paint.outlinePen);
        painter->setBrush(fill);
        painter->drawRoundedRect(rect, radius, radius);
    };

    // Legs and shoes.
    for (const QPointF leg : {QPointF(-42, 100), QPointF(18, 100)}) {
        // The legs begin at y 100 and the torso, painted after them, reaches y 125, so it hides
        // their rounded tops.
        const double x = leg.x();
        const double y = leg.y();
        fillOutlined(QRectF(x, y, 60, 116), 22, bottom);
        // The shoe begins at y 198 and the leg ends at 216, so the shoe covers the rounded end of
        // the leg.
        fillOutlined(QRectF(x - 7, y + 98, 73, 35), 16, shoes);
        painter->setPen(QPen(withAlpha(Qt::white, 0.72), 3));
        painter->drawLine(QPointF(x + 3, y + 119), QPointF(x + 56, y + 119));
    }

    // Torso and the top's details.
    fillOutlined(QRectF(QPointF(-83, -45), QPointF(83, 125)), 40, top);
    // Derived from the top's own colour, so the details follow whichever top is chosen.
    const QColor detail = towardsWhite(top, 0.3);
    painter->setBrush(Qt::NoBrush);
    switch (profile.top) {
    case StudentAvatarTop::CampusHoodie:
        painter->setPen(QPen(withAlpha(detail, 0.62), 4));
        // Angles grow clockwise here, so this runs from just below the right end through the
        // bottom to the left: the lower half of the ellipse, less 0.1 radians at each end.
        painter->drawArc(QRectF(QPointF(-38, -58), QPointF(38, 4)), qtAngle(0.1), qtAngle(M_PI - 0.2));
        painter->setPen(QPen(detail, 3));
        painter->drawLine(QPointF(-12, -18), QPointF(-15, 24));
        painter->drawLine(QPointF(12, -18), QPointF(15, 24));
        break;
    case StudentAvatarTop::VarsityJacket:
        painter->setPen(QPen(detail, 4));
        painter->drawLine(QPointF(0, -42), QPointF(0, 116));
        painter->setPen(Qt::NoPen);
        painter->setBrush(detail);
        painter->drawEllipse(QPointF(0, 2), 3, 3);
        painter->drawEllipse(QPointF(0, 30), 3, 3);
        break;
    case StudentAvatarTop::SmartShirt: {
        painter->setPen(QPen(detail, 5));
        const QPointF collar[] = {QPointF(-24, -44), QPointF(0, -14), QPointF(24, -44)};
        painter->drawPolyline(collar, 3);
        painter->setPen(QPen(detail, 3));
        painter->drawLine(QPointF(0, -14), QPointF(0, 112));
        break;
    }
    case StudentAvatarTop::WinterCoat:
        painter->setPen(QPen(withAlpha(detail, 0.72), 5));
        painter->drawLine(QPointF(-20, -40), QPointF(8, 116));
        painter->setPen(Qt::NoPen);
        painter->setBrush(detail);
        painter->drawEllipse(QPointF(1, 6), 4, 4);
        painter->drawEllipse(QPointF(7, 40), 4, 4);
        break;
    }
}

// The arms are the only part that moves with t: one direction per arm, by
// mood; upper arm and forearm lie in one line.
void paintArms(QPainter *painter, const StudentAvatarProfile &profile, const FigurePaint &paint, double t)
{
    // Since +y points down, a positive angle lowers the arm. At t 0 the left hand lies 130 units
    // from the shoulder at about (-137, 100). A change of t by 1 moves it by about 3 units.
    double left = 2.06 - 0.025 * t;
    double right = 1.08 + 0.025 * t;
    if (profile.mood == StudentAvatarMood::Happy) {
        // Negative angles point up, so both arms are raised outwards and swing in opposite
        // directions.
        left = -2.25 - 0.05 * t;
        right = -0.89 + 0.05 * t;
    } else if (profile.mood == StudentAvatarMood::Thinking) {
        // The left arm hangs still while the right one points almost straight up, leaning slightly
        // towards the head.
        left = 2.06;
        right = -1.76 + 0.04 * t;
    }
    for (const auto &[shoulder, angle] : {std::pair{QPointF(-76, -15), left}, std::pair{QPointF(76, -15), right}}) {
        const QPointF hand = shoulder + 130 * QPointF(std::cos(angle), std::sin(angle));
        painter->setBrush(Qt::NoBrush);
        // A stroke of 42 under one of 38 leaves a rim of 2 units along each side. The circles of
        // radius 17 and 15 do the same for the hand, which is painted last to cover the end of the
        // sleeve.
        painter->setPen(QPen(paint.outline, 42, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawLine(shoulder, hand);
        painter->setPen(QPen(paint.top, 38, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawLine(shoulder, hand);
        painter->setPen(Qt::NoPen);
        painter->setBrush(paint.outline);
        painter->drawEllipse(hand, 17, 17);
        painter->setBrush(paint.skin);
        painter->drawEllipse(hand, 15, 15);
    }
}

void paintAboveArms(QPainter *painter, const StudentAvatarProfile &profile, const FigurePaint &paint)
{
    const QColor &skin = paint.skin;
    const QColor &hair = paint.hair;
    const QPen &outlinePen = paint.outlinePen;
    // Neck and head.
    painter->setPen(Qt::NoPen);
    painter->setBrush(skin);
    // The neck has no outline, and the head painted next covers its top, so no line shows where
    // they meet.
    painter->drawRoundedRect(QRectF(QPointF(-23, -74), QPointF(23, -32)), 18, 18);
    const QRectF head(-62, -175, 124, 112);
    painter->setPen(outlinePen);
    painter->drawEllipse(head);

    // Hair.
    const double L = head.left();
    const double T = head.top();
    const double R = head.right();
    const double Cx = head.center().x();
    const double Cy = head.center().y();
    // The outline starts at the left temple, rises over the crown to the right temple and returns
    // along the fringe to its start. The crown point lies 16 units above the head, so the hair
    // stands out over it.
    QPainterPath cap(QPointF(L + 4, Cy - 6));
    cap.quadTo(QPointF(L + 2, T - 13), QPointF(Cx, T - 16));
    cap.quadTo(QPointF(R - 1, T - 12), QPointF(R - 3, Cy + 2));
    cap.quadTo(QPointF(R - 18, T + 18), QPointF(Cx + 14, T + 28));
    cap.quadTo(QPointF(Cx - 7, T + 13), QPointF(L + 4, Cy - 6));
    cap.closeSubpath();
    painter->setPen(Qt::NoPen);
    painter->setBrush(hair);
    painter->drawPath(cap);
    if (profile.hairStyle == StudentAvatarHairStyle::Bob || profile.hairStyle == StudentAvatarHairStyle::Shag) {
        // Two side strands hang from y -145 to -63, overlapping the cap so that they join it
        // without a gap. Styles not named in these branches get the cap alone.
        painter->drawRoundedRect(QRectF(L - 2, T + 30, 18, 82), 9, 9);
        painter->drawRoundedRect(QRectF(R - 16, T + 30, 18, 82), 9, 9);
    } else if (profile.hairStyle == StudentAvatarHairStyle::Bun) {
        painter->drawEllipse(QPointF(Cx + 28, T - 10), 25, 25);
    }

    // Face.
    const QColor ink(0xFF101820);
    if (profile.mood == StudentAvatarMood::Happy) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap));
        // The lower half of a small ellipse, so each eye is a curved line instead of a dot.
        painter->drawArc(QRectF(QPointF(-32, -126), QPointF(-14, -114)), qtAngle(0.15), qtAngle(M_PI - 0.3));
        painter->drawArc(QRectF(QPointF(14, -126), QPointF(32, -114)), qtAngle(0.15), qtAngle(M_PI - 0.3));
    } else {
        painter->setPen(Qt::NoPen);
        painter->setBrush(ink);
        painter->drawEllipse(QPointF(-23, -121), 4, 4);
        painter->drawEllipse(QPointF(23, -121), 4, 4);
    }
    QPainterPath mouth(QPointF(-12, -92));
    // A quadratic curve goes only halfway to its control point: -82 puts the lowest point of the
    // mouth at -87, and -87 puts it at -89.5, which is nearly flat.
    mouth.quadTo(QPointF(0, profile.mood == StudentAvatarMood::Focused ? -87 : -82), QPointF(12, -92));
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QColor(0xFF8B3F43), 3, Qt::SolidLine, Qt::RoundCap));
    painter->drawPath(mouth);

    // Accessory.
    switch (profile.accessory) {
    case StudentAvatarAccessory::None:
        break;
    case StudentAvatarAccessory::Crossbody:
        painter->setPen(QPen(QColor(0xFF111C28), 12, Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(QPointF(-54, -34), QPointF(53, 112));
        break;
    case StudentAvatarAccessory::Headphones:
        painter->setPen(QPen(QColor(0xFF142F52), 9));
        // Start and span of half a turn run clockwise from the left end over the top to the right,
        // so the band passes over the hair.
        painter->drawArc(QRectF(QPointF(-66, -173), QPointF(66, -61)), qtAngle(M_PI), qtAngle(M_PI));
        break;
    case StudentAvatarAccessory::Backpack:
        painter->setPen(QPen(QColor(0xFF071827), 9));
        // Again the upper half: from (-83, 49) over (0, -26) to (83, 49), across the shoulders.
        painter->drawArc(QRectF(QPointF(-83, -26), QPointF(83, 124)), qtAngle(M_PI), qtAngle(M_PI));
        break;
    case StudentAvatarAccessory::Scarf:
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xFF4F73A1));
        painter->drawRoundedRect(QRectF(QPointF(-48, -56), QPointF(48, -23)), 14, 14);
        break;
    }
}

// One still part of the figure, drawn once in device pixels of `scale`.
QImage paintLayer(const QRectF &area, double scale, const std::function<void(QPainter *)> &paint)
{
    // Rounded up so that a partial last pixel is kept, and at least 1 by 1 because a QPainter
    // cannot open an empty image.
    QImage image(QSize(qCeil(area.width() * scale), qCeil(area.height() * scale)).expandedTo(QSize(1, 1)),
                 QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it has to be cleared before shapes are blended onto
    // it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    // Comes after the scaling, so the offset is in design units and the area's top left corner
    // lands on pixel (0, 0).
    painter.translate(-area.topLeft());
    paint(&painter);
    return image;
}


} // namespace

// ---- Figure -------------------------------------------------------------------

StudentAvatarFigure::StudentAvatarFigure(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void StudentAvatarFigure::setProfile(const StudentAvatarProfile &profile)
{
    if (profile == m_profile)
        return;
    m_profile = profile;
    // The layers show the old profile. Without this, paint() would see a matching scale and go on
    // using them.
    m_layers = {};
    update();
    Q_EMIT changed();
}

QVariantList StudentAvatarFigure::optionsVariant() const
{
    QVariantList options;
    for (int field = 0; field < kStudentAvatarFieldCount; ++field)
        options.append(m_profile.option(StudentAvatarField(field)));
    return options;
}

void StudentAvatarFigure::setOptionsVariant(const QVariantList &options)
{
    // Starts from a fresh profile, not the current one, so a missing or out-of-range entry falls
    // back to the initial choice. An entry that is not a number reads as 0, the first option.
    StudentAvatarProfile profile;
    for (int field = 0; field < kStudentAvatarFieldCount && field < options.size(); ++field) {
        const int index = options.at(field).toInt();
        if (index >= 0 && index < studentAvatarOptions(StudentAvatarField(field)).size())
            profile = profile.withOption(StudentAvatarField(field), index);
    }
    setProfile(profile);
}

void StudentAvatarFigure::setT(double t)
{
    if (t == m_t)
        return;
    // The layers do not depend on t, so they stay as they are and a frame costs only the arms and
    // two image draws.
    m_t = t;
    update();
    Q_EMIT changed();
}

QImage StudentAvatarFigure::makeShadow(double scale, double pixelRatio)
{
    // Three sigma is as far as the blur kernel reaches, so the shadow fades out before the image
    // ends.
    const double pad = kShadowSigma * 3;
    const double k = scale * pixelRatio;
    const QImage image = paintLayer(kShadowRect.adjusted(-pad, -pad, pad, pad), k, [](QPainter *painter) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(withAlpha(Qt::black, 0.14));
        painter->drawEllipse(kShadowRect);
    });
    // The blur counts in image pixels, so sigma is scaled too: at k = 2 it is 24.
    return gaussianBlurred(image, kShadowSigma * k);
}

void StudentAvatarFigure::paint(QPainter *painter)
{
    // The smaller ratio makes the whole box fit: 640 by 780 gives min(2, 1.5) = 1.5. An item
    // without width or height paints nothing.
    const double s = std::min(width() / 320, height() / 520);
    if (s <= 0)
        return;
    const double ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // The layers are made for device pixels, so both a resize and a move to a screen of another
    // density rebuild them.
    if (m_layers.scale <= 0 || !qFuzzyCompare(m_layers.scale, s * ratio)) {
        m_layers = makeLayers(m_profile, s, ratio);
        ++m_layerRenders;
    }
    paintFigure(painter, size(), m_profile, m_t, m_layers);
}

StudentAvatarFigureLayers StudentAvatarFigure::makeLayers(const StudentAvatarProfile &profile, double scale,
                                                         double pixelRatio)
{
    const double k = scale * pixelRatio;
    const QImage shadow = makeShadow(scale, pixelRatio);
    const FigurePaint paint(profile);
    StudentAvatarFigureLayers layers;
    layers.scale = k;
    layers.belowArms = paintLayer(kBelowArmsArea, k, [&](QPainter *painter) {
        const double pad = kShadowSigma * 3;
        // The rectangle has to match the padded one in makeShadow(), or the shadow is stretched or
        // shifted. It is drawn first, so that the legs stand over it.
        painter->drawImage(kShadowRect.adjusted(-pad, -pad, pad, pad), shadow);
        paintBelowArms(painter, profile, paint);
    });
    layers.aboveArms = paintLayer(kAboveArmsArea, k, [&](QPainter *painter) {
        paintAboveArms(painter, profile, paint);
    });
    return layers;
}

void StudentAvatarFigure::paintFigure(QPainter *painter, const QSizeF &size, const StudentAvatarProfile &profile,
                                      double t, const StudentAvatarFigureLayers &layers)
{
    // The same fit as in paint(). The layers' scale also contains the pixel ratio, so it cannot be
    // used in place of s.
    const double s = std::min(size.width() / 320, size.height() / 520);
    if (s <= 0 || layers.scale <= 0)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Applied before the scaling, so these are item units. As t goes from 0 to 1 the figure rises
    // by 4, from 2 below its middle position to 2 above; at height 520 the middle is y 268.8.
    painter->translate(size.width() / 2, 0.49 * size.height() + 14 - (t - 0.5) * 4);
    painter->scale(s, s);
    // The still parts keep their pixels: drawn at the size they were made
    // for, only the breathing offset moves them.
    const auto place = [&](const QRectF &area, const QImage &image) {
        // The size comes from the image and not the area, because paintLayer() rounds up. At scale
        // 1.3 a width of 264 needs 344 pixels, which is 264.6 units; using 264 would squeeze the
        // pixels.
        painter->drawImage(QRectF(area.topLeft(), QSizeF(image.size()) / layers.scale), image);
    };
    place(kBelowArmsArea, layers.belowArms);
    paintArms(painter, profile, FigurePaint(profile), t);
    place(kAboveArmsArea, layers.aboveArms);
    painter->restore();
}

// ---- Backdrop -----------------------------------------------------------------

void StudentAvatarBackdrop::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    update();
    Q_EMIT darkChanged();
}

void StudentAvatarBackdrop::paint(QPainter *painter)
{
    paintBackdrop(painter, size(), m_dark);
}

void StudentAvatarBackdrop::paintBackdrop(QPainter *painter, const QSizeF &size, bool dark)
{
    const double width = size.width();
    const double height = size.height();
    const QColor base(dark ? 0xFF3B91D2 : 0xFF1779C6);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(withAlpha(base, dark ? 0.08 : 0.065), 1));
    // Each line ends as far to the left as the item is high, so the starts have to run on to width
    // + height to fill the lower right corner.
    for (double x = -height; x < width + height; x += 32)
        painter->drawLine(QPointF(x, 0), QPointF(x - height, height));
    const double radius = 0.58 * std::min(width, height);
    if (radius > 0) {
        QRadialGradient glow(QPointF(0.5 * width, 0.6 * height), radius);
        glow.setColorAt(0, withAlpha(base, dark ? 0.22 : 0.18));
        // The same colour with alpha 0, so the glow fades out without changing its hue.
        glow.setColorAt(1, withAlpha(base, 0));
        painter->fillRect(QRectF(0, 0, width, height), glow);
    }
    painter->restore();
}

// ---- Animated view --------------------------------------------------------------

void StudentAvatarRiveBinding::apply(const StudentAvatarProfile &profile, bool reduceMotion)
{
    if (!m_player.hasViewModel())
        return;
    const QStringList declared = m_player.declaredProperties();
    for (int field = 0; field < kStudentAvatarFieldCount; ++field) {
        const QString name = studentAvatarFieldProperty(StudentAvatarField(field));
        // A property the animation does not declare is skipped, so one that supports only some of
        // the fields still gets those.
        if (!declared.contains(name))
            continue;
        m_player.setEnumProperty(name, profile.optionName(StudentAvatarField(field)));
        m_player.advance();
    }
    if (declared.contains(QStringLiteral("reduceMotion")))
        m_player.setBoolProperty(QStringLiteral("reduceMotion"), reduceMotion);
    if (declared.contains(QStringLiteral("accentColor")))
        m_player.setColorProperty(QStringLiteral("accentColor"), QColor(0xFF1779C6));
}

namespace {

// started is empty until the first initialize() and then keeps its result, success or failure, for
// later callers.
struct RuntimeState {
    StudentAvatarAnimationPlayer *player = nullptr;
    std::optional<AsyncOutcome<bool>> started;
};

RuntimeState &runtimeState()
{
    static RuntimeState state;
    return state;
}

// The outcome is passed as a copy while callers await other copies, so this relies on copies
// sharing one result.
QCoro::Task<> startRuntime(StudentAvatarAnimationPlayer *player, AsyncOutcome<bool> outcome)
{
    bool ok = false;
    try {
        ok = player ? co_await player->start() : false;
    } catch (...) {
        logCurrentFailure(lcPlatform, QStringLiteral("starting the avatar animation"), QtInfoMsg);
        ok = false;
    }
    // Reached after a failure too. Without a value the callers awaiting the outcome would never
    // resume.
    outcome.setValue(ok);
}

} // namespace

void StudentAvatarRiveRuntime::setPlayer(StudentAvatarAnimationPlayer *player)
{
    // Read when the runtime starts, so the player has to be set before the first initialize(); one
    // set later is not started.
    runtimeState().player = player;
}

void StudentAvatarRiveRuntime::resetForTesting()
{
    runtimeState().started.reset();
}

QCoro::Task<bool> StudentAvatarRiveRuntime::initialize()
{
    RuntimeState &state = runtimeState();
    if (!state.started) {
        // Filled before the start, so a call that arrives while the player is still starting joins
        // this attempt and does not begin a second one.
        state.started.emplace();
        startRuntime(state.player, *state.started);
    }
    // A local copy, so clearing the shared state during the wait does not take away what is being
    // awaited.
    const AsyncOutcome<bool> started = *state.started;
    co_return co_await started;
}

bool StudentAvatarRiveRuntime::assetListed(const QStringList &assets)
{
    return assets.contains(QLatin1String(kAssetPath));
}

QStringList StudentAvatarRiveRuntime::applicationAssets()
{
    QStringList assets;
    QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Cuts off whatever prefix the resource has: ":/app/assets/a.bin" becomes "assets/a.bin".
        // Files without "assets/" in their path are left out.
        const qsizetype at = path.indexOf(QLatin1String("assets/"));
        if (at >= 0)
            assets.append(path.mid(at));
    }
    return assets;
}

QCoro::Task<bool> StudentAvatarRiveRuntime::resolveAsset(QStringList assets)
{
    // Checked first, so the runtime is not started for an asset that is not in the list.
    if (!assetListed(assets))
        co_return false;
    try {
        co_return co_await initialize();
    } catch (...) {
        logCurrentFailure(lcPlatform, QStringLiteral("resolving an avatar asset"), QtInfoMsg);
        co_return false;
    }
}

} // namespace velmira
