#pragma once

/// Bodies of HTTP requests and the data of their answers are encrypted: outside intranet mode
/// always, inside it when the switch "AiIntranetEncry" is on. Asked afresh at every call.
bool payloadEncryptionEnabled();
