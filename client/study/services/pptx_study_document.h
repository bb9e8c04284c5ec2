#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace velmira {

// A PPTX package that cannot be shown: the reader's own sentences, or the
// text of the ZIP reader, the XML parser or the UTF-8 decoder it passes on.
class PptxFormatError : public std::runtime_error {
public:
    explicit PptxFormatError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Fractions of the slide; width and height are at least 0.01, so right and
// bottom may pass 1.
struct PptxStudyRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    double width() const { return right - left; }
    double height() const { return bottom - top; }
    friend bool operator==(const PptxStudyRect &, const PptxStudyRect &) = default;
};

struct PptxStudyElement {
    PptxStudyRect rect;
    std::optional<QString> text;         // none for a picture
    std::optional<QByteArray> imageBytes; // none for text
    double fontSize = 20;                 // points
    QColor color;                         // opaque
    std::optional<QColor> fillColor;
    bool bold = false;

    bool isPicture() const { return imageBytes.has_value(); }
};

struct PptxStudyPage {
    // The slide's text, then its speaker notes under "备注：", then the
    // notice when there is one.
    QString text;
    QString notes;
    // Empty when the slide was read whole; otherwise what the slide says of
    // what was left out.
    QString notice;
    QList<PptxStudyElement> elements; // pictures first, so text is drawn over them
};

// What a student needs of a presentation: positioned text boxes and
// pictures (placed through the groups they sit in), table text, where a
// chart stands (its cached picture when it has one), SmartArt diagrams with
// their text, where a Windows metafile picture stands, and each slide's
// plain text with its speaker notes. Of the theme only its colour scheme is read
// (for text that names a theme colour or none); layouts and masters are
// ignored.
struct PptxStudyDocument {
    double width = 12192000;  // EMU
    double height = 6858000;  // EMU
    QList<PptxStudyPage> pages;
    // Some slide or some of the slides were left out: the package holds more
    // than the reader keeps of any presentation.
    bool incomplete = false;

    static constexpr qint64 kMaxInflatedBytes = 256LL * 1024 * 1024;
    static constexpr char16_t kSlideIncomplete[] = u"文件过大，本页只显示了能读取的部分。";
    // %1: the number of slides read.
    static constexpr char16_t kDocumentIncomplete[] = u"文件过大，只读取了前 %1 张幻灯片。";

    // An Office file saved with a password is no ZIP package but a compound
    // file whose stream "EncryptedPackage" holds the package encrypted.
    static bool isPasswordProtected(const QByteArray &bytes);

    // Reads the whole package into memory under the inflation limit and
    // turns every listed slide into its model. Throws PptxFormatError.
    // Synchronous and free of shared state, so it may run on any thread.
    static PptxStudyDocument parse(const QByteArray &bytes);
};

} // namespace velmira
