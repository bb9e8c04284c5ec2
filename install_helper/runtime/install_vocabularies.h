#pragma once

#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

// The fixed words of install targets, strategies with their providers, and
// signer kinds. Comparisons are exact and case-sensitive.

struct InstallStrategyEntry {
    std::string_view strategy;
    std::vector<std::string_view> providers;
};

const std::vector<std::string_view> &supportedTargetClasses();
const std::vector<InstallStrategyEntry> &supportedInstallStrategies();
const std::vector<std::string_view> &supportedSignerKinds();

bool isSupportedTargetClass(std::string_view targetClass);
bool isSupportedInstallStrategy(std::string_view strategy);
bool isSupportedProvider(std::string_view provider);
bool isProviderAllowedForStrategy(std::string_view strategy, std::string_view provider);
bool isSupportedSignerKind(std::string_view kind);

} // namespace vornel::runtime::internal
