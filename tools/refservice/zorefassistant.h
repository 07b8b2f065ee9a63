#pragma once

#include "zorefserviceconfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zoai::refservice {

/// What the assistant makes of one request: either a list of section texts or an error.
struct ZoRefAnswer
{
    int code = 0; ///< 0: sections hold the answer; else the error code
    std::string msg = "ok";
    std::vector<std::string> sections; ///< content of sections 1..n
    ZoRefReplyOptions options; ///< run options overridden by the request's data members
    std::uint32_t seed = 0; ///< seed of the shuffle
};

/// A small deterministic assistant. The body is {"action": ..., "data": {...}}:
///   "chat": answers data "question" (or "content"/"query"/"text") in data "sections" sections
///           (default 3) derived from the question;
///   "echo": data "text" (or the compact JSON of data) as data "sections" sections (default 1).
/// Data members "shuffle", "duplicate", "delay_ms", "drop_after", "as_push", "freeze_ms",
/// "not_json" and "seed" override the run's reply options for this request. Anything else is an
/// error answer.
ZoRefAnswer answerRequest(
    const std::string& body, const std::string& requestId, const ZoRefReplyOptions& defaults);

/// Body of section index (1-based) of n: {"code":0,"msg":"ok","data":{"content":...,
/// "content_seq":index-1,"msg_finished":index==n}}, with "finish_reason" in data when given.
std::string sectionBody(
    const std::string& content, int index, bool finished, const std::string& finishReason = {});

/// Body of a section of a reasoning model's reasoning: {"code":0,"msg":"ok","data":{"reasoning":
/// ...,"content_seq":index-1,"msg_finished":false}}, without "content".
std::string reasoningSectionBody(const std::string& reasoning, int index);

/// Body of an error answer: {"code":code,"msg":msg}.
std::string errorBody(int code, const std::string& msg);

} // namespace zoai::refservice
