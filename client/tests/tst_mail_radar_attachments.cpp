#include "core/bounded_zip_reader.h"
#include "core/format_error.h"
#include "core/jpeg_reencoder.h"
#include "radar/services/mail_radar_attachment_processor.h"

#include <QBuffer>
#include <QtEndian>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>

#include "support/test_pptx.h"
#include "support/test_zip.h"

using namespace velmira;
using velmira::test::lyingAboutSizes;
using velmira::test::zipOf;

namespace {

// A 1-bit BMP stored top-down (negative height), whose reader reports no
// size before decoding.
QByteArray topDownBmp(int width, int height)
{
    const int stride = ((width + 31) / 32) * 4;
    const quint32 dataSize = quint32(stride) * quint32(height);
    QByteArray out;
    const auto put16 = [&out](quint16 v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto put32 = [&out](quint32 v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    };
    out += "BM";
    put32(14 + 40 + 8 + dataSize);
    put32(0);
    put32(14 + 40 + 8);
    put32(40);
    put32(quint32(width));
    put32(quint32(-height));
    put16(1);
    put16(1);
    put32(0);
    put32(dataSize);
    put32(2835);
    put32(2835);
    put32(2);
    put32(0);
    put32(0x00000000);
    put32(0x00ffffff);
    out += QByteArray(qsizetype(dataSize), '\x55');
    return out;
}

QByteArray imageBytes(int width, int height, const char *format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QSize jpegSize(const AssistantInputAttachment &image)
{
    QBuffer buffer;
    buffer.setData(image.bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer, "jpeg").size();
}

QByteArray pdfOfPages(int pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        // Page 2 holds only white space.
        painter.drawText(100, 100, page == 1 ? QStringLiteral(" ") : QStringLiteral("Page %1 text").arg(page + 1));
    }
    painter.end();
    return bytes;
}

// One page of the given size in points, its left half black.
QByteArray pdfPageOf(QSizeF points)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(points, QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.fillRect(QRectF(0, 0, points.width() / 2, points.height()), Qt::black);
    painter.end();
    return bytes;
}

QString failureOf(const QString &name, const QByteArray &bytes)
{
    try {
        MailRadarAttachmentProcessor::extract(name, MailRadarAttachmentProcessor::extensionOf(name), bytes);
    } catch (const FormatError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace

class TestMailRadarAttachments : public QObject {
    Q_OBJECT
private slots:
    void extensions()
    {
        QCOMPARE(MailRadarAttachmentProcessor::extensionOf(QStringLiteral("Report.PDF")), QStringLiteral("pdf"));
        QVERIFY(MailRadarAttachmentProcessor::isAcceptedExtension(QStringLiteral("pdf")));
        QVERIFY(!MailRadarAttachmentProcessor::isAcceptedExtension(
            MailRadarAttachmentProcessor::extensionOf(QStringLiteral("README"))));
        QVERIFY(!MailRadarAttachmentProcessor::isAcceptedExtension(
            MailRadarAttachmentProcessor::extensionOf(QStringLiteral("code.tar.gz"))));
    }

    void images()
    {
        const MailRadarExtraction photo =
            MailRadarAttachmentProcessor::extract(QStringLiteral("photo.png"), QStringLiteral("png"), imageBytes(4000, 3000, "png"));
        QCOMPARE(photo.images.size(), 1);
        QCOMPARE(photo.images.first().name, QStringLiteral("photo.jpg"));
        QCOMPARE(photo.images.first().mimeType, QStringLiteral("image/jpeg"));
        QCOMPARE(jpegSize(photo.images.first()), QSize(1800, 1350));
        const MailRadarExtraction small =
            MailRadarAttachmentProcessor::extract(QStringLiteral("a.jpg"), QStringLiteral("jpg"), imageBytes(1000, 800, "jpeg"));
        QCOMPARE(jpegSize(small.images.first()), QSize(1000, 800));
        QVERIFY(MailRadarAttachmentProcessor::extract(QStringLiteral("x.gif"), QStringLiteral("gif"), "not an image")
                    .images.isEmpty());
    }

    // A picture whose reader reports no size is not decoded: the pixel
    // bound would have nothing to hold.
    void imagesWithoutASizeAreNotDecoded()
    {
        const QByteArray bmp = topDownBmp(4096, 4096);
        QBuffer buffer;
        buffer.setData(bmp);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QVERIFY(!reader.size().isValid());
        QVERIFY(decodeImageBounded(bmp, 1'000'000).isNull());
        QVERIFY(decodeImageBounded(imageBytes(800, 600, "bmp"), 1'000'000).size() == QSize(800, 600));
    }

    void pdfPagesAndText()
    {
        const MailRadarExtraction ten =
            MailRadarAttachmentProcessor::extract(QStringLiteral("slides.pdf"), QStringLiteral("pdf"), pdfOfPages(10));
        QStringList names;
        for (const AssistantInputAttachment &image : ten.images)
            names.append(image.name);
        QCOMPARE(names, (QStringList{"slides.pdf_page_1.jpg", "slides.pdf_page_6.jpg", "slides.pdf_page_10.jpg"}));
        QVERIFY(ten.text.startsWith(QStringLiteral("第 1 页：")));
        QVERIFY(!ten.text.contains(QStringLiteral("第 2 页：")));
        QVERIFY(ten.text.contains(QStringLiteral("第 10 页：")));
        const MailRadarExtraction four =
            MailRadarAttachmentProcessor::extract(QStringLiteral("f.pdf"), QStringLiteral("pdf"), pdfOfPages(4));
        QCOMPARE(four.images.size(), 3);
        QCOMPARE(four.images.at(1).name, QStringLiteral("f.pdf_page_3.jpg"));
        // Rendered straight at the size sent: the longer side at most 1,800.
        const QSize page = jpegSize(four.images.first());
        QVERIFY(std::max(page.width(), page.height()) <= 1800);
        QCOMPARE(failureOf(QStringLiteral("broken.pdf"), "%PDF-1.4 nothing else"), QStringLiteral("PDF 附件无法打开。"));
    }

    void tallPdfPageRendersAtItsFinalSize()
    {
        // 600 × 6,000 pt: 1,400 wide would be 14,000 high; drawn straight at
        // 180 × 1,800, its edge stays sharp and its page white.
        const MailRadarExtraction tall =
            MailRadarAttachmentProcessor::extract(QStringLiteral("t.pdf"), QStringLiteral("pdf"), pdfPageOf({600, 6000}));
        QCOMPARE(tall.images.size(), 1);
        QImage page;
        QVERIFY(page.loadFromData(tall.images.first().bytes, "JPEG"));
        QCOMPARE(page.size(), QSize(180, 1800));
        const int y = 900;
        QVERIFY2(qGray(page.pixel(86, y)) < 40, "the black half");
        QVERIFY2(qGray(page.pixel(94, y)) > 215, "the white half, sharp");
        QVERIFY(qGray(page.pixel(170, 10)) > 215);
        // A side under one pixel gives no image.
        const MailRadarExtraction sliver =
            MailRadarAttachmentProcessor::extract(QStringLiteral("s.pdf"), QStringLiteral("pdf"), pdfPageOf({3, 14000}));
        QVERIFY(sliver.images.isEmpty());
    }

    void officePackages()
    {
        const QByteArray sheet = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="x"><si><t> 姓名 </t></si><si><t>成绩</t></si></sst>)";
        const QByteArray cells = R"(<worksheet xmlns="x"><sheetData><row><c><v>95</v></c><c><v></v></c></row></sheetData></worksheet>)";
        const MailRadarExtraction workbook = MailRadarAttachmentProcessor::extract(
            QStringLiteral("marks.xlsx"), QStringLiteral("xlsx"),
            zipOf({{"xl/", {}}, {"xl/sharedStrings.xml", sheet}, {"xl/worksheets/sheet1.xml", cells},
                   {"xl/broken.xml", "<a><t>lost"}, {"xl/bad.xml", "<t>\xff</t>"}}));
        QCOMPARE(workbook.text, QStringLiteral("姓名\n成绩\n95\n"));

        QList<QPair<QString, QByteArray>> deck{{"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:t>标题</a:t></p:sld>"}};
        for (int i = 1; i <= 5; ++i)
            deck.append({QStringLiteral("ppt/media/Image%1.PNG").arg(i), imageBytes(40, 30, "png")});
        const MailRadarExtraction slides =
            MailRadarAttachmentProcessor::extract(QStringLiteral("课件.pptx"), QStringLiteral("pptx"), zipOf(deck));
        QCOMPARE(slides.text, QStringLiteral("标题\n"));
        QStringList names;
        for (const AssistantInputAttachment &image : slides.images)
            names.append(image.name);
        QCOMPARE(names, (QStringList{"课件.pptx_image1.jpg", "课件.pptx_image2.jpg", "课件.pptx_image3.jpg"}));
    }

    void officeBombs()
    {
        // An entry declaring 1,000 bytes that inflates to 50 MB.
        const QByteArray bomb = lyingAboutSizes(zipOf({{"word/document.xml", QByteArray(50 * 1024 * 1024, 'a')}}), 1000);
        QCOMPARE(failureOf(QStringLiteral("bomb.docx"), bomb), QStringLiteral("Office 附件解压后体积异常"));
        // Honest entries that together pass 80 MiB.
        const QByteArray many = zipOf({{"a.bin", QByteArray(41 * 1024 * 1024, 'a')}, {"b.bin", QByteArray(41 * 1024 * 1024, 'b')}});
        QCOMPARE(failureOf(QStringLiteral("big.docx"), many), QStringLiteral("Office 附件解压后体积异常"));
        // The reader itself: the first byte beyond the declared size stops it.
        BoundedZipReader reader(lyingAboutSizes(zipOf({{"x", QByteArray(70000, 'x')}}), 10));
        QVERIFY_THROWS_EXCEPTION(ZipLimitError, reader.read(0, 1 << 30, QStringLiteral("too big")));
        QVERIFY(reader.inflatedSoFar() <= 10);
    }

    // A small deck that unpacks into a million nested elements is read up to
    // the nesting it follows, quickly and in little memory, and says that it
    // was read in part; a deck within the bounds does not.
    void outsizedPackagesAreReadInPart()
    {
        const MailRadarExtraction nested = MailRadarAttachmentProcessor::extract(
            QStringLiteral("课件.pptx"), QStringLiteral("pptx"), test::makeNestedElementsPptx(1'000'000));
        QCOMPARE(nested.text, QStringLiteral("第一讲\n"));
        QVERIFY(nested.incomplete);
        const MailRadarExtraction whole = MailRadarAttachmentProcessor::extract(
            QStringLiteral("课件.pptx"), QStringLiteral("pptx"), test::makeTestPptx({QStringLiteral("极限")}));
        QCOMPARE(whole.text, QStringLiteral("第 1 张\n极限\n"));
        QVERIFY(!whole.incomplete);
        // Text past what is sent ends the reading without a word: that is the
        // text's own bound, not the file's.
        const MailRadarExtraction flat = MailRadarAttachmentProcessor::extract(
            QStringLiteral("课件.pptx"), QStringLiteral("pptx"), test::makeFlatGroupsPptx(100'000));
        QCOMPARE(flat.text.size(), 120000);
        QVERIFY(!flat.incomplete);
    }

    void plainText()
    {
        const MailRadarExtraction text =
            MailRadarAttachmentProcessor::extract(QStringLiteral("a.txt"), QStringLiteral("txt"), "ok \xff end");
        QCOMPARE(text.text, QStringLiteral("ok \uFFFD end"));
        const MailRadarExtraction longText = MailRadarAttachmentProcessor::extract(
            QStringLiteral("a.csv"), QStringLiteral("csv"), QByteArray(130000, 'x'));
        QCOMPARE(longText.text.size(), 120000);
    }
};

QTEST_MAIN(TestMailRadarAttachments)
#include "tst_mail_radar_attachments.moc"
