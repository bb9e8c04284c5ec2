#pragma once

#include "runtime/install_request.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel::runtime::internal {

// A refusal by the install side; also every failure of the release
// descriptor authorization.
class NativeInstallAuthorizationError : public std::runtime_error {
public:
    explicit NativeInstallAuthorizationError(const std::string &message) : std::runtime_error(message) {}
};

// One authorized install. Each operation raises on failure and leaves the
// transaction to its journal and recovery.
class NativeInstallPreparedTransactionV1 {
public:
    virtual ~NativeInstallPreparedTransactionV1() = default;
    virtual std::string transactionId() const = 0;
    // The canonical JSON bytes of the transaction's journal.
    virtual std::string prepare() = 0;
    // Records that the caller asked for the commit.
    virtual void acceptCommit() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
};

class NativeInstallRequestAuthorizerV1 {
public:
    virtual ~NativeInstallRequestAuthorizerV1() = default;
    // 64 lower-case hexadecimal digits naming the helper endpoint.
    virtual std::string helperEndpointIdentitySha256() const = 0;
    // A refusal is raised; an empty result counts as a binding mismatch.
    virtual std::unique_ptr<NativeInstallPreparedTransactionV1> authorize(const NativeInstallRequest &request) = 0;
};

// Waits for the calling process that the monitor was created for.
class NativeInstallCallerExitMonitorV1 {
public:
    virtual ~NativeInstallCallerExitMonitorV1() = default;
    // Returns once the caller has exited; raises when the deadline (ms since
    // 1970-01-01 UTC) passes first or the caller's identity changed.
    virtual void waitForExit(std::int64_t deadlineUnixMilliseconds) = 0;
};

class NativeInstallCallerExitMonitorFactoryV1 {
public:
    virtual ~NativeInstallCallerExitMonitorFactoryV1() = default;
    // Binds the request's caller record to the process serving the pipe.
    virtual std::unique_ptr<NativeInstallCallerExitMonitorV1> createMonitor(const NativeInstallCaller &caller) = 0;
};

} // namespace vornel::runtime::internal
