/*
 * Holds the fixed word lists for install requests and answers membership questions about them.
 * Each list is a function-local static, built on first use and returned by reference, and its
 * string views point at literals, so results stay valid for the whole run. Strategies carry their
 * own providers, so a provider can be checked alone or against one strategy.
 */
#include "runtime/install_vocabularies.h"

#include <algorithm>

namespace vornel::runtime::internal {

const std::vector<std::string_view> &supportedTargetClasses()
{
    static const std::vector<std::string_view> classes = {
        "sameUserWritable", "applicationBundle", "applicationDirectory", "singleExecutable",
        "protectedApplication", "systemPackage", "externalManaged",
    };
    return classes;
}

const std::vector<InstallStrategyEntry> &supportedInstallStrategies()
{
    static const std::vector<InstallStrategyEntry> strategies = {
        {"directoryReplace", {"platformDirectory"}},
        {"singleFileReplace", {"platformFile"}},
        {"verifiedInstallerHandoff", {"macosInstaller", "windowsInno"}},
        {"systemPackageTransaction", {"apt", "dnf"}},
        {"externalManagedRefresh", {"flatpak", "snap"}},
    };
    return strategies;
}

const std::vector<std::string_view> &supportedSignerKinds()
{
    static const std::vector<std::string_view> kinds = {"appleDesignatedRequirement", "authenticodePublisher", "sha256"};
    return kinds;
}

namespace {

bool contains(const std::vector<std::string_view> &set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The pointer refers into the static list, so callers may keep it; an unknown strategy gives
// nullptr.
const InstallStrategyEntry *findStrategy(std::string_view strategy)
{
    for (const auto &entry : supportedInstallStrategies()) {
        if (entry.strategy == strategy)
            return &entry;
    }
    return nullptr;
}

} // namespace

bool isSupportedTargetClass(std::string_view targetClass)
{
    return contains(supportedTargetClasses(), targetClass);
}

bool isSupportedInstallStrategy(std::string_view strategy)
{
    return findStrategy(strategy) != nullptr;
}

bool isSupportedProvider(std::string_view provider)
{
    // Passing this test does not make a pair valid: "snap" is found here, yet
    // isProviderAllowedForStrategy refuses it for "systemPackageTransaction".
    for (const auto &entry : supportedInstallStrategies()) {
        if (contains(entry.providers, provider))
            return true;
    }
    return false;
}

bool isProviderAllowedForStrategy(std::string_view strategy, std::string_view provider)
{
    const InstallStrategyEntry *entry = findStrategy(strategy);
    // An unknown strategy yields false through the null test, before providers is read.
    return entry && contains(entry->providers, provider);
}

bool isSupportedSignerKind(std::string_view kind)
{
    return contains(supportedSignerKinds(), kind);
}

} // namespace vornel::runtime::internal
