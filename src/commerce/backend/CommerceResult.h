#pragma once

#include <QMetaType>
#include <QString>

#include <utility>

namespace TelvoCommerce {

// Why an operation failed. Callers act on the two flags, not on the code.
struct CommerceError
{
    QString code;       // upper-case identifier, or the service's own business code
    QString message;    // for the user; Chinese for every code the client makes
    bool retryable = false;
    bool authenticationExpired = false;

    bool operator==(const CommerceError &) const = default;
};

// The result every commerce operation delivers: a plain value, copied or
// moved into callbacks. A failure carries the default value of T.
template <typename T>
struct CommerceResult
{
    bool ok = false;
    T value{};
    CommerceError error;

    static CommerceResult success(T value)
    {
        CommerceResult result;
        result.ok = true;
        result.value = std::move(value);
        return result;
    }

    static CommerceResult failure(QString code, QString message, bool retryable, bool authenticationExpired)
    {
        CommerceResult result;
        result.error.code = std::move(code);
        result.error.message = std::move(message);
        result.error.retryable = retryable;
        result.error.authenticationExpired = authenticationExpired;
        return result;
    }

    // Passes on the failure of a lower step unchanged.
    static CommerceResult failure(const CommerceError &error)
    {
        return failure(error.code, error.message, error.retryable, error.authenticationExpired);
    }
};

// What one reply showed about reachability of the service.
struct BackendConnectivityObservation
{
    enum Kind { Reachable = 0, Unreachable = 1, GatewayBusy = 2 };

    int kind = Reachable;
    quint64 requestSerial = 0; // from 1, one per request sent
    int httpStatus = 0;        // 0 when the reply carried none
    QString message;

    bool operator==(const BackendConnectivityObservation &) const = default;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::BackendConnectivityObservation)
