#pragma once

#include <functional>

namespace zoai::test {

/// Runs the calling thread's event loop until pred() holds or timeoutMs have passed.
/// Returns the last value of pred(). A bound on the wait, never a measurement.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

/// Runs the calling thread's event loop for about ms milliseconds.
void spin(int ms);

} // namespace zoai::test
