#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QRect>
#include <QStringList>

namespace velmira::test {

// A real PPTX package with one slide per text: a title box, the text, and on
// the first slide a picture.
QByteArray makeTestPptx(const QStringList &slides);

// One text box of makeFilledBoxesPptx: where it sits (EMU on a 12,192,000 by
// 6,858,000 slide), its fill, and the colour its text must be drawn in.
struct FilledBox {
    QString name;
    QRect emu;
    QString spPr;  // what the shape's properties hold besides the position
    QString rPr;   // the run's own properties
    QColor fill;   // invalid: no fill
    QColor text;
};

// One slide of filled and unfilled text boxes whose text colours come from
// their runs, from the theme, or from nothing; with a theme whose text colours
// are dark #202020 and light #FFFFFF and whose first accent is #70AD47.
QList<FilledBox> filledBoxes();
QByteArray makeFilledBoxesPptx();

} // namespace velmira::test
