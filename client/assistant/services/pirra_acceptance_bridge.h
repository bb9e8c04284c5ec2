// The loopback bridge through which acceptance runs drive the assistant.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/json_value.h"
#include "assistant/services/pirra_acceptance_bridge_config.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmira {

// A refusal of the acceptance bridge: its wire code, message and status.
class PirraAcceptanceException : public std::runtime_error {
public:
    PirraAcceptanceException(QString code, const QString &message, int httpStatus)
        : std::runtime_error(message.toStdString()), m_code(std::move(code)), m_message(message),
          m_httpStatus(httpStatus)
    {
    }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    int httpStatus() const { return m_httpStatus; }

private:
    QString m_code;
    QString m_message;
    int m_httpStatus;
};

// One question posted to the bridge.
struct PirraAcceptanceTurnRequest {
    QString prompt; // trimmed
    bool newConversation = true;
    bool openUi = true;
    std::optional<QString> thinkingMode; // "low", "medium" or "high"

    // Reads a POST /v1/turns body; PirraAcceptanceException "invalid_request"
    // (or "invalid_json") for anything else.
    static PirraAcceptanceTurnRequest fromJson(const QByteArray &body);
};

// The loopback HTTP server through which an automated acceptance run drives
// the assistant: GET /v1/status and POST /v1/turns, one turn at a time, only
// from this machine, never from a browser page, and only with the bearer
// token of the discovery file it writes at start.
class PirraAcceptanceBridge : public QObject {
    Q_OBJECT
public:
    // The turn's answer and the status: JSON objects whose members are sent
    // in their order after "schema_version".
    using RunTurn = std::function<QCoro::Task<JsonValue>(PirraAcceptanceTurnRequest request)>;
    using Status = std::function<JsonValue()>;

    // `temporaryFolder` is where discovery files may lie; none: the user's
    // private temporary folder.
    PirraAcceptanceBridge(PirraAcceptanceBridgeConfig config, RunTurn runTurn, Status status,
                          QString temporaryFolder = {}, QObject *parent = nullptr);
    ~PirraAcceptanceBridge() override;

    // Listens on 127.0.0.1 and writes the discovery file (0600); fails with a
    // PirraAcceptanceException for a discovery file that exists, lies outside
    // the temporary folder or has no folder, and with a std::runtime_error
    // when the server or the file cannot be made.
    QCoro::Task<> start();
    // Stops the server and removes the discovery file when it still holds
    // this run's token.
    QCoro::Task<> close();

    // "http://127.0.0.1:<port>" while started.
    std::optional<QString> baseUrl() const;

    // The library start() loads the HTTP server from (core/loadable_library.h);
    // by default the program's own. Without it, start() fails with a
    // std::runtime_error that says so.
    void setServerLibrary(QString name);

private:
    class Server;
    PirraAcceptanceBridgeConfig m_config;
    RunTurn m_runTurn;
    Status m_status;
    QString m_temporaryFolder;
    QString m_serverLibrary;
    std::shared_ptr<Server> m_server;
};

} // namespace velmira
