#pragma once

#include <QtCore/QSharedPointer>

class IZoAiChatClient;

/// The process-wide request engine, created on first need. Application thread only.
///
/// The engine lives exactly as long as some strong reference exists; the module keeps only weak
/// ones (its own, and the push registration object's while that object exists, which ends with
/// the application's first event loop). A request made after that loop has ended still finds the
/// engine its clients hold. The last reference may be released on any thread; the engine is then
/// destroyed on the application thread, where all of its objects live. Returns null when there is
/// no application object to host the engine.
QSharedPointer<IZoAiChatClient> sharedEngine();
