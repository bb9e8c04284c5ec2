#pragma once

#include "config/app_config.h"
#include "support/fake_gateway.h"

#include <QByteArray>
#include <QUrl>

namespace velmira::test {

// Two offices as the gateway's directory lists them: the registry with a
// mailbox, a contact person and a teacher, and the library whose second
// mailbox is that teacher's address.
inline QByteArray sampleDirectoryOrganizations()
{
    return QStringLiteral(
               "{\"organizations\":["
               "{\"id\":\"ar\",\"category\":\"administration\",\"name_cn\":\"教务处\",\"name_en\":\"Academic Registry\","
               "\"short_name\":\"AR\",\"office\":\"行政楼 201\",\"emails\":[\"ar@zuvi.edu.cn\"],"
               "\"contacts\":[{\"name_cn\":\"张敏\",\"name_en\":\"Zhang Min\",\"office\":\"行政楼 203\","
               "\"emails\":[\"zhangmin@zuvi.edu.cn\"]}],"
               "\"staff\":[{\"name\":\"王建国\",\"email\":\"wangjg@zuvi.edu.cn\",\"title\":\"教授\","
               "\"unit_names\":[\"教务处\"]}]},"
               "{\"id\":\"lib\",\"category\":\"administration\",\"name_cn\":\"图书馆\",\"name_en\":\"Library\","
               "\"office\":\"图书馆一楼\",\"emails\":[\"library@zuvi.edu.cn\",\"wangjg@zuvi.edu.cn\"]}]}")
        .toUtf8();
}

// The gateway's directory on the test web: the sample offices and one
// teacher the search finds, 王小明 (讲师, 数学系).
struct DirectoryPeer {
    FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
    FakeGateway gateway{web, AppConfig::syncServiceBaseUrl()};

    DirectoryPeer()
    {
        gateway.setDirectoryOrganizations(sampleDirectoryOrganizations());
        FakeGateway::DirectoryTeacher teacher;
        teacher.name = QStringLiteral("王小明");
        teacher.email = QStringLiteral("wangxm@zuvi.edu.cn");
        teacher.title = QStringLiteral("讲师");
        teacher.unitNames = {QStringLiteral("数学系")};
        gateway.directoryTeachers() << teacher;
    }
    int organizationLoads() const { return gateway.requestCount(FakeGateway::Endpoint::DirectoryOrganizations); }
};

} // namespace velmira::test
