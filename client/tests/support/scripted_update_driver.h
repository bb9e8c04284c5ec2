// An update driver for tests that answers each check from a script.
#pragma once

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#endif
#include "state/app_update_controller.h"

#include <QList>
#include <QUrl>

namespace velmira::test {

inline AppUpdateRelease releaseWithBuild(qint64 build)
{
    return {QStringLiteral("2.3.0"), build,
            QUrl(QStringLiteral("https://www.velmira-app.cn/downloads/v%1.exe").arg(build)), {}};
}

// A driver that answers each check with the next scripted outcome (up to
// date once the script runs out), optionally holding every check until the
// test opens the gate.
class ScriptedDriver final : public AppUpdateDriver {
public:
    QList<AppUpdateCheckOutcome> script;
    bool openSucceeds = true;
    bool holdChecks = false;
    AsyncOutcome<void> gate;
    int checks = 0;
    int opens = 0;
    bool disposed = false;

    AppUpdateState::Ref state() const override { return m_state; }
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<AppUpdateCheckOutcome> check() override
    {
        const int index = checks++;
        set(AppUpdateState::checking());
        if (holdChecks) {
            const AsyncOutcome<void> wait = gate;
            co_await wait;
        }
        const AppUpdateCheckOutcome outcome = script.value(index, AppUpdateCheckOutcome::upToDate);
        switch (outcome) {
        case AppUpdateCheckOutcome::available:
            set(AppUpdateState::available(releaseWithBuild(41)));
            break;
        case AppUpdateCheckOutcome::upToDate:
            set(AppUpdateState::upToDate());
            break;
        case AppUpdateCheckOutcome::failed:
            set(AppUpdateState::failed(std::nullopt, AppUpdateRetryAction::check));
            break;
        case AppUpdateCheckOutcome::unsupported:
            set(AppUpdateState::unsupported());
            break;
        }
        co_return outcome;
    }
    QCoro::Task<> openDownloadPage() override
    {
        ++opens;
        const AppUpdateRelease release = releaseWithBuild(41);
        set(openSucceeds ? AppUpdateState::available(release)
                         : AppUpdateState::failed(release, AppUpdateRetryAction::openWebsite));
        co_return;
    }
    void dispose() override { disposed = true; }

    // Emits changed() even for the same state, as a careless driver might.
    void set(AppUpdateState::Ref state)
    {
        m_state = std::move(state);
        Q_EMIT changed();
    }

private:
    AppUpdateState::Ref m_state = AppUpdateState::idle();
};

} // namespace velmira::test
