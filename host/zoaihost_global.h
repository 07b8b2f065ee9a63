/*
 * Supplies the macro that keeps marked classes and functions visible outside the shared library.
 */
#pragma once

#if defined(ZOAIHOST_BUILDING)
#define ZOAIHOST_EXPORT __attribute__((visibility("default")))
#else
#define ZOAIHOST_EXPORT __attribute__((visibility("default")))
#endif
