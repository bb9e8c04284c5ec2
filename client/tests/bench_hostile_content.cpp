// Parse time and peak memory of the readers of outside content for the
// shapes senders and pages use against them, at 64 KiB and 1 MiB: what
// opening such a mail costs (MIME, readable text, the sanitised and themed
// document), and what reading such an exam page costs. HTML shapes also run
// through each reader alone ("shape/reader"): the sanitiser with the view's
// style, the readable text, and the timetable and exam page readers.
//
// Each shape runs in a child process of its own, so its peak memory is its
// own and a crash, a stall or a runaway allocation is reported instead of
// ending the run. A shape that takes longer than the limit (default 60 s,
// --limit=<s>) is stopped. Shapes may be named on the command line.

#include "timetable/models/exam_timetable.h"
#include "timetable/models/timetable_data.h"
#include "mail/models/mail_view_rules.h"
#include "mail/services/mail_body_text.h"
#include "mail/services/mail_mime.h"
#include "support/child_measurement.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>

#include <sys/wait.h>

using namespace velmira;

namespace {

QByteArray htmlMail(const QByteArray &html)
{
    return "From: Sender <s@example.test>\r\nTo: alice@zuvi.edu.cn\r\nSubject: hostile\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n"
        + html + "\r\n";
}

// Multiparts nested `depth` deep, one text part beside each level, padded
// with text lines to about `size` bytes. Boundaries "b0", "b1", … "b10": as
// mailers number them, so many are prefixes of others.
QByteArray nestedMultipart(int depth, qsizetype size)
{
    const qsizetype perLevel = qMax<qsizetype>(1, (size - depth * 120) / (depth * 2 + 2));
    const QByteArray line = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod\r\n";
    const QByteArray padding = line.repeated(qMax<qsizetype>(1, perLevel / line.size()));
    QByteArray out = "From: Sender <s@example.test>\r\nTo: alice@zuvi.edu.cn\r\nSubject: nested\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < depth; ++i) {
        const QByteArray boundary = "b" + QByteArray::number(i);
        out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        out += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + padding;
        out += "--" + boundary + "\r\n";
    }
    out += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + padding;
    for (int i = depth - 1; i >= 0; --i)
        out += "--b" + QByteArray::number(i) + "--\r\n" + padding;
    return out;
}

// One multipart of boundary "a" whose parts hold lines that merely start with
// its delimiter ("--ab", "--a0"), as text and in sub-part bodies do.
QByteArray prefixBoundaries(qsizetype size)
{
    const QByteArray part = "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                            "--ab\r\nquoted text\r\n--a0 --a1\r\n--a-- not the end\r\nmore text\r\n";
    return "From: Sender <s@example.test>\r\nTo: alice@zuvi.edu.cn\r\nSubject: prefixes\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
        + part.repeated(size / part.size()) + "--a--\r\n";
}

// An exam page whose tables nest inside the first cell of each other, each
// with a header row a reader accepts.
QString nestedExamTables(qsizetype size)
{
    const QByteArray unit = "<table><tr><th>Course Code</th><th>Exam Date</th><th>Exam Time</th></tr><tr><td>C";
    const qsizetype count = size / unit.size();
    return QString::fromUtf8("<html><body>" + unit.repeated(count)
                             + QByteArray("</td></tr></table>").repeated(count) + "</body></html>");
}

// What opening a whole mail costs the client: the MIME tree, the attachment
// names, the readable text and the document the view loads.
void openMail(const QByteArray &raw)
{
    const mail::MimePart root = mail::parseMime(raw);
    QList<const mail::MimePart *> parts;
    mail::appendFlattened(root, parts);
    qsizetype names = 0;
    for (const mail::MimePart *part : parts) {
        if (part->header("Content-Disposition").value_or(QString()).contains(QLatin1String("attachment")))
            names += part->fileName().size();
    }
    QString plain;
    QString html;
    if (const mail::MimePart *text = mail::firstBodyOfType(root, QStringLiteral("text/plain")))
        plain = text->decodedText();
    if (const mail::MimePart *markup = mail::firstBodyOfType(root, QStringLiteral("text/html")))
        html = markup->decodedText().trimmed();
    const QString readable = plain.trimmed().isEmpty() ? mail::extractReadableHtml(html)
                                                       : mail::normalizeReadableText(plain);
    const QString renderable = mail::buildRenderableHtml(mail::boundedHtmlPart(html).html);
    const QString themed = renderable.isEmpty() ? QString() : mailview::themedHtml(renderable, false);
    std::fprintf(stderr, "    parts=%lld readable=%lld document=%lld names=%lld\n", qlonglong(parts.size()),
                 qlonglong(readable.size()), qlonglong(themed.size()), qlonglong(names));
}

