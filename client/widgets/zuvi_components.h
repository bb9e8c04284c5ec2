#pragma once

#include "theme/app_theme.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace velmira {

class ZuviTokens;

enum class ZuviStatusKind { success, warning, danger, info, neutral };

QString zuviStatusKindName(ZuviStatusKind kind);
// Unknown names read as neutral.
ZuviStatusKind zuviStatusKindFromName(const QString &name);

// How a status kind is drawn under a token set: container background,
// foreground, the outline (foreground at alpha 0.24) and the icon role.
struct ZuviStatusStyle {
    QRgb background;
    QRgb foreground;
    QRgb outline;
    QString iconRole;

    static ZuviStatusStyle of(ZuviStatusKind kind, const ZuviThemeExtension &tokens);
};

// Status styles for QML: ZuviStatus.style(tokens, "danger").
class ZuviStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ZuviStatus(QObject *parent = nullptr) : QObject(parent) {}

    // {background, foreground, outline, icon (role), glyph}
    Q_INVOKABLE QVariantMap style(velmira::ZuviTokens *tokens, const QString &kind) const;
};

} // namespace velmira
