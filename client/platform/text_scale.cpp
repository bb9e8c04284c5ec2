#include "platform/text_scale.h"

#include <QSettings>
#include <QtGlobal>

namespace velmira {

namespace {
TextScaleProvider *g_override = nullptr;
}

TextScaleProvider &TextScaleProvider::current()
{
    static SystemTextScaleProvider system;
    return g_override ? *g_override : system;
}

void TextScaleProvider::setCurrent(TextScaleProvider *provider)
{
    g_override = provider;
}

double SystemTextScaleProvider::factor() const
{
#ifdef Q_OS_WIN
    // Absent until the user first moves the slider; values outside the
    // slider's range are treated as normal.
    const QSettings accessibility(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Accessibility"),
                                  QSettings::NativeFormat);
    bool ok = false;
    const int percent = accessibility.value(QStringLiteral("TextScaleFactor")).toInt(&ok);
    if (ok && percent >= 100 && percent <= 225)
        return percent / 100.0;
#endif
    return 1.0;
}

} // namespace velmira
