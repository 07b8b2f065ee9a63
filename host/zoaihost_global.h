#pragma once

#if defined(_WIN32)
#if defined(ZOAIHOST_BUILDING)
#define ZOAIHOST_EXPORT __declspec(dllexport)
#else
#define ZOAIHOST_EXPORT __declspec(dllimport)
#endif
#elif defined(ZOAIHOST_BUILDING)
#define ZOAIHOST_EXPORT __attribute__((visibility("default")))
#else
#define ZOAIHOST_EXPORT __attribute__((visibility("default")))
#endif