struct Shape {
    QString name;
    std::function<std::function<void()>(qsizetype size)> make;
};

// One element with as many distinct attributes as fit.
QByteArray manyAttributes(qsizetype size)
{
    QByteArray out = "<html><body><div";
    out.reserve(size + 64);
    for (qsizetype i = 0; out.size() < size; ++i)
        out += " a" + QByteArray::number(i, 36) + "=\"\"";
    return out + ">x</div></body></html>";
}

// Markup that a browser reads back differently once it is written out again:
// foreign content, raw text in odd places, templates in select lists.
QByteArray mutationShapes(qsizetype size)
{
    static const QList<QByteArray> payloads = {
        "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>",
        "<svg></p><style><a id=\"</style><iframe src=https://outside.example/></iframe>\"></a></style></svg>",
        "<math></p><style><a title=\"</style><script>alert(1)</script>\"></a></style></math>",
        "<select><template><style><a title=\"</style><object data=x></object>\"></a></style></template></select>",
        "<svg><desc><table><mglyph><style><base href=https://outside.example/></style></mglyph></table></desc></svg>",
        "<noscript><p title=\"</noscript><embed src=x>\"></p></noscript>",
        "<form><math><mtext></form><form><mglyph><style></math><form><input type=password>",
    };
    QByteArray out;
    out.reserve(size + 256);
    for (qsizetype i = 0; out.size() < size; ++i)
        out += "<p>" + payloads.at(i % payloads.size()) + "</p>\n";
    return out;
}

QByteArray repeatedTo(const QByteArray &unit, qsizetype size)
{
    return unit.repeated(qMax<qsizetype>(1, size / unit.size()));
}

// The readers of HTML, each alone.
struct HtmlReader {
    const char *name;
    std::function<void(const QString &)> read;
};

QList<HtmlReader> htmlReaders()
{
    return {
        {"sanitise",
         [](const QString &html) {
             const QString renderable = mail::buildRenderableHtml(html);
             const QString themed = renderable.isEmpty() ? QString() : mailview::themedHtml(renderable, false);
             std::fprintf(stderr, "    document=%lld\n", qlonglong(themed.size()));
         }},
        {"text",
         [](const QString &html) {
             std::fprintf(stderr, "    readable=%lld\n", qlonglong(mail::extractReadableHtml(html).size()));
         }},
        {"timetable",
         [](const QString &html) {
             std::fprintf(stderr, "    semesters=%lld\n", qlonglong(TimetableData::fromHtml(html).semesters.size()));
         }},
        {"exam",
         [](const QString &html) {
             std::fprintf(stderr, "    entries=%lld\n", qlonglong(ExamTimetableData::fromHtml(html).entries.size()));
         }},
    };
}

