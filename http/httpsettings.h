#pragma once

/// The suite runs as an intranet deployment (feature 0x40000); asked afresh at every call.
bool isIntranetMode();

/// Bodies of HTTP requests and the data of their answers are encrypted: outside intranet mode
/// always, inside it when the switch "AiIntranetEncry" is on. Asked afresh at every call.
bool payloadEncryptionEnabled();
