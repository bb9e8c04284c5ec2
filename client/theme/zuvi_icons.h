#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmira {

// One icon role of the client: the named glyph of the Material icons font that
// draws it, and that glyph's code point in the font.
struct ZuviIconGlyph {
    QString role;
    QString glyphName;
    char16_t codePoint;
};

// The one table from icon role to glyph. Each role keeps its own glyph; a
// screen asks for a role, never for a code point.
class ZuviIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

public:
    explicit ZuviIcons(QObject *parent = nullptr);

    static const QList<ZuviIconGlyph> &table();
    static std::optional<ZuviIconGlyph> find(QStringView role);
    // The glyph's text for `role`, or "" for a role the table lacks.
    static QString glyphFor(QStringView role);

    Q_INVOKABLE QString glyph(const QString &role) const { return glyphFor(role); }
    QString fontFamily() const;
};

// Loads the fonts the client draws with: the icon font (built into the
// program) and a CJK text family, which becomes the application font.
class ZuviFonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString textFamily READ textFamily CONSTANT)
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)

public:
    explicit ZuviFonts(QObject *parent = nullptr);

    // Idempotent; needs a QGuiApplication.
    static void install();
    // Starts reading the fonts on a thread of its own, so that the program
    // can compile its screens meanwhile; install() then waits for it and
    // sets the application font, which must happen before the first item.
    static void prepareInBackground();
    static QString textFamily();
    static QString iconFamily();
    // Loads what `sample` in `family` at `pixelSize` and `weight` is drawn
    // with (the font file, its set-up for the size, the system's rendering
    // settings for it) on this thread, as laying such text out the first
    // time would. Installs the fonts first.
    static void prepareFont(const QString &family, double pixelSize, int weight, const QString &sample);
};

} // namespace velmira
