#pragma once

#include <QtCore/QtGlobal>

/// The most one unit of an HTTP answer may hold, in bytes: one line of an event stream, or the
/// body of a single answer. The host value "AiChatClient"/"maxAnswerUnitBytes" (host profile:
/// `[zocmc] AiChatClient.maxAnswerUnitBytes`), 33554432 (32 MiB, as the request body limit) when
/// it is missing, not a number or below 1. Read afresh for every reply.
qint64 maxAnswerUnitBytes();

/// The default of maxAnswerUnitBytes().
constexpr qint64 kDefaultMaxAnswerUnitBytes = qint64(32) * 1024 * 1024;
