#pragma once

/// Internal: tells a host that is not set up why its requests fail, instead of leaving it to a
/// bare 401 after the long connection's time-out. Not exported.
///
/// The module never asks whether the host is set up; it asks for what a request needs: a server
/// domain, whether push registration is allowed. Those host calls report here, and the first one
/// that finds the host lacking logs one warning (category "zoaihost") naming what is missing, as
/// zoai-chat's own check does:
///   - no host profile at all: ZOAI_HOST_PROFILE is not set, no file lies at the default path and
///     no server domain was set in code;
///   - push registration switched off: [zocmc] AiPushBizSdk.registerAuthInfo is not true.
/// Each is said at most once per process. Thread-safe.
namespace ZoHostSetup {

/// A request needs the host's answers (a server domain is asked for).
void onRequestNeeds();
/// Push registration is asked for and the profile does not allow it.
void onPushRegistrationOff();

} // namespace ZoHostSetup
