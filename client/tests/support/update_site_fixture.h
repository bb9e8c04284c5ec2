#pragma once

#include "services/app_version_service.h"
#include "services/native_actions.h"
#include "state/app_update_controller.h"
#include "support/fake_clock.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/fake_web.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace velmira::test {

// The maker's update website on a fresh fake web for each test function, and
// the native actions the website driver opens its download page through (into
// `m_opener`, with known folders below a temporary root). A test class derives
// from it, calls startUpdateSite() in init() and stopUpdateSite() in cleanup().
class UpdateSiteFixture {
protected:
    static inline const QString kManifestUrl = QStringLiteral("https://www.velmira-app.cn/updates/latest.json");

    // The manifest of release 2.3.0 as build `build`, downloaded from v<build>.exe.
    static QByteArray manifestForBuild(int build)
    {
        return QStringLiteral(
                   R"({"schema_version":1,"version":"2.3.0","build_number":%1,)"
                   R"("platforms":{"windows":{"download_url":"https://www.velmira-app.cn/downloads/v%1.exe"}},)"
                   R"("release_notes":["修复了课表在节假日的显示问题","新增邮件雷达摘要"]})")
            .arg(build)
            .toUtf8();
    }

    void startUpdateSite()
    {
        m_web = std::make_unique<FakeWeb>(QStringList{QStringLiteral("www.velmira-app.cn")});
        m_root = std::make_unique<QTemporaryDir>();
        m_folders = std::make_unique<FakeKnownFolders>(m_root->path());
        m_opener = FakeExternalOpener();
        m_actions = std::make_unique<NativeActions>(m_opener, *m_folders, m_clock);
    }
    void stopUpdateSite()
    {
        m_actions.reset();
        m_web.reset();
    }

    // The website driver over the fake site, for an installed build `installedBuild`.
    std::unique_ptr<WebsiteAppUpdateDriver> websiteDriver(QString installedBuild)
    {
        return std::make_unique<WebsiteAppUpdateDriver>(std::make_shared<AppVersionService>(), *m_actions,
                                                        [installedBuild] { return installedBuild; });
    }

    std::unique_ptr<FakeWeb> m_web;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<FakeKnownFolders> m_folders;
    FakeClock m_clock;
    FakeExternalOpener m_opener;
    std::unique_ptr<NativeActions> m_actions;
};

} // namespace velmira::test
