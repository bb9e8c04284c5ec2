/*
 * Plays a Moodle site on the fake web: token login, REST calls, browser login with its dashboard,
 * uploads, folder archives and plugin files. The constructor registers the fixed routes,
 * addFolderArchive() and addPluginFile() add theirs on demand, and the handlers answer from what
 * the test has put into the members. REST calls and uploads are checked against a user's token,
 * dashboard and folder pages against a MoodleSession cookie looked up in m_sessions. Scripted
 * answers for token logins, REST functions and uploads are used up one per request and come before
 * the regular checks.
 */
#include "support/fake_course_site.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

namespace velmira::test {

namespace {

const FakeHeaders kJson{{"Content-Type", "application/json; charset=utf-8"}};
const FakeHeaders kHtml{{"Content-Type", "text/html; charset=utf-8"}};

QByteArray encodeJson(const QJsonValue &value)
{
    // QJsonDocument writes only objects and arrays; unwrap a one-element array.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the two brackets: "[null]" has 6 bytes, and mid(1, 4) leaves "null".
    return wrapped.mid(1, wrapped.size() - 2);
}

// application/x-www-form-urlencoded, in order.
QList<QPair<QString, QString>> parseForm(const QByteArray &body)
{
    QList<QPair<QString, QString>> fields;
    // Splitting an empty body would still give one empty piece, and with it a field without a
    // name.
    if (body.isEmpty())
        return fields;
    for (QByteArray pair : body.split('&')) {
        // Must come before the percent-decoding, or a plus sign decoded from %2B would turn into a
        // space as well: "a%2Bb+c" has to give "a+b c".
        pair.replace('+', ' ');
        // Only the first '=' separates, so "a=b=c" is the name "a" with the value "b=c". A pair
        // without one is kept as a name with an empty value.
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        fields.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return fields;
}

// The first field of that name wins. A missing field gives a null string, which compares equal to
// an empty one, so code that must tell the two apart looks at names() instead.
QString formValue(const QList<QPair<QString, QString>> &fields, const QString &name)
{
    for (const auto &[key, value] : fields) {
        if (key == name)
            return value;
    }
    return QString();
}

QHash<QString, QString> requestCookies(const RecordedRequest &request)
{
    QHash<QString, QString> cookies;
    for (const QByteArray &pair : request.header("cookie").split(';')) {
        const qsizetype eq = pair.indexOf('=');
        // Skips pairs without a name or without '='. When a name comes twice the later value
        // stays, because insert() replaces the earlier one.
        if (eq > 0)
            cookies.insert(QString::fromUtf8(pair.left(eq).trimmed()), QString::fromUtf8(pair.mid(eq + 1).trimmed()));
    }
    return cookies;
}

// The site's error shape as finished bytes, for code that answers an exchange itself. errorValue()
// builds the same shape for function handlers, whose result handleRest() encodes.
QByteArray errorDocument(const char *exception, const char *errorcode, const char *message)
{
    return encodeJson(QJsonObject{{QStringLiteral("exception"), QString::fromUtf8(exception)},
                                  {QStringLiteral("errorcode"), QString::fromUtf8(errorcode)},
                                  {QStringLiteral("message"), QString::fromUtf8(message)}});
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // Fills in the default port, so an https address that spells out port 443 has the same origin
    // as one that names no port. Any scheme other than https counts as port 80.
    const auto port = [](const QUrl &u) { return u.port(u.scheme().toLower() == u"https" ? 443 : 80); };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

// How many /my/hop/N routes the constructor registers. m_dashboardHops must not exceed it: with
// 17, hop 16 would redirect to a path that has no route here.
constexpr int kMaxDashboardHops = 16;

// A site answer that is an error document, as a handler's JSON value.
QJsonValue errorValue(const char *exception, const char *errorcode, const QString &message)
{
    return QJsonObject{{QStringLiteral("exception"), QString::fromUtf8(exception)},
                       {QStringLiteral("errorcode"), QString::fromUtf8(errorcode)},
                       {QStringLiteral("message"), message}};
}

QJsonValue missingRecord(const QString &table)
{
    return errorValue("dml_missing_record_exception", "invalidrecord",
                      QStringLiteral("Can't find data record in database table %1.").arg(table));
}

// The indexed fields name[0], name[1], ... of a call, in index order.
QList<QString> indexedFields(const FakeCourseSite::RestCall &call, const QString &name)
{
    QList<QString> values;
    for (int i = 0;; ++i) {
        const QString key = QStringLiteral("%1[%2]").arg(name).arg(i);
        // Asks for the name and not the value, so an index sent with an empty value does not end
        // the list. The first gap does: with [0], [1] and [3] sent, two values come back.
        if (!call.names().contains(key))
            return values;
        values << call.field(key);
    }
}

// The parameter of a header value ("boundary", "name", "filename"), as it
// stands between its quotes or up to the next ";".
QByteArray headerParameter(const QByteArray &value, const QByteArray &name)
{
    const QByteArray needle = name + '=';
    qsizetype at = 0;
    while ((at = value.indexOf(needle, at)) >= 0) {
        // A match counts only at the start or after a space or ';'. In filename="a"; name="b" the
        // search for "name" first hits the end of "filename" and has to go on to the second
        // parameter.
        if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') {
            at += needle.size();
            continue;
        }
        const qsizetype start = at + needle.size();
        if (value.mid(start, 1) == "\"") {
            // The value runs to the next quote, so a ';' between the quotes belongs to it. Escapes
            // are left as they were sent.
            const qsizetype end = value.indexOf('"', start + 1);
            return value.mid(start + 1, end - start - 1);
        }
        const qsizetype end = value.indexOf(';', start);
        return value.mid(start, end < 0 ? -1 : end - start).trimmed();
    }
    return {};
}

// Reads a multipart/form-data body piece by piece: text parts are kept,
// file parts only counted and hashed, so a body of any size passes through
// in a buffer no larger than one piece and a delimiter.
class UploadReader final : public FakeBodySink {
public:
    using Done = std::function<void(FakeCourseSite::Upload)>;

    UploadReader(FakeCourseSite::Upload upload, const QByteArray &contentType, Done done)
        : m_upload(std::move(upload)), m_done(std::move(done))
    {
        // Without a multipart/form-data type that names a boundary the reader starts out Finished:
        // feed() then drops all bytes, and end() reports an upload without parts.
        const QByteArray boundary = headerParameter(contentType, "boundary");
        if (contentType.trimmed().toLower().startsWith("multipart/form-data") && !boundary.isEmpty())
            m_delimiter = "--" + boundary;
        else
            m_state = State::Finished;
    }

    void feed(QByteArrayView bytes) override
    {
        if (m_state == State::Finished)
            return;
        // A piece can end anywhere, even inside a delimiter, so it is joined to what earlier
        // pieces left over before anything is searched.
        m_buffer.append(bytes);
        process();
    }

    void end() override
    {
        // Empties m_done before calling it, so an upload is reported once even if end() is called
        // again. Reporting here and not at the closing delimiter means that a body cut short still
        // yields the parts that were complete by then.
        if (m_done)
            std::exchange(m_done, nullptr)(m_upload);
    }

private:
    // Preamble lasts until the first delimiter. After it AfterDelimiter, Headers and Body take
    // turns for each part, until a delimiter followed by "--" leads to Finished, where further
    // bytes are ignored.
    enum class State { Preamble, AfterDelimiter, Headers, Body, Finished };

    // Works through m_buffer until a state needs more bytes, then returns and leaves the rest for
    // the next feed(). It loops after each change of state because a single piece can hold several
    // whole parts.
    void process()
    {
        for (;;) {
            switch (m_state) {
            case State::Preamble: {
                const qsizetype at = m_buffer.indexOf(m_delimiter);
                if (at < 0) {
                    // The end of the buffer may be the first half of a delimiter, so its last
                    // bytes stay and only older ones are dropped.
                    keepTail(m_delimiter.size());
                    return;
                }
                m_buffer.remove(0, at + m_delimiter.size());
                m_state = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter:
                // Two bytes decide what follows: "--" closes the body, while anything else,
                // normally a line break, leads to the headers of another part.
                if (m_buffer.size() < 2)
                    return;
                m_state = m_buffer.startsWith("--") ? State::Finished : State::Headers;
                m_buffer.remove(0, 2);
                if (m_state == State::Finished) {
                    m_buffer.clear();
                    return;
                }
                break;
            case State::Headers: {
                // A part's headers are read as one block, so nothing is taken out before the empty
                // line that ends them has arrived. Removing end + 4 bytes takes that line away
                // too.
                const qsizetype end = m_buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                startPart(m_buffer.left(end));
                m_buffer.remove(0, end + 4);
                m_state = State::Body;
                break;
            }
            case State::Body: {
                // The line break before a delimiter belongs to the delimiter and not to the
                // content. Searching for both together keeps those two bytes out of a file's size
                // and hash.
                const QByteArray closing = "\r\n" + m_delimiter;
                const qsizetype at = m_buffer.indexOf(closing);
                if (at < 0) {
                    // The last closing.size() - 1 bytes could be the start of a delimiter and must
                    // wait. With a closing of 20 bytes and 100 bytes buffered, 81 go to the part
                    // and 19 stay.
                    const qsizetype safe = m_buffer.size() - (closing.size() - 1);
                    if (safe > 0) {
                        // The view points into m_buffer, so partBytes() has to use the bytes
                        // before remove() shifts them.
                        partBytes(QByteArrayView(m_buffer).first(safe));
                        m_buffer.remove(0, safe);
                    }
                    return;
                }
                partBytes(QByteArrayView(m_buffer).first(at));
                m_buffer.remove(0, at + closing.size());
                finishPart();
                m_state = State::AfterDelimiter;
                break;
            }
            case State::Finished:
                return;
            }
        }
    }

    void keepTail(qsizetype size)
    {
        if (m_buffer.size() > size)
            m_buffer.remove(0, m_buffer.size() - size);
    }

    // Clears all that is kept per part; otherwise the size and hash of one file would run on into
    // the next part.
    void startPart(const QByteArray &head)
    {
        m_disposition.clear();
        m_contentType.clear();
        // Splitting at '\n' leaves a '\r' at the end of a line, which trimmed() takes off the
        // value.
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            if (name == "content-disposition")
                m_disposition = line.mid(colon + 1).trimmed();
            else if (name == "content-type")
                m_contentType = line.mid(colon + 1).trimmed();
        }
        // Only filename= makes a part a file. A content type alone does not, and a part with
        // nothing but filename*= is kept as text.
        m_isFile = m_disposition.contains("filename=");
        m_text.clear();
        m_hash.reset();
        m_size = 0;
    }

    void partBytes(QByteArrayView bytes)
    {
        if (m_isFile) {
            m_hash.addData(bytes);
            m_size += bytes.size();
        } else {
            m_text.append(bytes);
        }
    }

    void finishPart()
    {
        const QString name = QString::fromUtf8(headerParameter(m_disposition, "name"));
        if (!m_isFile) {
            m_upload.fields.append({name, QString::fromUtf8(m_text)});
            return;
        }
        // fileParts counts each file, while the fields set below describe the last one only. A
        // test that expects a single file should therefore check the count as well.
        ++m_upload.fileParts;
        m_upload.fileField = name;
        m_upload.fileDisposition = m_disposition;
        m_upload.fileContentType = m_contentType;
        // Kept as the bytes that were sent; answerUpload() is where they are decoded as UTF-8.
        m_upload.rawFileName = headerParameter(m_disposition, "filename");
        m_upload.size = m_size;
        m_upload.sha256Hex = m_hash.result().toHex();
    }

    FakeCourseSite::Upload m_upload;
    Done m_done;
    QByteArray m_delimiter;
    State m_state = State::Preamble;
    QByteArray m_buffer;
    QByteArray m_disposition;
    QByteArray m_contentType;
    bool m_isFile = false;
    QByteArray m_text;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_size = 0;
};

} // namespace

QString FakeCourseSite::RestCall::field(const QString &name) const
{
    return formValue(fields, name);
}

QStringList FakeCourseSite::RestCall::names() const
{
    QStringList out;
    for (const auto &field : fields)
        out << field.first;
    return out;
}

FakeCourseSite::Scripted FakeCourseSite::Scripted::json(const QJsonValue &value)
{
    return {Kind::Body, 200, encodeJson(value)};
}

FakeCourseSite::FakeCourseSite(FakeWeb &web, QString origin) : m_web(web), m_origin(std::move(origin))
{
    // The handlers capture this, so no request may reach these routes once the site has been
    // destroyed.
    m_web.on(m_origin + QStringLiteral("/login/token.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleTokenLogin(exchange); });
    m_web.on(m_origin + QStringLiteral("/webservice/rest/server.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleRest(exchange); });
    m_web.on(m_origin + QStringLiteral("/login/index.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleLoginPage(exchange); });
    m_web.on(m_origin + QStringLiteral("/my/"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleDashboard(exchange); });
    for (int hop = 1; hop <= kMaxDashboardHops; ++hop) {
        // m_dashboardHops is read per request, so a test can set it after construction. With 3,
        // /my/ leads to hop 1, hops 1 and 2 redirect onwards, and hop 3 shows the page.
        m_web.on(m_origin + QStringLiteral("/my/hop/%1").arg(hop), [this, hop](const std::shared_ptr<FakeExchange> &exchange) {
            if (hop < m_dashboardHops)
                exchange->respond(302, {{"Location", QStringLiteral("/my/hop/%1").arg(hop + 1).toUtf8()}}, "moved");
            else
                answerDashboard(exchange);
        });
    }

    // handleRest() looks functions up in this table and reports names it lacks as unknown. It
    // checks the token before calling a handler, so the handler can rely on the user it is given.
    m_functions.insert(QStringLiteral("core_webservice_get_site_info"), [](const RestCall &, const User &user) {
        return QJsonValue(QJsonObject{{QStringLiteral("sitename"), QStringLiteral("Quorel")},
                                      {QStringLiteral("fullname"), user.fullName},
                                      {QStringLiteral("userid"), user.userId}});
    });
    m_functions.insert(QStringLiteral("core_calendar_get_action_events_by_timesort"),
                       [this](const RestCall &call, const User &) { return timelinePage(call); });
    m_web.on(m_origin + QStringLiteral("/webservice/upload.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) {
                 // The buffered route feeds the whole body as one piece, so it shares its parsing
                 // with streamed uploads. The call to end() is what sends the answer.
                 const std::unique_ptr<FakeBodySink> reader = uploadReader(exchange, false);
                 reader->feed(exchange->request().body);
                 reader->end();
             });
    installActivityFunctions();
}

const FakeCourseSite::User *FakeCourseSite::userWithToken(const QString &token) const
{
    for (const User &candidate : m_users) {
        // Users with an empty token are passed over; otherwise a request that sends no token would
        // be taken for one of them.
        if (!candidate.token.isEmpty() && candidate.token == token)
            return &candidate;
    }
    return nullptr;
}

void FakeCourseSite::addAssignment(qint64 courseId, const QJsonObject &assignment, bool listedInCourse)
{
    m_assignments.append({courseId, assignment, listedInCourse});
}

void FakeCourseSite::stallClientBytesAfter(qint64 bytes)
{
    m_web.proxy().stallTunnelsAfter(QUrl(m_origin).host(), bytes);
}

QJsonValue FakeCourseSite::courseModule(const RestCall &call) const
{
    // One handler serves both functions. Looked up by id, cmid is enough; otherwise the module
    // name and the instance must both match, since modules of different types can have the same
    // instance number.
    const bool byId = call.function() == u"core_course_get_course_module";
    for (const CourseModule &module : m_modules) {
        const bool matches = byId ? module.id == call.field(QStringLiteral("cmid")).toLongLong()
                                  : module.modname == call.field(QStringLiteral("module"))
                && module.instance == call.field(QStringLiteral("instance")).toLongLong();
        if (matches) {
            return QJsonObject{{QStringLiteral("cm"), QJsonObject{{QStringLiteral("id"), module.id},
                                                                  {QStringLiteral("course"), module.course},
                                                                  {QStringLiteral("modname"), module.modname},
                                                                  {QStringLiteral("instance"), module.instance}}},
                               {QStringLiteral("warnings"), QJsonArray()}};
        }
    }
    return missingRecord(QStringLiteral("course_modules"));
}

QJsonValue FakeCourseSite::assignments(const RestCall &call) const
{
    const QList<QString> filter = indexedFields(call, QStringLiteral("courseids"));
    // The map groups by course and puts the courses in ascending id order, whatever order the
    // assignments were added in. A course with nothing to show is left out and does not appear
    // with an empty list.
    std::map<qint64, QJsonArray> byCourse;
    for (const ListedAssignment &entry : m_assignments) {
        // Without courseids every assignment is returned. With them an assignment must belong to a
        // named course and be marked as listed, so one added with listedInCourse false shows up in
        // unfiltered calls only.
        if (!filter.isEmpty() && (!entry.listed || !filter.contains(QString::number(entry.course))))
            continue;
        byCourse[entry.course].append(entry.assignment);
    }
    QJsonArray courses;
    for (const auto &[course, list] : byCourse)
        courses.append(QJsonObject{{QStringLiteral("id"), course}, {QStringLiteral("assignments"), list}});
    return QJsonObject{{QStringLiteral("courses"), courses}, {QStringLiteral("warnings"), QJsonArray()}};
}

QJsonValue FakeCourseSite::quizAttemptData(const RestCall &call)
{
    const qint64 attemptId = call.field(QStringLiteral("attemptid")).toLongLong();
    const int page = call.field(QStringLiteral("page")).toInt();
    for (const auto &[quizId, quiz] : m_quizzes) {
        for (const QJsonObject &attempt : quiz.attempts) {
            if (attempt.value(u"id").toInteger() != attemptId)
                continue;
            // The empty list is refused even with endlessPages, because the modulo below would
            // divide by zero.
            if (quiz.pages.isEmpty() || (!quiz.endlessPages && page >= quiz.pages.size()) || page < 0)
                return errorValue("moodle_exception", "Invalid page number", QStringLiteral("Invalid page number"));
            // The last page reports -1: with 3 pages, page 1 names 2 as the next and page 2 names
            // -1. With endlessPages the number keeps rising and the questions repeat, so page 4
            // shows pages[1] again.
            const int next = quiz.endlessPages ? page + 1 : (page + 1 < quiz.pages.size() ? page + 1 : -1);
            return QJsonObject{{QStringLiteral("attempt"), attempt},
                               {QStringLiteral("messages"), QJsonArray()},
                               {QStringLiteral("nextpage"), next},
                               {QStringLiteral("questions"), quiz.pages[page % quiz.pages.size()]},
                               {QStringLiteral("warnings"), QJsonArray()}};
        }
    }
    return missingRecord(QStringLiteral("quiz_attempts"));
}

QJsonValue FakeCourseSite::quizAnswers(const RestCall &call)
{
    const qint64 attemptId = call.field(QStringLiteral("attemptid")).toLongLong();
    // Only mod_quiz_process_attempt can finish an attempt, and only with finishattempt=1; any
    // other call counts as saving. The answers themselves are not stored in the quiz, but the call
    // that carried them is in m_restCalls.
    const bool finishing = call.function() == u"mod_quiz_process_attempt"
        && call.field(QStringLiteral("finishattempt")) == u"1";
    for (auto &[quizId, quiz] : m_quizzes) {
        for (QJsonObject &attempt : quiz.attempts) {
            if (attempt.value(u"id").toInteger() != attemptId)
                continue;
            // Any state but "inprogress" counts as closed. Since finishing changes the stored
            // attempt, a second finish or a late save ends up here.
            if (attempt.value(u"state").toString() != u"inprogress")
                return errorValue("moodle_exception", "attemptalreadyclosed",
                                  QStringLiteral("This quiz attempt has already been finished."));
            if (finishing) {
                attempt.insert(QStringLiteral("state"), QStringLiteral("finished"));
                return QJsonObject{{QStringLiteral("state"), QStringLiteral("finished")},
                                   {QStringLiteral("warnings"), QJsonArray()}};
            }
            return QJsonObject{{QStringLiteral("status"), true}, {QStringLiteral("warnings"), QJsonArray()}};
        }
    }
    return missingRecord(QStringLiteral("quiz_attempts"));
}

void FakeCourseSite::installActivityFunctions()
{
    const auto modules = [this](const RestCall &call, const User &) { return courseModule(call); };
    m_functions.insert(QStringLiteral("core_course_get_course_module"), modules);
    m_functions.insert(QStringLiteral("core_course_get_course_module_by_instance"), modules);

    m_functions.insert(QStringLiteral("mod_assign_get_assignments"),
                       [this](const RestCall &call, const User &) { return assignments(call); });
    m_functions.insert(QStringLiteral("mod_assign_get_submission_status"), [this](const RestCall &call, const User &) {
        const auto status = m_submissionStatus.constFind(call.field(QStringLiteral("assignid")).toLongLong());
        return status == m_submissionStatus.cend() ? missingRecord(QStringLiteral("assign")) : QJsonValue(*status);
    });
    // The empty array stands for a save without warnings. Nothing is stored, so a test checks what
    // was submitted through restCallsOf().
    m_functions.insert(QStringLiteral("mod_assign_save_submission"),
                       [](const RestCall &, const User &) { return QJsonValue(QJsonArray()); });
    m_functions.insert(QStringLiteral("core_files_get_unused_draft_itemid"), [this](const RestCall &, const User &user) {
        // The item id is counted up before use, so two calls get different ids. contextid follows
        // the same rule as in answerUpload(), which keeps both answers consistent for a user.
        return QJsonValue(QJsonObject{{QStringLiteral("component"), QStringLiteral("user")},
                                      {QStringLiteral("contextid"), user.userId + 1000},
                                      {QStringLiteral("itemid"), ++m_nextDraftItem},
                                      {QStringLiteral("filepath"), QStringLiteral("/")},
                                      {QStringLiteral("filename"), QString()},
                                      {QStringLiteral("warnings"), QJsonArray()}});
    });

    m_functions.insert(QStringLiteral("mod_forum_get_forums_by_courses"), [this](const RestCall &call, const User &) {
        const QList<QString> courses = indexedFields(call, QStringLiteral("courseids"));
        QJsonArray forums;
        for (const auto &[course, forum] : m_forums) {
            // A call without courseids gets an empty list, unlike assignments(), where a missing
            // filter means all courses.
            if (courses.contains(QString::number(course)))
                forums.append(forum);
        }
        return QJsonValue(forums);
    });
    m_functions.insert(QStringLiteral("mod_forum_get_forum_access_information"), [this](const RestCall &call, const User &) {
        return QJsonValue(m_forumAccess.value(call.field(QStringLiteral("forumid")).toLongLong()));
    });
    m_functions.insert(QStringLiteral("mod_forum_get_forum_discussions_paginated"), [this](const RestCall &call, const User &) {
        const QJsonArray all = m_discussions.value(call.field(QStringLiteral("forumid")).toLongLong());
        const int page = call.field(QStringLiteral("page")).toInt();
        const int perPage = call.field(QStringLiteral("perpage")).toInt();
        QJsonArray discussions;
        // Pages count from 0, so page 2 with perpage 10 starts at index 20. A page past the end,
        // an unknown forum or a missing perpage gives an empty list and no error.
        for (int i = page * perPage; i < all.size() && discussions.size() < perPage; ++i)
            discussions.append(all[i]);
        return QJsonValue(QJsonObject{{QStringLiteral("discussions"), discussions}, {QStringLiteral("warnings"), QJsonArray()}});
    });
    m_functions.insert(QStringLiteral("mod_forum_get_discussion_posts"), [this](const RestCall &call, const User &) {
        const auto posts = m_posts.constFind(call.field(QStringLiteral("discussionid")).toLongLong());
        if (posts == m_posts.cend())
            return missingRecord(QStringLiteral("forum_discussions"));
        return QJsonValue(QJsonObject{{QStringLiteral("posts"), *posts}, {QStringLiteral("warnings"), QJsonArray()}});
    });

    m_functions.insert(QStringLiteral("mod_quiz_get_user_attempts"), [this](const RestCall &call, const User &) {
        const auto quiz = m_quizzes.find(call.field(QStringLiteral("quizid")).toLongLong());
        if (quiz == m_quizzes.end())
            return missingRecord(QStringLiteral("quiz"));
        const bool unfinishedOnly = call.field(QStringLiteral("status")) == u"unfinished";
        QJsonArray attempts;
        for (const QJsonObject &attempt : quiz->second.attempts) {
            // "unfinished" lets every state but "finished" through, not just "inprogress". Any
            // other status value returns all attempts.
            if (!unfinishedOnly || attempt.value(u"state").toString() != u"finished")
                attempts.append(attempt);
        }
        QJsonObject answer{{QStringLiteral("attempts"), attempts}, {QStringLiteral("warnings"), QJsonArray()}};
        if (!quiz->second.messages.isEmpty())
            answer.insert(QStringLiteral("messages"), quiz->second.messages);
        return QJsonValue(answer);
    });
    m_functions.insert(QStringLiteral("mod_quiz_get_attempt_data"),
                       [this](const RestCall &call, const User &) { return quizAttemptData(call); });
    m_functions.insert(QStringLiteral("mod_quiz_start_attempt"), [this](const RestCall &call, const User &user) {
        const auto quiz = m_quizzes.find(call.field(QStringLiteral("quizid")).toLongLong());
        if (quiz == m_quizzes.end())
            return missingRecord(QStringLiteral("quiz"));
        // The new id is one above the highest in this quiz, but at least 500: a first attempt gets
        // 500, and after ids 12 and 700 comes 701.
        qint64 id = 500;
        for (const QJsonObject &attempt : quiz->second.attempts)
            id = std::max(id, attempt.value(u"id").toInteger() + 1);
        const QJsonObject attempt{{QStringLiteral("id"), id},
                                  {QStringLiteral("quiz"), quiz->first},
                                  {QStringLiteral("userid"), user.userId},
                                  {QStringLiteral("state"), QStringLiteral("inprogress")}};
        // Stored as well as returned, so that later calls which save answers or finish the attempt
        // find it.
        quiz->second.attempts.append(attempt);
        return QJsonValue(QJsonObject{{QStringLiteral("attempt"), attempt}, {QStringLiteral("warnings"), QJsonArray()}});
    });
    const auto answers = [this](const RestCall &call, const User &) { return quizAnswers(call); };
    m_functions.insert(QStringLiteral("mod_quiz_save_attempt"), answers);
    m_functions.insert(QStringLiteral("mod_quiz_process_attempt"), answers);
}

std::unique_ptr<FakeBodySink> FakeCourseSite::uploadReader(const std::shared_ptr<FakeExchange> &exchange,
                                                           bool closeAfter)
{
    const RecordedRequest &request = exchange->request();
    const QUrlQuery query(request.url);
    Upload upload;
    // Token, item id and file path are read from the URL. Fields of the same name in the body only
    // end up in upload.fields and do not affect the answer.
    upload.token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    upload.itemId = query.queryItemValue(QStringLiteral("itemid"), QUrl::FullyDecoded);
    upload.filePath = query.queryItemValue(QStringLiteral("filepath"), QUrl::FullyDecoded);
    // The copy of exchange held by the callback keeps it available until the body has been read.
    // The upload is recorded before it is judged, so m_uploads also holds refused and scripted
    // ones.
    return std::make_unique<UploadReader>(upload, request.header("content-type"), [=](Upload read) {
        m_uploads.append(read);
        answerUpload(exchange, read, closeAfter);
    });
}

void FakeCourseSite::answerUpload(const std::shared_ptr<FakeExchange> &exchange, const Upload &upload,
                                  bool closeAfter)
{
    const FakeHeaders extra = closeAfter ? FakeHeaders{{"Connection", "close"}} : FakeHeaders{};
    // Scripts come before the token and file checks, so a scripted failure does not depend on a
    // valid upload.
    if (!m_uploadScripts.isEmpty()) {
        play(exchange, m_uploadScripts.takeFirst(), extra);
        return;
    }
    const User *user = userWithToken(upload.token);
    // Refusals are sent with status 200 and an error document, so a client has to read the body to
    // notice them.
    if (exchange->request().method != "POST" || !user) {
        exchange->respond(200, kJson + extra,
                          errorDocument("moodle_exception", "invalidtoken", "Invalid token - token not found"));
        return;
    }
    if (upload.fileParts == 0) {
        exchange->respond(200, kJson + extra, errorDocument("moodle_exception", "nofile", "No file was uploaded"));
        return;
    }
    // Describes the stored file from what was sent. The license is the value of the first text
    // field, whatever its name; value(0) gives an empty pair when there is none.
    const QJsonObject stored{{QStringLiteral("component"), QStringLiteral("user")},
                             {QStringLiteral("contextid"), user->userId + 1000},
                             {QStringLiteral("userid"), QString::number(user->userId)},
                             {QStringLiteral("filearea"), QStringLiteral("draft")},
                             {QStringLiteral("filename"), QString::fromUtf8(upload.rawFileName)},
                             {QStringLiteral("filepath"), upload.filePath},
                             {QStringLiteral("itemid"), upload.itemId.toLongLong()},
                             {QStringLiteral("license"), upload.fields.value(0).second},
                             {QStringLiteral("author"), user->fullName},
                             {QStringLiteral("source"), QString()}};
    exchange->respond(200, kJson + extra, encodeJson(QJsonArray{stored}));
}

// Has the upload body read piece by piece as it arrives instead of as a whole, which suits large
// files because UploadReader keeps no file content. The answers then also carry "Connection:
// close".
void FakeCourseSite::streamUploads()
{
    m_web.onStream(m_origin + QStringLiteral("/webservice/upload.php"),
                   [this](const std::shared_ptr<FakeExchange> &exchange) { return uploadReader(exchange, true); });
}

// Carries out one scripted answer. Only the Status and Body kinds send extraHeaders; the others
// use kJson alone or send no answer.
void FakeCourseSite::play(const std::shared_ptr<FakeExchange> &exchange, const Scripted &scripted,
                          const FakeHeaders &extraHeaders)
{
    switch (scripted.kind) {
    case Scripted::Kind::Status:
    case Scripted::Kind::Body:
        exchange->respond(scripted.status, kJson + extraHeaders, scripted.body);
        break;
    // Neither answers nor closes the exchange, which lets a test reach the client's own timeout.
    case Scripted::Kind::Silence:
        break;
    case Scripted::Kind::Reset:
        exchange->closeAbruptly();
        break;
    case Scripted::Kind::Endless:
        // The FakeWeb helpers used here and below return a handler, which is called at once with
        // this exchange.
        FakeWeb::endless(scripted.body, std::chrono::milliseconds(0), kJson)(exchange);
        break;
    case Scripted::Kind::Declared:
        FakeWeb::stallAfter(scripted.body, scripted.declaredLength, kJson)(exchange);
        break;
    case Scripted::Kind::Broken:
        FakeWeb::brokenBody(scripted.framing, scripted.body, kJson)(exchange);
        break;
    }
}

void FakeCourseSite::handleTokenLogin(const std::shared_ptr<FakeExchange> &exchange)
{
    // Counted before scripts and checks, so scripted and refused logins are included.
    ++m_tokenLogins;
    if (!m_tokenScripts.isEmpty()) {
        play(exchange, m_tokenScripts.takeFirst());
        return;
    }
    if (exchange->request().method != "POST") {
        exchange->respond(405, kJson, "{}");
        return;
    }
    const auto fields = parseForm(exchange->request().body);
    // Checked before the user, so a wrong service is reported even when the password is wrong too.
    if (formValue(fields, QStringLiteral("service")) != u"moodle_mobile_app") {
        exchange->respond(200, kJson,
                          R"j({"error":"Web service is not available (it doesn't exist or might be disabled)","errorcode":"servicenotavailable"})j");
        return;
    }
    const auto user = m_users.constFind(formValue(fields, QStringLiteral("username")));
    // An unknown user and a wrong password get the same answer. The test for cend() must stay
    // first, because the iterator is dereferenced right after it.
    if (user == m_users.cend() || user->password != formValue(fields, QStringLiteral("password"))) {
        exchange->respond(200, kJson,
                          R"({"error":"Invalid login, please try again","errorcode":"invalidlogin","stacktrace":null,"debuginfo":null})");
        return;
    }
    exchange->respond(200, kJson, encodeJson(QJsonObject{{QStringLiteral("token"), user->token},
                                                         {QStringLiteral("privatetoken"), QJsonValue::Null}}));
}

void FakeCourseSite::handleRest(const std::shared_ptr<FakeExchange> &exchange)
{
    RestCall call;
    call.fields = parseForm(exchange->request().body);
    // Recorded before any check, so restCallsOf() also shows calls that were scripted, refused or
    // unknown.
    m_restCalls.append(call);
    const QString function = call.function();

    // Scripts are kept per function and used one per call; when they run out, the regular answer
    // returns. With one script a test can make the first call fail and its retry succeed.
    auto script = m_functionScripts.find(function);
    if (script != m_functionScripts.end() && !script->isEmpty()) {
        play(exchange, script->takeFirst());
        return;
    }
    if (exchange->request().method != "POST" || call.field(QStringLiteral("moodlewsrestformat")) != u"json") {
        exchange->respond(400, kJson, "{}");
        return;
    }
    // The token is checked before the function name, so an unknown function called with a bad
    // token is reported as invalidtoken.
    const User *user = userWithToken(call.token());
    if (!user) {
        exchange->respond(200, kJson, errorDocument("moodle_exception", "invalidtoken", "Invalid token - token not found"));
        return;
    }
    const auto handler = m_functions.constFind(function);
    if (handler == m_functions.cend()) {
        exchange->respond(200, kJson,
                          errorDocument("dml_missing_record_exception", "invalidrecord",
                                        "Can't find data record in database table external_functions."));
        return;
    }
    // An error that a handler made with errorValue() leaves here with status 200 like any other
    // result.
    exchange->respond(200, kJson, encodeJson((*handler)(call, *user)));
}

QJsonValue FakeCourseSite::timelinePage(const RestCall &call) const
{
    const qint64 after = call.field(QStringLiteral("aftereventid")).toLongLong();
    const int limit = call.field(QStringLiteral("limitnum")).toInt();
    qsizetype start = 0;
    // The page starts after the event the cursor names: with events 11, 12 and 13, aftereventid 12
    // gives only 13. An unknown id leaves start at the end and gives an empty page. With
    // m_ignoreCursor each call starts from the first event, so a client that keeps paging gets the
    // same events again.
    if (!m_ignoreCursor && after > 0) {
        start = m_events.size();
        for (qsizetype i = 0; i < m_events.size(); ++i) {
            if (m_events[i].value(u"id").toInteger() == after)
                start = i + 1;
        }
    }
    QJsonArray events;
    for (qsizetype i = start; i < m_events.size() && events.size() < limit; ++i)
        events.append(m_events[i]);
    QJsonObject page{{QStringLiteral("events"), events},
                     {QStringLiteral("firstid"), events.isEmpty() ? 0 : events.first()[u"id"].toInteger()},
                     {QStringLiteral("lastid"), events.isEmpty() ? 0 : events.last()[u"id"].toInteger()}};
    // The key is sent only when the test has set a value, so both forms of the answer can be
    // tried.
    if (m_canLoadMore)
        page.insert(QStringLiteral("canloadmore"), *m_canLoadMore);
    return page;
}

// Creates a session without a user. The login page passes its form token; a session made after
// signing in gets an empty one, which handleLoginPage() refuses, so it cannot be used to log in
// again.
QString FakeCourseSite::newSession(const QString &loginToken)
{
    const QString id = QStringLiteral("sess%1").arg(m_nextSession++);
    m_sessions.insert(id, BrowserSession{loginToken, std::nullopt});
    return id;
}

void FakeCourseSite::handleLoginPage(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    if (request.method == "GET") {
        // Follows the session counter, so each login page has a token of its own and one
        // remembered from an earlier page does not fit the new session.
        const QString loginToken = QStringLiteral("lt%1x").arg(m_nextSession * 7919);
        const QString session = newSession(loginToken);
        FakeHeaders headers = kHtml;
        headers.append({"Set-Cookie", "MoodleSession=" + session.toUtf8() + "; path=/; secure; HttpOnly; SameSite=None"});
        for (const QByteArray &line : m_loginPageCookies)
            headers.append({"Set-Cookie", line});
        // Both values go into a single arg() call, so a "%1" within the inserted text is not
        // replaced again.
        const QString page = QStringLiteral(
                                 "<!DOCTYPE html><html><head><title>Quorel: 登录</title></head><body>"
                                 "<form action=\"%1/login/index.php\" method=\"post\" id=\"login\">%2"
                                 "<input type=\"text\" name=\"username\"><input type=\"password\" name=\"password\">"
                                 "</form></body></html>")
                                 .arg(m_origin, m_tokenMarkup.arg(loginToken));
        exchange->respond(200, headers, page.toUtf8());
        return;
    }
    if (request.method != "POST") {
        exchange->respond(405, kHtml, "");
        return;
    }
    const auto fields = parseForm(request.body);
    const QString sessionId = requestCookies(request).value(QStringLiteral("MoodleSession"));
    const auto session = m_sessions.constFind(sessionId);
    const auto user = m_users.constFind(formValue(fields, QStringLiteral("username")));
    // The session must be known and its own form token must come back, besides the right user and
    // password. The check for an empty token is needed because a missing logintoken field reads as
    // empty and would equal the empty token of a signed-in session.
    const bool accepted = session != m_sessions.cend() && !session->loginToken.isEmpty()
        && session->loginToken == formValue(fields, QStringLiteral("logintoken")) && user != m_users.cend()
        && user->password == formValue(fields, QStringLiteral("password"));
    if (!accepted) {
        // A refused login is a redirect back to the login page and not an error status, so the
        // client can tell it from a success by the target.
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    ++m_browserLogins;
    // A signed-in user gets a fresh session id, as the site does against fixation.
    m_sessions.remove(sessionId);
    // m_sessions has changed by now, so the session iterator must not be used any more. user
    // points into m_users and stays valid.
    const QString fresh = newSession(QString());
    m_sessions[fresh].user = user.key();
    exchange->respond(m_loginPostStatus,
                      {{"Location", (m_origin + QStringLiteral("/my/")).toUtf8()},
                       {"Set-Cookie", "MoodleSession=" + fresh.toUtf8() + "; path=/; secure; HttpOnly; SameSite=None"},
                       {"Set-Cookie", "MOODLEID1_=" + QUrl::toPercentEncoding(user.key())
                                          + "; expires=Fri, 01 Jan 2100 00:00:00 GMT; path=/; secure"}},
                      "");
}

void FakeCourseSite::handleDashboard(const std::shared_ptr<FakeExchange> &exchange)
{
    // Holds a single request, as the flag clears itself. Nothing is checked yet: the request is
    // judged by the sessions that exist when releaseHeldDashboard() sends it through here again.
    if (m_holdDashboard) {
        m_holdDashboard = false;
        m_heldDashboard = exchange;
        return;
    }
    const auto session = m_sessions.constFind(requestCookies(exchange->request()).value(QStringLiteral("MoodleSession")));
    // A session that has only seen the login page exists but has no user, and is sent to the login
    // page just like an unknown one.
    if (session == m_sessions.cend() || !session->user) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    if (m_dashboardHops > 0) {
        exchange->respond(302, {{"Location", "/my/hop/1"}}, "moved");
        return;
    }
    answerDashboard(exchange);
}

void FakeCourseSite::addFolderArchive(qint64 cmid, const QString &name, const QByteArray &zip)
{
    m_folderArchives.insert(cmid, {name, zip});
    // All folders share this route; handleFolderDownload() picks the archive by the id in the
    // query.
    m_web.on(m_origin + QStringLiteral("/mod/folder/download_folder.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleFolderDownload(exchange); });
}

void FakeCourseSite::addPluginFile(const QString &path, const QByteArray &mimeType, const QByteArray &bytes)
{
    const QString name = path.section(u'/', -1);
    // Each file gets two routes: the one under /webservice wants a token in the query, the other a
    // signed-in browser session. Neither accepts the other's proof.
    for (const bool webService : {false, true}) {
        QUrl url(m_origin);
        // setPath() expects the path unencoded, and the route is then registered in encoded form.
        // A path that is already encoded would have its '%' encoded a second time.
        url.setPath((webService ? QStringLiteral("/webservice/pluginfile.php") : QStringLiteral("/pluginfile.php")) + path);
        m_web.on(url.toString(QUrl::FullyEncoded), [this, webService, name, mimeType, bytes](
                                                       const std::shared_ptr<FakeExchange> &exchange) {
            handlePluginFile(exchange, webService, name, mimeType, bytes);
        });
    }
}

void FakeCourseSite::handlePluginFile(const std::shared_ptr<FakeExchange> &exchange, bool webService,
                                      const QString &name, const QByteArray &mimeType, const QByteArray &bytes)
{
    const QUrlQuery query(exchange->request().url);
    bool allowed = false;
    if (webService) {
        allowed = userWithToken(query.queryItemValue(QStringLiteral("token"))) != nullptr;
    } else {
        const auto session =
            m_sessions.constFind(requestCookies(exchange->request()).value(QStringLiteral("MoodleSession")));
        allowed = session != m_sessions.cend() && session->user;
    }
    // Both routes refuse with a redirect to the login page, so a client that follows it receives a
    // page of HTML in place of the file.
    if (!allowed) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    const bool download = query.queryItemValue(QStringLiteral("forcedownload")) == u"1";
    QByteArray ascii;
    // The plain filename gets '_' for each UTF-16 unit outside ASCII and for quotes and
    // backslashes, which would break the quoted text. "作业1.pdf" becomes "__1.pdf", while filename*
    // carries the full name.
    for (QChar c : name)
        ascii += c.unicode() < 0x80 && c != u'"' && c != u'\\' ? char(c.unicode()) : '_';
    exchange->respond(200,
                      {{"Content-Type", mimeType},
                       {"Content-Disposition", QByteArray(download ? "attachment" : "inline") + "; filename=\"" + ascii
                                                   + "\"; filename*=UTF-8''" + QUrl::toPercentEncoding(name)}},
                      bytes);
}

void FakeCourseSite::handleFolderDownload(const std::shared_ptr<FakeExchange> &exchange)
{
    // Only a browser session opens this download; a token in the query is not looked at.
    const auto session = m_sessions.constFind(requestCookies(exchange->request()).value(QStringLiteral("MoodleSession")));
    if (session == m_sessions.cend() || !session->user) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    // An id that is missing or not a number reads as 0 and normally ends in the 404 below.
    const qint64 cmid = QUrlQuery(exchange->request().url).queryItemValue(QStringLiteral("id")).toLongLong();
    const auto archive = m_folderArchives.constFind(cmid);
    if (archive == m_folderArchives.cend()) {
        exchange->respond(404, kHtml, "<!DOCTYPE html><html><body>Invalid course module ID</body></html>");
        return;
    }
    QByteArray ascii;
    for (QChar c : archive->first)
        ascii += c.unicode() < 0x80 && c != u'"' && c != u'\\' ? char(c.unicode()) : '_';
    exchange->respond(200,
                      {{"Content-Type", "application/zip"},
                       {"Content-Disposition", "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''"
                                                   + QUrl::toPercentEncoding(archive->first)}},
                      archive->second);
}

void FakeCourseSite::answerDashboard(const std::shared_ptr<FakeExchange> &exchange)
{
    // Checked here too because the last /my/hop/N route calls this method without
    // handleDashboard(). A client that lost its cookie during the redirects lands on the login
    // page.
    const auto session = m_sessions.constFind(requestCookies(exchange->request()).value(QStringLiteral("MoodleSession")));
    if (session == m_sessions.cend() || !session->user) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    const QString page = QStringLiteral("<!DOCTYPE html><html><body><h1>仪表盘</h1><p>%1</p>"
                                        "<a href=\"%2/login/logout.php?sesskey=k1\">退出</a></body></html>")
                             .arg(m_users.value(*session->user).fullName, m_origin);
    exchange->respond(m_dashboardStatus, kHtml, page.toUtf8());
}

void FakeCourseSite::releaseHeldDashboard()
{
    // Clears m_heldDashboard before answering, so a second call does nothing. The request can be
    // held again if the test has set m_holdDashboard in the meantime.
    if (auto held = std::exchange(m_heldDashboard, nullptr))
        handleDashboard(held);
}

QList<FakeCourseSite::RestCall> FakeCourseSite::restCallsOf(const QString &function) const
{
    QList<RestCall> out;
    for (const RestCall &call : m_restCalls) {
        if (call.function() == function)
            out.append(call);
    }
    return out;
}

// Gives no user both for an unknown session and for one that has not signed in.
std::optional<QString> FakeCourseSite::browserUser(const QString &sessionCookie) const
{
    const auto session = m_sessions.constFind(sessionCookie);
    if (session == m_sessions.cend())
        return std::nullopt;
    return session->user;
}

// Lists the requests to other origins that carry the token in their address, a header value or the
// body. The token is searched for as it stands, so a test should use one of letters and digits,
// which encoding leaves alone. It must not be empty, because empty text is contained in every
// request.
QStringList FakeCourseSite::tokenLeaks(const QString &token) const
{
    QStringList leaks;
    const QUrl site(m_origin);
    const QByteArray needle = token.toUtf8();
    for (const RecordedRequest &request : m_web.requests()) {
        if (sameOrigin(request.url, site))
            continue;
        bool carries = request.url.toString(QUrl::FullyEncoded).contains(token) || request.body.contains(needle);
        for (const auto &header : request.headers)
            carries = carries || header.second.contains(needle);
        if (carries)
            leaks << request.url.toString();
    }
    return leaks;
}

} // namespace velmira::test
