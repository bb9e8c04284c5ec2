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

// One 12,192,000 by 6,858,000 slide as a student's deck has it: a title
// box; under it, a group (drawn at half its child size) holding a red box and
// a nested group with a blue box; a chart with no picture of its own; a
// newer chart kind whose alternate content falls back to a green picture;
// and speaker notes. Where each box must land, in EMU:
struct GroupedSlide {
    static constexpr QRect title{457200, 228600, 11277600, 1143000};
    static constexpr QRect red{457200, 1600200, 5486400, 1143000};
    static constexpr QRect blue{457200, 2743200, 5486400, 1143000};
    static constexpr QRect chart{6400800, 1600200, 5334000, 2286000};
    static constexpr QRect cachedChart{6400800, 4114800, 5334000, 2286000};
};
QByteArray makeGroupedChartPptx();

// One slide whose title box is followed by `depth` elements nested in one
// another ("<g>" … "</g>"): 10,000,000 of them are 70 MB of XML that deflate
// to about 69 KB.
QByteArray makeNestedElementsPptx(int depth);
// One slide of `count` groups side by side, each holding one small text box
// with one digit: 400,000 of them are 45 MB of XML that deflate to about
// 240 KB.
QByteArray makeFlatGroupsPptx(int count);
// A presentation as an Office program saves it with a password: a compound
// file whose directory names the streams "EncryptionInfo" and
// "EncryptedPackage". With `encrypted` false, the same file naming another
// stream only, as an old binary deck does.
QByteArray makePasswordProtectedPptx(bool encrypted = true);

// One slide as a deck made on Windows has it: a title box, a SmartArt
// diagram of three steps ("第1步", "第2步", "第3步", kept in its drawing part),
// an equation whose picture is a WMF (an embedded object's fallback picture)
// and a pasted chart as an EMF picture. Where they stand, in EMU:
struct WindowsSlide {
    static constexpr QRect diagram{457200, 1600200, 5486400, 2286000};
    static constexpr QRect equation{6400800, 1600200, 2743200, 914400};
    static constexpr QRect emf{6400800, 3200400, 5334000, 2286000};
};
// Without `withDrawing`, the diagram has its data part only, as older
// programs write it.
QByteArray makeWindowsPicturesPptx(bool withDrawing = true);

} // namespace velmira::test
