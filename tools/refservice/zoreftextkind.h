#pragma once

namespace zoai::refservice {

/// Which text of a model's answer a piece is. A reasoning model thinks aloud before it answers;
/// its reasoning goes to the client in sections of its own, under the data member "reasoning"
/// instead of "content", so that a client can show it apart (or not at all) and a client that
/// only joins "content" still gets the answer alone.
enum class ZoRefTextKind {
    Answer, ///< data "content"; joins the conversation's history
    Reasoning, ///< data "reasoning"; shown, never sent back to the model
};

/// "content" or "reasoning".
inline const char* textMember(ZoRefTextKind kind)
{
    return kind == ZoRefTextKind::Reasoning ? "reasoning" : "content";
}

} // namespace zoai::refservice
