// A minimal plug-in for the plug-in loader's tests: one exported function.
extern "C" __attribute__((visibility("default"))) int zohost_test_plugin_answer()
{
    return 42;
}
