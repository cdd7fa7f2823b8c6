// Qt is not built with ThreadSanitizer: its pooled painting threads synchronise through
// atomics the tool cannot see. Reports from inside Qt are not ours to act on. The same holds
// for GLib, GObject and GIO, whose mutexes are bare futexes: a GDBus call on the flash job
// (the sleep inhibitor lock) hands memory to GLib's worker and pool threads under them.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Gui.so\n"
           "race:libQt6Core.so\n"
           "race:libQt6Widgets.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n";
}
