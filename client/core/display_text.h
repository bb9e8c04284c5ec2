#pragma once

#include <QChar>
#include <QString>

namespace velmira {

// Characters that reorder how the text around them is shown (the Unicode
// Bidi_Control set): "invoice\u202Efdp.exe" shows as "invoiceexe.pdf". Text
// from outside — file names, senders, subjects, recipients, a gateway's
// answers — never reaches the screen or a file name with them.
bool isBidiControl(QChar c);

// `text` with every bidirectional control removed.
QString withoutBidiControls(QString text);

} // namespace velmira
