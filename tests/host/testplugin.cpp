// A minimal plug-in for the plug-in loader's tests: one exported function.
#ifdef _WIN32
#define ZOHOST_TEST_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define ZOHOST_TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

ZOHOST_TEST_PLUGIN_EXPORT int zohost_test_plugin_answer()
{
    return 42;
}
