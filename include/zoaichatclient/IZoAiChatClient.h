// zoaichatclient: the AI assistant client module of the suite.
//
// The module offers exactly two exported functions and one abstract class. A caller (an editor or
// a panel) obtains a client with CreateChatClient(), sends any number of requests through it and
// receives each request's results through a callback, then gives the client back with
// DestroyChatClient().
//
// docs/integration.md in the module's sources is the integration guide: every request parameter
// with its type, default and effect, the result shapes, the threading contract, following one
// request by its "request_id", proxies and a worked example; docs/errors.md lists the error codes.
//
// Threading contract
//  - The thread that calls CreateChatClient() is the client's home thread. Every callback of that
//    client runs on its home thread, through that thread's Qt event loop. A home thread without a
//    running event loop receives no results except the immediate ones described below.
//  - request() may be called from any thread; it copies its arguments and posts the work to the
//    application thread (the thread of QCoreApplication::instance()). When the home thread is the
//    application thread, request() runs synchronously and an immediate error result reaches the
//    callback before request() returns.
//  - DestroyChatClient() must be called on the client's home thread. Once it returns, no callback
//    of that client runs any more; results that arrive later are dropped.
//
// Results
//  - Each request gets zero or more results with finished == false, then exactly one with
//    finished == true, unless the caller dismissed it: returning true from a callback with
//    finished == false drops every later result of that request, the final one included.
//  - Results are JSON values of the form {"data": ...}; errors are {"data": {"code": int,
//    "msg": text}} with finished == true. No failure is reported by exception or return code.
//
// Memory: the client object belongs to the module; the caller never deletes it itself but hands
// it to DestroyChatClient(). The argument texts and JSON values are copied before request()
// returns.
#pragma once

#include <QtCore/QJsonValue>
#include <QtCore/QtPlugin>
#include <functional>

#if defined(_WIN32)
#if defined(ZOAI_BUILDING_CLIENT)
#define ZOAI_CLIENT_API __declspec(dllexport)
#else
#define ZOAI_CLIENT_API __declspec(dllimport)
#endif
#else
#define ZOAI_CLIENT_API __attribute__((visibility("default")))
#endif

/// The client interface. Slot 0 is the destructor, slot 1 request().
class IZoAiChatClient
{
public:
    virtual ~IZoAiChatClient() = default;

    /// Sends one request.
    /// \param eventType NUL-terminated UTF-8 event type; null is taken as empty text.
    /// \param action    NUL-terminated UTF-8 action; null is taken as empty text.
    /// \param params    transport choice, time-out, API path and method, header overrides, flags
    ///                  (a JSON object; every key is in docs/integration.md).
    /// \param data      the request's payload (any JSON value).
    /// \param callback  receives (result, finished) on the client's home thread; returning true on
    ///                  a non-final result dismisses the rest of the request. Must not be empty:
    ///                  an empty callback is logged and the request dropped.
    virtual void request(const char* eventType, const char* action, const QJsonValue& params,
        const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback)
        = 0;
};

Q_DECLARE_INTERFACE(IZoAiChatClient, "IZoAiChatClient")

extern "C" {
/// Creates a new, independent client whose home thread is the calling thread.
/// The returned pointer is owned by the module; give it back with DestroyChatClient().
ZOAI_CLIENT_API IZoAiChatClient* CreateChatClient();

/// Destroys a client made by CreateChatClient(), on its home thread. A null pointer is ignored.
ZOAI_CLIENT_API void DestroyChatClient(IZoAiChatClient* client);
}