QList<Shape> shapes()
{
    QList<Shape> list = {
        {"html-deep-closed-div",
         [](qsizetype size) {
             const qsizetype n = size / 11;
             const QByteArray raw =
                 htmlMail(QByteArray("<div>").repeated(n) + "x" + QByteArray("</div>").repeated(n));
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"html-deep-span",
         [](qsizetype size) {
             const qsizetype n = size / 13;
             const QByteArray raw =
                 htmlMail(QByteArray("<span>").repeated(n) + "x" + QByteArray("</span>").repeated(n));
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"html-unclosed-div",
         [](qsizetype size) {
             const QByteArray raw = htmlMail(QByteArray("<div>").repeated(size / 5));
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"html-text",
         [](qsizetype size) {
             // Text-heavy, as a long newsletter: what the parser costs for
             // text alone, and what each pass over it adds.
             const QByteArray paragraph =
                 "<p>lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor</p>\n";
             const QByteArray raw = htmlMail(paragraph.repeated(size / paragraph.size()));
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"mime-prefix-boundaries",
         [](qsizetype size) {
             const QByteArray raw = prefixBoundaries(size);
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"mime-nested-50",
         [](qsizetype size) {
             const QByteArray raw = nestedMultipart(50, size);
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"mime-nested-200",
         [](qsizetype size) {
             const QByteArray raw = nestedMultipart(200, size);
             return std::function<void()>([raw] { openMail(raw); });
         }},
        {"exam-nested-tables",
         [](qsizetype size) {
             const QString html = nestedExamTables(size);
             return std::function<void()>([html] {
                 std::fprintf(stderr, "    entries=%lld\n",
                              qlonglong(ExamTimetableData::fromHtml(html).entries.size()));
             });
         }},
    };
    const QList<std::pair<const char *, std::function<QByteArray(qsizetype)>>> html = {
        {"html-many-attributes", manyAttributes},
        {"html-mutation", mutationShapes},
        {"html-list-items", [](qsizetype size) { return repeatedTo("<li>x", size); }},
        {"html-adoption", [](qsizetype size) { return repeatedTo("<b><i><u>x</b></i></u><p>", size); }},
        {"html-reopened-bold",
         [](qsizetype size) {
             // Each paragraph leaves one more bold for the parser to open again.
             QByteArray out;
             for (qsizetype i = 0; out.size() < size; ++i)
                 out += "<p><b class=c" + QByteArray::number(i) + ">x</p>";
             return out;
         }},
    };
    for (const auto &entry : html) {
        const char *name = entry.first;
        const std::function<QByteArray(qsizetype)> make = entry.second;
        list.append({QString::fromLatin1(name) + QStringLiteral("/mail"), [make](qsizetype size) {
                         const QByteArray raw = htmlMail(make(size));
                         return std::function<void()>([raw] { openMail(raw); });
                     }});
        for (const HtmlReader &reader : htmlReaders()) {
            list.append({QString::fromLatin1(name) + u'/' + QString::fromLatin1(reader.name),
                         [make, read = reader.read](qsizetype size) {
                             const QString source = QString::fromUtf8(make(size));
                             return std::function<void()>([source, read] { read(source); });
                         }});
        }
    }
    return list;
}

QString describe(int status, int limitSeconds)
{
    if (WIFSIGNALED(status)) {
        switch (WTERMSIG(status)) {
        case SIGALRM: return QStringLiteral("stopped after %1 s").arg(limitSeconds);
        case SIGSEGV: return QStringLiteral("crashed (SIGSEGV, stack overflow)");
        case SIGKILL: return QStringLiteral("killed (SIGKILL, out of memory?)");
        case SIGABRT: return QStringLiteral("aborted (SIGABRT, allocation failed?)");
        default: return QStringLiteral("ended by signal %1").arg(WTERMSIG(status));
        }
    }
    return QStringLiteral("exited with %1").arg(WEXITSTATUS(status));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int limitSeconds = 60;
    QStringList wanted;
    for (const QString &argument : app.arguments().mid(1)) {
        if (argument.startsWith(QLatin1String("--limit=")))
            limitSeconds = argument.mid(8).toInt();
        else
            wanted.append(argument);
    }
    // The mail libraries are loaded once here, so no child pays for it.
    openMail(htmlMail("<p>warm</p>"));
    ExamTimetableData::fromHtml(u"<table><tr><td>x</td></tr></table>");

    const QList<qsizetype> sizes = {64 * 1024, 1024 * 1024};
    std::printf("%-32s %8s %12s %12s\n", "shape", "size", "time ms", "peak MiB");
    for (const Shape &shape : shapes()) {
        // A shape is named whole, or all its readers by the shape's name.
        if (!wanted.isEmpty() && !wanted.contains(shape.name) && !wanted.contains(shape.name.section(u'/', 0, 0)))
            continue;
        for (const qsizetype size : sizes) {
            // The input is built first, so only the parse counts.
            const test::ChildMeasurement result = test::measureInChild(unsigned(limitSeconds), [&] {
                return [run = shape.make(size)] {
                    run();
                    return QByteArray();
                };
            });
            if (!result.started)
                return 2;
            const int status = result.status;
            const QString sizeText = size >= 1024 * 1024 ? QStringLiteral("1 MiB") : QStringLiteral("64 KiB");
            if (result.finished) {
                std::printf("%-32s %8s %12.1f %12.1f\n", qPrintable(shape.name), qPrintable(sizeText), result.milliseconds,
                            double(result.peakKib) / 1024.0);
            } else {
                std::printf("%-32s %8s %s\n", qPrintable(shape.name), qPrintable(sizeText),
                            qPrintable(describe(status, limitSeconds)));
            }
        }
    }
    return 0;
}
